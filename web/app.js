// Entry module of the web interface. Module scripts run after the document is parsed, and the
// native side sets the start-up globals and the bridge before any page script runs.

import { brandLogoUrl, brandName, describe, redact, selftestTitle, startsWindowDrag, withTimeout } from "./helpers.js";
import { initScreens, showScreen } from "./screens.js";
import { runSelftest } from "./selftest.js";
import { waitForService } from "./service.js";
import { setStep } from "./startup.js";

const BRIDGE_TIMEOUT_MS = 5000;

const shell = window.__TAVRELIN_SHELL__;
const hasBridge = Boolean(shell) && typeof shell.invoke === "function";

function byId(id) {
  return document.getElementById(id);
}

// Text of a rejection for display; the API token is removed should a reply ever carry it.
function errorText(error) {
  const text = typeof error === "string" ? error : describe(error);
  return redact(text, window.__TAVRELIN_API_TOKEN__);
}

// Invokes a command; a broken bridge that throws instead of rejecting becomes a rejection.
function invoke(name, args) {
  return Promise.resolve().then(() => shell.invoke(name, args));
}

// Brand name and logo in the title strip.
function showBrand() {
  const startupBrand = window.__TAVRELIN_STARTUP_BRAND__;
  byId("brand-name").textContent = brandName(startupBrand);
  const logo = brandLogoUrl(startupBrand);
  if (logo) {
    const image = byId("brand-logo");
    image.src = logo;
    image.hidden = false;
  }
}

// The title strip drags the window on a primary-button press outside its controls.
function initTitlebar() {
  byId("titlebar").addEventListener("mousedown", (event) => {
    if (!hasBridge || !startsWindowDrag(event)) return;
    event.preventDefault();
    invoke("start_window_drag").catch(() => {});
  });
}

function showServiceAddress() {
  const http = window.__TAVRELIN_HTTP__;
  if (typeof http === "string" && http !== "") byId("service-address").textContent = http;
}

async function connectBridge() {
  if (!hasBridge) {
    setStep("step-bridge", "failed", "failed: no bridge");
    return;
  }
  try {
    await withTimeout(invoke("get_native_computer_permission_status"), BRIDGE_TIMEOUT_MS);
    setStep("step-bridge", "done");
  } catch (error) {
    setStep("step-bridge", "failed", `failed: ${errorText(error)}`);
  }
}

// Shows whether the local agent service answers; each wait is also recorded in the service's log.
async function connectService() {
  const http = window.__TAVRELIN_HTTP__;
  const token = window.__TAVRELIN_API_TOKEN__;
  if (typeof http !== "string" || typeof token !== "string") {
    setStep("step-service", "failed", "failed: no service address");
    return;
  }
  setStep("step-service", "pending", "waiting for the service…");
  const report = (event) => {
    if (hasBridge) invoke("record_startup_event", { event }).catch(() => {});
  };
  const result = await waitForService({ http, token, report });
  if (result.outcome === "ok") setStep("step-service", "done", "healthy");
  else if (result.outcome === "http_error") setStep("step-service", "failed", `not ready (HTTP ${result.status})`);
  else setStep("step-service", "failed", "not answering");
}

// Menu and shortcut actions of the native side arrive as DOM events on window.
function initNativeEvents() {
  let settingsRequests = 0;
  window.addEventListener("tavrelin:open-settings", () => {
    settingsRequests += 1;
    byId("open-settings-count").textContent = String(settingsRequests);
    showScreen("settings");
  });

  let newSessions = 0;
  window.addEventListener("tavrelin:new-session", () => {
    newSessions += 1;
    byId("new-session-count").textContent = String(newSessions);
    byId("session-status").textContent = "New conversation started";
    showScreen("home");
  });
}

let selftestRunning = false;

// Runs the selftest and reports it in document.title and in the self-test panel.
async function runSelftestMode() {
  if (selftestRunning) return;
  selftestRunning = true;
  const root = document.documentElement;
  const summary = byId("selftest-summary");
  const list = byId("selftest-results");
  byId("selftest-panel").hidden = false;
  root.dataset.selftest = "running";
  document.title = "SELFTEST RUNNING";
  summary.textContent = "Running…";
  list.replaceChildren();

  const results = await runSelftest({ globals: window, shell });

  for (const [index, result] of results.entries()) {
    const item = document.createElement("li");
    item.className = "step";
    item.dataset.state = result.ok ? "done" : "failed";
    const label = document.createElement("span");
    label.className = "step__label";
    label.textContent = `${index + 1}. ${result.name}`;
    const state = document.createElement("span");
    state.className = "step__state";
    state.textContent = result.ok ? "pass" : `fail: ${result.detail}`;
    item.append(label, state);
    list.append(item);
  }
  const title = selftestTitle(results);
  summary.textContent = title;
  root.dataset.selftest = results.every((result) => result.ok) ? "pass" : "fail";
  document.title = title;
  selftestRunning = false;
}

initNativeEvents();
initScreens();
initTitlebar();
showBrand();
showServiceAddress();
setStep("step-interface", "done");
connectBridge();
connectService();

if (location.hash === "#selftest") runSelftestMode();
window.addEventListener("hashchange", () => {
  if (location.hash === "#selftest") runSelftestMode();
});
