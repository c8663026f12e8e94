// The screen lifecycle. Each screen is a <section id="screen-NAME" class="screen"> and each
// navigation button carries data-target="NAME"; exactly one screen is visible at a time.
//
// A screen registers as {name, mount, show, hide} (the three hooks are optional): mount() runs once,
// the first time the screen is shown; show() runs every time it is shown, whoever asked (the
// navigation, or native code such as the tray's settings item), so an opened screen always
// refreshes the same way; hide() runs when another screen replaces it.
//
// `root` is the document (tests pass a stand-in with querySelectorAll).

export function createRouter(root = document) {
  const screens = new Map();
  let current = null;

  function register({ name, mount, show, hide }) {
    if (typeof name !== "string" || name === "") throw new Error("a screen needs a name");
    if (screens.has(name)) throw new Error(`screen ${name} is registered twice`);
    screens.set(name, { name, mount, show, hide, mounted: false });
  }

  // Shows the screen `name`; a name that is not registered changes nothing.
  function show(name) {
    const next = screens.get(name);
    if (!next) return;
    if (current && current !== next) current.hide?.();
    for (const section of root.querySelectorAll(".screen")) section.hidden = section.id !== `screen-${name}`;
    for (const button of root.querySelectorAll("[data-target]")) {
      if (button.dataset.target === name) button.setAttribute("aria-current", "page");
      else button.removeAttribute("aria-current");
    }
    current = next;
    if (!next.mounted) {
      next.mounted = true;
      next.mount?.();
    }
    next.show?.();
  }

  // Makes the navigation buttons switch screens and shows `initial`.
  function start(initial) {
    for (const button of root.querySelectorAll("[data-target]")) {
      button.addEventListener("click", () => show(button.dataset.target));
    }
    show(initial);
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
