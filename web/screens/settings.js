// The settings screen: three panels, each with the same entry: mount() binds its elements once and
// show() reads its state each time the screen is shown, whether from the navigation or from the
// tray or menu. The system panel is here: keep the computer awake while the application runs,
// launch it at login, and the language of the tray and menus; the update and voice input panels are
// in panels/. Each toggle shows the state its command answers, which may differ from the one asked
// for (the keep-awake tool can refuse to start); a refusal is said next to the toggle.
//
// The pure helpers are exported for `node --test`; the screen itself runs only when mounted.

import { available, errorText, invoke } from "../lib/bridge.js";
import { busyGuard, performer, statusLine } from "../lib/busy.js";
import { byId } from "../lib/dom.js";
import { storedTrayLocale, storeTrayLocale } from "../lib/tray_locale.js";
import * as updates from "../panels/updates.js";
import * as voiceInput from "../panels/voice_input.js";

export const TOGGLES = [
  { id: "pref-keep-awake", get: "get_keep_awake", set: "set_keep_awake", name: "Keep-awake" },
  { id: "pref-autostart", get: "get_autostart", set: "set_autostart", name: "Launch at login" },
];

export function stateText(enabled) {
  return enabled ? "On" : "Off";
}

// The note after a change: empty when the answer is what was asked, else why it differs.
export function changeNote(name, requested, answered) {
  if (answered === requested) return "";
  return `${name} could not be turned ${requested ? "on" : "off"} on this system.`;
}

// One toggle on the page: {toggle, box, state, say, busy}; the box is disabled while its command runs.
const controls = [];

function showAnswer(control, answer) {
  const enabled = answer === true;
  control.box.checked = enabled;
  control.state.textContent = stateText(enabled);
  return enabled;
}

function showError(control, error) {
  control.say(errorText(error), "error");
}

// Reads a toggle's state; a toggle in the middle of a change is left alone.
function read(control) {
  control.busy.run(() =>
    invoke(control.toggle.get).then((answer) => showAnswer(control, answer), (error) => showError(control, error)));
}

function change(control) {
  const requested = control.box.checked;
  return control.busy.run(async () => {
    control.say("");
    try {
      const enabled = showAnswer(control, await invoke(control.toggle.set, { enabled: requested }));
      control.say(changeNote(control.toggle.name, requested, enabled));
    } catch (error) {
      showError(control, error);
      await invoke(control.toggle.get).then((answer) => showAnswer(control, answer), () => {});
    }
  });
}

// The tray and menu language: sent when chosen, and kept so the page sends it again on focus. "As
// the system says" sends nothing; the native side's own choice applies from the next start.
function mountTrayLocale() {
  const select = byId("pref-tray-locale");
  const note = byId("pref-tray-locale-note");
  if (!select || !note) return;
  const say = statusLine(() => note);
  const perform = performer(busyGuard(() => [select]), say);
  select.value = storedTrayLocale();
  select.addEventListener("change", () => {
    const locale = select.value;
    storeTrayLocale(locale);
    say("");
    if (!locale) return;
    perform(() => invoke("set_tray_locale", { locale }));
  });
}

const system = {
  mount() {
    mountTrayLocale();
    for (const toggle of TOGGLES) {
      const box = byId(toggle.id);
      const state = byId(`${toggle.id}-state`);
      const note = byId(`${toggle.id}-note`);
      if (!box || !state || !note) continue;
      const control = { toggle, box, state, say: statusLine(() => note), busy: busyGuard(() => [box]) };
      box.addEventListener("change", () => change(control));
      controls.push(control);
    }
  },
  show() {
    for (const control of controls) read(control);
  },
};

// In the page's order.
const PANELS = [system, updates, voiceInput];

export const screen = {
  name: "settings",
  mount() {
    if (!available()) return;
    for (const panel of PANELS) panel.mount();
  },
  show() {
    for (const panel of PANELS) panel.show();
  },
};
