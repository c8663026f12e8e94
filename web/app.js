// The frame of the web interface: the title strip, the screens and the native events that open
// them. Module scripts run after the document is parsed, and the native side sets the start-up
// globals and the bridge before any page script runs.

import { available, invoke } from "./lib/bridge.js";
import { byId } from "./lib/dom.js";
import { startupBrand } from "./lib/globals.js";
import { applyBrand } from "./lib/brand.js";
import { startsWindowDrag } from "./lib/helpers.js";
import { createRouter } from "./lib/router.js";
import { storedTrayLocale } from "./lib/tray_locale.js";
import { serviceMonitor } from "./lib/service_monitor.js";
import * as startup from "./screens/startup.js";

const SELFTEST_FRAGMENT = "#selftest";

// The start-up brand's name and logo in the title strip, and its theme on the page.
function showBrand() {
  applyBrand(startupBrand() ?? null);
}

// The title strip drags the window on a primary-button press outside its controls.
function initTitlebar() {
  byId("titlebar").addEventListener("mousedown", (event) => {
    if (!available() || !startsWindowDrag(event)) return;
    event.preventDefault();
    invoke("start_window_drag").catch(() => {});
  });
}

// The language chosen for the tray and menus goes to the native side again whenever the window
// gains the focus, so a language set before a restart or from another place comes back.
function syncTrayLocale() {
  if (!available()) return;
  window.addEventListener("focus", () => {
    const locale = storedTrayLocale();
    if (locale) invoke("set_tray_locale", { locale }).catch((error) => console.warn("Could not synchronize tray language", error));
  });
}

// Menu, tray and shortcut actions of the native side arrive as DOM events on window; the screen they
// open goes through the router like a click on its navigation button.
function initNativeEvents(router) {
  window.addEventListener("tavrelin:open-settings", () => router.show("settings"));
  window.addEventListener("tavrelin:new-session", () => router.show("startup"));
}

// The self-test lives in dev/, which only test builds carry; it is loaded when the page is opened
// as "#selftest". Where it is missing, the page title says so instead of leaving a test waiting.
function runSelftestIfAsked() {
  if (location.hash !== SELFTEST_FRAGMENT) return;
  import("./dev/selftest.js").then(
    (selftest) => selftest.runSelftestPanel(),
    () => {
      document.title = "SELFTEST FAIL: the self-test is not part of this build";
    },
  );
}

// The start-up screen is the one shown first; the code of the others is fetched when each is first
// shown, after the first screen has painted.
const LATER_SCREENS = {
  settings: () => import("./screens/settings.js"),
  diagnostics: () => import("./screens/diagnostics.js"),
  organizer: () => import("./screens/organizer.js"),
  plugins: () => import("./screens/plugins.js"),
  brand: () => import("./screens/brand.js"),
  platforms: () => import("./screens/platforms.js"),
  contracts: () => import("./screens/contracts.js"),
  exports: () => import("./screens/exports.js"),
};

const router = createRouter(document);
router.register(startup.screen);
for (const [name, load] of Object.entries(LATER_SCREENS)) {
  router.register({ name, load: () => load().then((module) => module.screen) });
}
initNativeEvents(router);
initTitlebar();
showBrand();
syncTrayLocale();
// The wait for the local service starts with the page, whichever screen is shown.
serviceMonitor().begin();
router.start("startup");
// The update checks of the page run whichever screen is shown.
import("./panels/updates.js").then((updates) => updates.start(), () => {});

runSelftestIfAsked();
window.addEventListener("hashchange", runSelftestIfAsked);
