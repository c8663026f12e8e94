// The settings screen: the update and voice input panels (in panels/) and the toggles: keep the
// computer awake while the application runs, and launch it at login. Each toggle shows the state
// its command answers, which may differ from the one asked for (the keep-awake tool can refuse to
// start); a refusal is said next to the toggle. The states are read each time the screen is shown,
// whether from the navigation or from the tray or menu.
//
// The pure helpers are exported for `node --test`; the screen itself runs only when mounted.

import { available, errorText, invoke } from "../lib/bridge.js";
import { byId } from "../lib/dom.js";
import { storedTrayLocale, storeTrayLocale } from "../lib/tray_locale.js";
import * as updates from "../panels/updates.js";
import { mountVoiceInput, showVoiceInput } from "../panels/voice_input.js";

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

// One toggle on the page: {toggle, box, state, note, busy}.
const controls = [];

function showAnswer(control, answer) {
  const enabled = answer === true;
  control.box.checked = enabled;
  control.state.textContent = stateText(enabled);
  return enabled;
}

function showError(control, error) {
  control.note.textContent = errorText(error);
}

// Reads a toggle's state with the box disabled; a toggle in the middle of a change is left alone.
function read(control) {
  if (control.busy) return;
  control.busy = true;
  control.box.disabled = true;
  invoke(control.toggle.get)
    .then((answer) => showAnswer(control, answer), (error) => showError(control, error))
    .finally(() => {
      control.busy = false;
      control.box.disabled = false;
    });
}

async function change(control) {
  const requested = control.box.checked;
  control.busy = true;
  control.box.disabled = true;
  control.note.textContent = "";
  try {
    const enabled = showAnswer(control, await invoke(control.toggle.set, { enabled: requested }));
    control.note.textContent = changeNote(control.toggle.name, requested, enabled);
  } catch (error) {
    showError(control, error);
    await invoke(control.toggle.get).then((answer) => showAnswer(control, answer), () => {});
  } finally {
    control.busy = false;
    control.box.disabled = false;
  }
}

// The tray and menu language: sent when chosen, and kept so the page sends it again on focus. "As
// the system says" sends nothing; the native side's own choice applies from the next start.
function mountTrayLocale() {
  const select = byId("pref-tray-locale");
  const note = byId("pref-tray-locale-note");
  if (!select || !note) return;
  select.value = storedTrayLocale();
  select.addEventListener("change", async () => {
    const locale = select.value;
    storeTrayLocale(locale);
    note.textContent = "";
    if (!locale) return;
    select.disabled = true;
    try {
      await invoke("set_tray_locale", { locale });
    } catch (error) {
      note.textContent = errorText(error);
    } finally {
      select.disabled = false;
    }
  });
}

export const screen = {
  name: "settings",
  mount() {
    if (!available()) return;
    mountTrayLocale();
    updates.mount();
    mountVoiceInput();
    for (const toggle of TOGGLES) {
      const box = byId(toggle.id);
      const state = byId(`${toggle.id}-state`);
      const note = byId(`${toggle.id}-note`);
      if (!box || !state || !note) continue;
      const control = { toggle, box, state, note, busy: false };
      box.addEventListener("change", () => change(control));
      controls.push(control);
    }
  },
  show() {
    for (const control of controls) read(control);
    updates.refresh();
    showVoiceInput();
  },
};
