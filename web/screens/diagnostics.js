// The diagnostics screen: asks the native side what state the local agent service is in, shows the
// answer's code with an explanation, its paths and port, the damaged configuration documents, and
// offers the configuration repair. The answer never carries the API token; texts from outside only
// reach the page through textContent, and the token is removed should one ever carry it. The state
// is checked each time the screen is shown; every check is also noted in the service's log.
//
// The pure helpers are exported for `node --test`; the screen itself runs only when mounted.

import { available, errorText, invoke } from "../lib/bridge.js";
import { byId, element } from "../lib/dom.js";
import { apiToken } from "../lib/globals.js";
import { describe, redact } from "../lib/helpers.js";

const EXPLANATIONS = {
  sidecar_missing: "The local service program was not found where the application expects it. Reinstalling the application restores it.",
  sidecar_spawn_failed: "The local service program could not be started.",
  sidecar_not_running: "The local service is not running: it was never started or it has been stopped.",
  sidecar_status_failed: "The state of the local service could not be checked.",
  sidecar_unreachable: "The local service is running. If the interface still cannot reach it, it may still be starting; check again in a moment.",
  sidecar_exited: "The local service stopped. Its log may say why.",
  local_config_invalid: "The local service stopped because configuration files are damaged. Repair moves them into a backup folder; the service then starts with fresh settings.",
};

// What a code means for the user.
export function explainCode(code) {
  return EXPLANATIONS[code] ?? `Unknown state ${describe(code)}.`;
}

// The facts shown under the code, as [label, text] pairs, in a fixed order.
export function diagnosticsFacts(answer) {
  const text = (value) => (value === null || value === undefined ? "none" : String(value));
  return [
    ["State", text(answer.status)],
    ["Code", text(answer.code)],
    ["Detail", text(answer.detail)],
    ["Service program", text(answer.server_path)],
    ["Service log", text(answer.log_path)],
    ["Previous log", text(answer.previous_log_path)],
    ["Log opened", answer.log_available === true ? "yes" : "no"],
    ["Port", text(answer.port)],
  ];
}

// The damaged documents the repair can move aside (an empty list when there are none).
export function repairableFiles(answer) {
  return Array.isArray(answer.repairable_files) ? answer.repairable_files.map(String) : [];
}

// The text shown after a repair: where the documents went, or why nothing was done.
export function repairResultText(outcome, token) {
  if (outcome.resolved) return redact(`Moved the damaged configuration to ${String(outcome.value)}. Restart the application to start the service again.`, token);
  return errorText(outcome.value, token);
}

let screenNode;
let refreshButton;
let repairButton;
let repairResult;
let busy = false;

function setBusy(value) {
  busy = value;
  refreshButton.disabled = value;
  repairButton.disabled = value;
}

function showAnswer(answer) {
  const token = apiToken();
  byId("diagnostics-code").textContent = redact(String(answer.code), token);
  byId("diagnostics-explanation").textContent = explainCode(answer.code);
  const facts = byId("diagnostics-facts");
  facts.replaceChildren();
  for (const [label, value] of diagnosticsFacts(answer)) {
    facts.append(element("dt", "", label), element("dd", "", redact(value, token)));
  }
  const files = repairableFiles(answer);
  byId("diagnostics-files").replaceChildren(...files.map((file) => element("li", "", redact(file, token))));
  byId("diagnostics-files-panel").hidden = files.length === 0;
}

async function refresh() {
  if (busy || !available()) return;
  setBusy(true);
  screenNode.dataset.state = "loading";
  byId("diagnostics-code").textContent = "checking…";
  try {
    showAnswer(await invoke("get_startup_diagnostics"));
    screenNode.dataset.state = "ready";
  } catch (error) {
    byId("diagnostics-code").textContent = "unavailable";
    byId("diagnostics-explanation").textContent = repairResultText({ resolved: false, value: error }, apiToken());
    screenNode.dataset.state = "error";
  } finally {
    setBusy(false);
  }
}

async function repair() {
  if (busy || !available()) return;
  setBusy(true);
  repairResult.textContent = "Repairing…";
  let outcome;
  try {
    outcome = { resolved: true, value: await invoke("repair_startup_configuration") };
  } catch (error) {
    outcome = { resolved: false, value: error };
  }
  repairResult.textContent = repairResultText(outcome, apiToken());
  repairResult.dataset.kind = outcome.resolved ? "done" : "error";
  setBusy(false);
  if (outcome.resolved) await refresh();
}

export const screen = {
  name: "diagnostics",
  mount() {
    screenNode = byId("screen-diagnostics");
    refreshButton = byId("diagnostics-refresh");
    repairButton = byId("diagnostics-repair");
    repairResult = byId("diagnostics-repair-result");
    refreshButton.addEventListener("click", refresh);
    repairButton.addEventListener("click", repair);
  },
  show: refresh,
};
