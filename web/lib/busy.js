// One action at a time on a screen. While an action runs, the controls that would start another
// are disabled, and a run asked for meanwhile is refused rather than queued behind it.
//
//   const busy = busyGuard(() => [saveButton, clearButton], (running) => { ... });
//   busy.run(async () => { ... });   // the work's value; undefined when one was running already
//
// `controls` is asked again at every change, so controls added while an action runs (a list's
// rows) are included. `after(running)` runs after each change, for controls whose state also
// depends on something else (it may disable a control again, never leave a running action's on).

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
