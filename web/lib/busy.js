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

import { available, errorText } from "./bridge.js";

export function busyGuard(controls, after = () => {}) {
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
    set(true);
    try {
      return await work();
    } finally {
      set(false);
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
