// The platforms screen: signs in to an outside platform in a platform view laid over this page
// (placed on the screen's view area and following its size), reloads it, closes it, clears its
// sign-in, and opens the contract portal in its own window. The platform's pages never reach the
// commands: only this page invokes them. Texts from outside only ever reach the page through
// textContent.
//
// The pure helpers are exported for `node --test`; the screen itself runs only when mounted.

import { available, invoke } from "../lib/bridge.js";
import { byId } from "../lib/dom.js";

const CODE_TEXTS = {
  access: "This platform is not available to this account.",
  company_unavailable: "Your company's platform service is unavailable right now.",
  reopen: "The platform view is gone. Open it again.",
  cancelled: "Replaced by a newer request.",
  no_metrics: "The platform has no data to read yet.",
  unsupported: "This platform does not support that.",
  bounds: "The view area cannot be used for the platform view.",
  browser: "The platform view could not do that.",
};

// The words for a failure of `marketing_browser` ({code, detail?}) or of any other command (a text).
export function failureText(error) {
  if (error && typeof error === "object" && typeof error.code === "string") {
    const words = CODE_TEXTS[error.code] ?? `The platform view failed (${error.code}).`;
    return typeof error.detail === "string" && error.detail !== "" ? `${words} ${error.detail}` : words;
  }
  return typeof error === "string" ? error : "The request failed.";
}

// Where the platform view goes: the area's rectangle in the page's coordinates; null when the area
// is not shown (the view is then hidden).
export function boundsOf(rect, shown = true) {
  if (!shown || !rect) return null;
  return { x: rect.left, y: rect.top, width: rect.width, height: rect.height };
}

// The contract portal's entry from the form: the start URL and one allowed origin a line.
export function portalEntry(url, originsText) {
  const allowed = String(originsText)
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line !== "");
  return { schema_version: 1, kind: "web", url: String(url).trim(), auth_mode: "external", allowed_origins: allowed };
}

// A new view id; each open of the view gets its own.
export function newViewId(random = globalThis.crypto) {
  return random.randomUUID();
}

let area;
let status;
let platformField;
let identityField;
let buttons = [];
let viewId = null;
let shown = false;
let observer = null;

function say(text, kind = "info") {
  status.textContent = text;
  status.dataset.kind = kind;
}

function request(action, extra = {}) {
  return { action, view_id: viewId, identity: identityField.value, ...extra };
}

function currentBounds() {
  return boundsOf(area.getBoundingClientRect(), shown);
}

// Places the view on the area again; layout never waits behind a running action.
function relayout() {
  if (viewId === null || !available()) return;
  invoke("marketing_browser", { request: request("layout", { bounds: currentBounds() }) }).catch(() => {});
}

async function act(action, label, extra = {}) {
  if (!available()) return;
  if (action === "open" || viewId === null) viewId = newViewId();
  say(`${label}…`);
  try {
    const result = await invoke("marketing_browser", { request: request(action, extra) });
    say(`${label}: done.`, "done");
    return result;
  } catch (error) {
    say(failureText(error), "error");
    return undefined;
  }
}

function mount() {
  area = byId("platforms-view");
  status = byId("platforms-status");
  platformField = byId("platforms-platform");
  identityField = byId("platforms-identity");
  buttons = ["platforms-open", "platforms-reload", "platforms-close", "platforms-disconnect", "platforms-sign-out"].map(byId);
  byId("platforms-form").addEventListener("submit", (event) => {
    event.preventDefault();
    act("open", "Opening the platform", { platform: platformField.value.trim(), bounds: currentBounds() });
  });
  byId("platforms-reload").addEventListener("click", () => act("reload", "Reloading"));
  byId("platforms-close").addEventListener("click", async () => {
    await act("close", "Closing");
    viewId = null;
  });
  byId("platforms-disconnect").addEventListener("click", async () => {
    await act("disconnect", "Clearing the sign-in", { platform: platformField.value.trim() });
    viewId = null;
  });
  byId("platforms-sign-out").addEventListener("click", async () => {
    await act("sign_out", "Signing out", { platform: platformField.value.trim() });
    viewId = null;
  });
  byId("portal-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const result = byId("portal-status");
    try {
      const opened = await invoke("open_contract_portal", {
        entry: portalEntry(byId("portal-url").value, byId("portal-origins").value),
      });
      result.textContent = `Contract portal open on ${opened.origin}.`;
      result.dataset.kind = "done";
    } catch (error) {
      result.textContent = failureText(error);
      result.dataset.kind = "error";
    }
  });
  if (typeof ResizeObserver === "function") {
    observer = new ResizeObserver(() => relayout());
    observer.observe(area);
  }
  window.addEventListener("resize", relayout);
  // Scrolling moves the area (in any scrolling box of the page, hence the capture).
  window.addEventListener("scroll", relayout, true);
  if (!available()) {
    say("The native bridge is not available.", "error");
    for (const button of buttons) button.disabled = true;
  }
}

export const screen = {
  name: "platforms",
  mount,
  show() {
    shown = true;
    relayout();
  },
  hide() {
    // Another screen is shown: the platform view hides until this one comes back.
    shown = false;
    relayout();
  },
};
