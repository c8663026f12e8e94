// The screen switcher: each screen is a <section id="screen-NAME" class="screen">, and each
// navigation button carries data-target="NAME". Exactly one screen is visible at a time.

export function showScreen(name) {
  for (const screen of document.querySelectorAll(".screen")) {
    screen.hidden = screen.id !== `screen-${name}`;
  }
  for (const button of document.querySelectorAll("[data-target]")) {
    if (button.dataset.target === name) button.setAttribute("aria-current", "page");
    else button.removeAttribute("aria-current");
  }
}

// Makes the navigation buttons switch screens.
export function initScreens() {
  for (const button of document.querySelectorAll("[data-target]")) {
    button.addEventListener("click", () => showScreen(button.dataset.target));
  }
}
