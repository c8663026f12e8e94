// The start-up screen ("home"): the local service's address, the start-up steps and the count of
// new conversations asked for from the menu. Each step is a list item (id "step-…") whose state is
// shown as text and kept in data-state ("pending", "done", "failed", "unchecked") for styling and
// tests. It is the first screen shown, so mounting it runs the start-up checks.

import { available, errorText, invoke } from "../lib/bridge.js";
import { byId } from "../lib/dom.js";
import { apiToken, serviceAddress } from "../lib/globals.js";
import { withTimeout } from "../lib/helpers.js";
import { waitForService } from "../lib/service.js";

const BRIDGE_TIMEOUT_MS = 5000;

const STATE_TEXT = {
  pending: "pending",
  done: "done",
  failed: "failed",
  unchecked: "not checked yet",
};

// Sets the state of the step with element id `id`; `text` replaces the default wording of the state.
export function setStep(id, state, text = STATE_TEXT[state] ?? state) {
  const item = byId(id);
  if (!item) return;
  item.dataset.state = state;
  const label = item.querySelector(".step__state");
  if (label) label.textContent = text;
}

function showServiceAddress() {
  const http = serviceAddress();
  if (typeof http === "string" && http !== "") byId("service-address").textContent = http;
}

async function connectBridge() {
  if (!available()) {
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
  const http = serviceAddress();
  const token = apiToken();
  if (typeof http !== "string" || typeof token !== "string") {
    setStep("step-service", "failed", "failed: no service address");
    return;
  }
  setStep("step-service", "pending", "waiting for the service…");
  const report = (event) => {
    if (available()) invoke("record_startup_event", { event }).catch(() => {});
  };
  const result = await waitForService({ http, token, report });
  if (result.outcome === "ok") setStep("step-service", "done", "healthy");
  else if (result.outcome === "http_error") setStep("step-service", "failed", `not ready (HTTP ${result.status})`);
  else setStep("step-service", "failed", "not answering");
}

let newSessions = 0;

// A new conversation asked for from the menu or a shortcut (tavrelin:new-session).
export function countNewSession() {
  newSessions += 1;
  byId("new-session-count").textContent = String(newSessions);
  byId("session-status").textContent = "New conversation started";
}

export const screen = {
  name: "home",
  mount() {
    showServiceAddress();
    setStep("step-interface", "done");
    connectBridge();
    connectService();
  },
};
