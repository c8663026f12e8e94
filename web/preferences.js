// The settings toggles: keep the computer awake while the application runs, and launch it at
// login. Each toggle shows the state its command answers, which may differ from the one asked for
// (the keep-awake tool can refuse to start); a refusal is said next to the toggle.
//
// The pure helpers are exported for `node --test`; the toggles start themselves only in a document.

import { describe, redact } from "./helpers.js";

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

function startToggles() {
  const shell = window.__TAVRELIN_SHELL__;
  if (!shell || typeof shell.invoke !== "function") return;
  const token = window.__TAVRELIN_API_TOKEN__;
  const invoke = (name, args) => Promise.resolve().then(() => shell.invoke(name, args));

  for (const toggle of TOGGLES) {
    const box = document.getElementById(toggle.id);
    const state = document.getElementById(`${toggle.id}-state`);
    const note = document.getElementById(`${toggle.id}-note`);
    if (!box || !state || !note) continue;

    const showAnswer = (answer) => {
      const enabled = answer === true;
      box.checked = enabled;
      state.textContent = stateText(enabled);
      return enabled;
    };
    const showError = (error) => {
      note.textContent = redact(typeof error === "string" ? error : describe(error), token);
    };

    box.disabled = true;
    invoke(toggle.get)
      .then(showAnswer, showError)
      .finally(() => { box.disabled = false; });

    box.addEventListener("change", async () => {
      const requested = box.checked;
      box.disabled = true;
      note.textContent = "";
      try {
        const enabled = showAnswer(await invoke(toggle.set, { enabled: requested }));
        note.textContent = changeNote(toggle.name, requested, enabled);
      } catch (error) {
        showError(error);
        await invoke(toggle.get).then(showAnswer, () => {});
      } finally {
        box.disabled = false;
      }
    });
  }
}

if (typeof document !== "undefined") startToggles();
