// The start-up screen: the local service's address and the start-up steps. Each step is a
// list item (id "step-…") whose state is shown as text and kept in data-state ("pending", "done",
// "failed", "unchecked") for styling and tests. The service's step follows the service's live state
// while the screen is shown; when the service is not running, a panel says what is wrong, what to
// do, where the log is, and offers the restart.

import { available, errorText, invoke } from "../lib/bridge.js";
import { byId } from "../lib/dom.js";
import { serviceAddress } from "../lib/globals.js";
import { withTimeout } from "../lib/helpers.js";
import { serviceMonitor } from "../lib/service_monitor.js";
import { bindServicePanel } from "../panels/service.js";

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

// The service's step for a monitor state: [step state, text].
export function serviceStep(state) {
  switch (state.phase) {
    case "running":
      return ["done", "running"];
    case "starting":
      return ["pending", "starting…"];
    case "restarting":
      return ["pending", "restarting…"];
    default:
      return ["failed", "not answering"];
  }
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

export const screen = {
  name: "startup",
  mount() {
    showServiceAddress();
    setStep("step-interface", "done");
    connectBridge();
    const monitor = serviceMonitor();
    const render = bindServicePanel("startup", monitor);
    const panel = byId("startup-service");
    // The panel speaks once the start-up wait is over, whenever the service is not running.
    let waited = false;
    monitor.subscribe((state) => {
      if (state.phase !== "starting") waited = true;
      setStep("step-service", ...serviceStep(state));
      panel.hidden = !waited || state.phase === "running";
      render(state);
    });
  },
  show() {
    serviceMonitor().watch();
  },
  hide() {
    serviceMonitor().unwatch();
  },
};
