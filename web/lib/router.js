// The screen lifecycle. Each screen is a <section id="screen-NAME" class="screen"> and each
// navigation button carries data-target="NAME"; exactly one screen is visible at a time.
//
// A screen registers as {name, mount, show, hide} (the three hooks are optional): mount() runs once,
// the first time the screen is shown; show() runs every time it is shown, whoever asked (the
// navigation, or native code such as the tray's settings item), so an opened screen always
// refreshes the same way; hide() runs when another screen replaces it.
//
// A screen that is not shown at start can register as {name, load} instead: load() answers (a
// promise of) its {mount, show, hide}, and runs the first time the screen is shown, so its code is
// fetched after the first screen has painted. Its section is shown at once, everything in it but its
// heading inert (no control takes a click, a key or the focus); once the code is there the section
// takes input and mount() and show() follow, unless another screen has been shown meanwhile.
//
// No form submits natively: the page is one document, and a native submission would load it again
// from its start, back on the first screen. Each screen handles its forms' submit events itself.
//
// Keyboard focus follows: a shown screen's heading (its <h1>, which carries tabindex="-1") takes
// the focus, so the keyboard and a screen reader go on from the new screen rather than from the
// navigation. The first screen at start leaves the focus where the window put it. The heading's
// focus ring is drawn only when the keyboard was used last (data-focus-ring="keyboard"): after a
// click it would only mark a heading nobody moved to.
//
// `root` is the document (tests pass a stand-in with querySelectorAll).

// Makes the content of a screen's section other than its heading take input, or not.
function usable(section, heading, value) {
  for (const child of section?.children ?? []) if (child !== heading) child.inert = !value;
}

export function createRouter(root = document) {
  const screens = new Map();
  let current = null;
  // Whether the last input was the keyboard's rather than a pointer's.
  let keyboard = false;
  root.addEventListener?.("keydown", () => (keyboard = true), true);
  for (const type of ["pointerdown", "mousedown"]) root.addEventListener?.(type, () => (keyboard = false), true);
  root.addEventListener?.("submit", (event) => event.preventDefault(), true);

  function register({ name, mount, show, hide, load }) {
    if (typeof name !== "string" || name === "") throw new Error("a screen needs a name");
    if (screens.has(name)) throw new Error(`screen ${name} is registered twice`);
    screens.set(name, { name, mount, show, hide, load, loading: null, mounted: false });
  }

  // Mounts `screen` the first time, then shows it.
  function enter(screen) {
    if (!screen.mounted) {
      screen.mounted = true;
      screen.mount?.();
    }
    screen.show?.();
  }

  // Fetches the hooks of a screen registered with load(), once; a failed load is tried again the
  // next time the screen is shown.
  function loaded(screen) {
    screen.loading ??= Promise.resolve()
      .then(() => screen.load())
      .then(
        ({ mount, show, hide }) => {
          Object.assign(screen, { mount, show, hide, load: null });
        },
        (error) => {
          screen.loading = null;
          throw error;
        },
      );
    return screen.loading;
  }

  // Shows the screen `name` and moves the focus to its heading unless `focus` is false; a name that
  // is not registered changes nothing.
  function show(name, { focus = true } = {}) {
    const next = screens.get(name);
    if (!next) return;
    if (current && current !== next) current.hide?.();
    let shown = null;
    for (const section of root.querySelectorAll(".screen")) {
      section.hidden = section.id !== `screen-${name}`;
      if (!section.hidden) shown = section;
    }
    for (const button of root.querySelectorAll("[data-target]")) {
      if (button.dataset.target === name) button.setAttribute("aria-current", "page");
      else button.removeAttribute("aria-current");
    }
    current = next;
    const heading = shown?.querySelector("h1") ?? null;
    if (focus && heading) {
      if (heading.dataset) heading.dataset.focusRing = keyboard ? "keyboard" : "none";
      heading.focus();
    }
    if (!next.load) {
      usable(shown, heading, true);
      enter(next);
      return;
    }
    usable(shown, heading, false);
    loaded(next).then(
      () => {
        if (current !== next) return;
        usable(shown, heading, true);
        enter(next);
      },
      (error) => console.error(`screen ${name} could not be loaded:`, error),
    );
  }

  // Makes the navigation buttons switch screens and shows `initial`.
  function start(initial) {
    for (const button of root.querySelectorAll("[data-target]")) {
      button.addEventListener("click", () => show(button.dataset.target));
    }
    show(initial, { focus: false });
  }

  return {
    register,
    show,
    start,
    get current() {
      return current?.name ?? null;
    },
  };
}
