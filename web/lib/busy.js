// A screen's actions and its status line. One action at a time: while an action runs, the controls
// that would start another are disabled, and a run asked for meanwhile is refused rather than
// queued behind it. The status line says what happened.
//
//   const busy = busyGuard(() => [saveButton, clearButton], (running) => { ... });
//   busy.run(async () => { ... });   // the work's value; undefined when one was running already
//
//   const say = statusLine(() => byId("exports-status"));
//   say("Saved.", "done");           // the text, and its kind ("info", "done" or "error") in data-kind
//
//   const perform = performer(busy, say);
//   perform(async () => { ... });    // busy.run when the page has the bridge; a failure is said
//
// `controls` is asked again at every change, so controls added while an action runs (a list's
// rows) are included. `after(running)` runs after each change, for controls whose state also
// depends on something else (it may disable a control again, never leave a running action's on).
//
// Disabling the control that has the keyboard focus drops the focus to the top of the page; when
// the action ends the focus goes back to that control, or, when the action replaced it (a list's
// row drawn again), to what `refocus()` answers (a control in its place).

import { available, errorText } from "./bridge.js";

// The element that has the keyboard focus, or null when none has (the page's body).
function focused() {
  if (typeof document === "undefined") return null;
  const active = document.activeElement;
  return active && active !== document.body ? active : null;
}

// Gives `acted` (or, when it is gone or disabled, refocus()'s answer) the focus back when the
// action left it nowhere; a focus the user moved meanwhile stays where it is.
function restoreFocus(acted, refocus) {
  if (!acted || focused() !== null) return;
  const usable = (node) =>
    node && node.isConnected && !node.disabled && !node.closest?.("[hidden]") && typeof node.focus === "function";
  const target = usable(acted) ? acted : refocus();
  if (usable(target)) target.focus();
}

export function busyGuard(controls, after = () => {}, refocus = () => null) {
  let running = false;

  function set(value) {
    running = Boolean(value);
    for (const control of controls()) {
      if (control) control.disabled = running;
    }
    after(running);
  }

  // Runs `work` (a function answering a value or a promise) with the controls disabled; its
  // rejection is passed on once they are enabled again.
  async function run(work) {
    if (running) return undefined;
    const acted = focused();
    set(true);
    try {
      return await work();
    } finally {
      set(false);
      restoreFocus(acted, refocus);
    }
  }

  return {
    run,
    // Marks the screen busy for good, e.g. when the page has no bridge to run anything with.
    hold: () => set(true),
    get running() {
      return running;
    },
  };
}

// The function that shows a text on a status line; `node` answers the line's element (asked at
// each call, as screens find their elements when mounted). The kind, "info" unless said, is kept
// in data-kind for styling and tests.
export function statusLine(node) {
  return (text, kind = "info") => {
    const line = node();
    line.textContent = text;
    line.dataset.kind = kind;
  };
}

// The function that runs a screen's action under `guard` when the page has the bridge (undefined
// without it); a failure is said on the status line as an error, in the words of `describe`.
export function performer(guard, say, describe = errorText) {
  return (work) => {
    if (!available()) return undefined;
    return guard.run(work).catch((error) => say(describe(error), "error"));
  };
}
