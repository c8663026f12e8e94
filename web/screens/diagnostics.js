// The diagnostics screen: what state the local agent service is in, in words, kept live while the
// screen is shown (the shared service monitor polls the health endpoint), what to do about it, the
// restart, the service's files and port, and the configuration repair when damaged files stopped
// the service.
//
// Opening the screen only checks the health endpoint. The native diagnosis (which notes itself in
// the service's log every time) runs when the service does not answer, or when the user asks for a
// full check. The answer never carries the API token; texts from outside reach the page only
// through textContent, and the token is removed should one ever carry it.
//
// The pure helpers are exported for `node --test`; the screen itself runs only when mounted.

import { available, errorText, invoke } from "../lib/bridge.js";
import { busyGuard, statusLine } from "../lib/busy.js";
import { byId, element } from "../lib/dom.js";
import { apiToken } from "../lib/globals.js";
import { redact, settle } from "../lib/helpers.js";
import { serviceMonitor } from "../lib/service_monitor.js";
import { bindServicePanel } from "../panels/service.js";

// The facts of the latest diagnosis, as [label, text] pairs in a fixed order; the detail (the
// system's own text, such as an exit status) only when there is one.
export function diagnosticsFacts(files, diagnosis) {
  if (!files) return [];
  const text = (value) => (value === null || value === undefined ? "not known" : String(value));
  const facts = [
    ["Service program", text(files.server_path)],
    ["Service log", text(files.log_path)],
    ["Previous run's log", text(files.previous_log_path)],
    ["Port", text(files.port)],
  ];
  if (typeof diagnosis?.detail === "string" && diagnosis.detail !== "") facts.push(["Reported", diagnosis.detail]);
  return facts;
}

// The damaged documents the repair can move aside (an empty list when there are none).
export function repairableFiles(answer) {
  return Array.isArray(answer?.repairable_files) ? answer.repairable_files.map(String) : [];
}

// Whether the repair is offered: only when damaged configuration stopped the service.
export function offersRepair(state) {
  return state.phase === "down" && state.diagnosis?.code === "local_config_invalid";
}

// The text shown after a repair: where the documents went, or why nothing was done.
export function repairResultText(outcome, token) {
  if (outcome.resolved) {
    return redact(`Moved the damaged configuration to ${String(outcome.value)}. Restart the service to start it with fresh settings.`, token);
  }
  return errorText(outcome.value, token);
}

let screenNode;
let refreshButton;
let fullCheckButton;
let repairButton;
let lastState = null;
// A repair runs: the checks and the repair wait for it.
const repairing = busyGuard(() => [refreshButton, fullCheckButton, repairButton], () => {
  if (lastState) showState(lastState);
});
const sayRepair = statusLine(() => byId("diagnostics-repair-result"));

function showState(state) {
  lastState = state;
  const token = apiToken();
  const facts = byId("diagnostics-facts");
  facts.replaceChildren();
  for (const [label, value] of diagnosticsFacts(state.files, state.diagnosis)) {
    facts.append(element("dt", "", label), element("dd", "", redact(value, token)));
  }
  byId("diagnostics-files-note").hidden = state.files !== null;
  const files = repairableFiles(state.diagnosis);
  byId("diagnostics-files").replaceChildren(...files.map((file) => element("li", "", redact(file, token))));
  byId("diagnostics-repair-panel").hidden = !offersRepair(state);
  const working = repairing.running || state.diagnosing || state.phase === "restarting" || state.phase === "starting";
  refreshButton.disabled = working;
  fullCheckButton.disabled = working;
  repairButton.disabled = working;
  // For tests and styling: the phase, and the code of the latest diagnosis.
  screenNode.dataset.state = state.diagnosing ? "loading" : state.phase;
  if (state.diagnosis) screenNode.dataset.code = String(state.diagnosis.code);
  else delete screenNode.dataset.code;
}

function repair() {
  if (!available()) return undefined;
  return repairing.run(repairNow);
}

async function repairNow() {
  sayRepair("Repairing…");
  const outcome = await settle(invoke("repair_startup_configuration"));
  sayRepair(repairResultText(outcome, apiToken()), outcome.resolved ? "done" : "error");
  await serviceMonitor().checkNow();
}

export const screen = {
  name: "diagnostics",
  mount() {
    const monitor = serviceMonitor();
    screenNode = byId("screen-diagnostics");
    refreshButton = byId("diagnostics-refresh");
    fullCheckButton = byId("diagnostics-full-check");
    repairButton = byId("diagnostics-repair");
    refreshButton.addEventListener("click", () => monitor.checkNow());
    fullCheckButton.addEventListener("click", () => monitor.diagnoseNow());
    repairButton.addEventListener("click", repair);
    const render = bindServicePanel("diagnostics", monitor);
    monitor.subscribe((state) => {
      render(state);
      showState(state);
    });
  },
  show() {
    serviceMonitor().watch();
  },
  hide() {
    serviceMonitor().unwatch();
  },
};
