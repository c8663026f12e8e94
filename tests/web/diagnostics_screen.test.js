import assert from "node:assert/strict";
import { test } from "node:test";

import { diagnosticsFacts, offersRepair, repairableFiles, repairResultText } from "../../web/screens/diagnostics.js";
import { logLine, restartStatus } from "../../web/panels/service.js";
import { changeNote, stateText, TOGGLES } from "../../web/screens/settings.js";

const ANSWER = {
  status: "failed",
  code: "sidecar_exited",
  detail: "exit status: signal: 9 (SIGKILL)",
  server_path: "/opt/pinuva/sidecar/fwh",
  log_path: "/s/logs/farowend-harness.log",
  previous_log_path: "/s/logs/farowend-harness.log.old",
  log_available: false,
  port: 3080,
  repairable_files: [],
};

test("the facts list the files and port in order, the system's detail only when there is one", () => {
  assert.deepEqual(diagnosticsFacts(ANSWER, ANSWER), [
    ["Service program", "/opt/pinuva/sidecar/fwh"],
    ["Service log", "/s/logs/farowend-harness.log"],
    ["Previous run's log", "/s/logs/farowend-harness.log.old"],
    ["Port", "3080"],
    ["Reported", "exit status: signal: 9 (SIGKILL)"],
  ]);
  assert.equal(diagnosticsFacts(ANSWER, null).length, 4, "a healthy service reports nothing");
  assert.equal(diagnosticsFacts(ANSWER, { ...ANSWER, detail: null }).length, 4);
  assert.deepEqual(diagnosticsFacts(null, null), [], "nothing is shown before a diagnosis");
  assert.deepEqual(repairableFiles(ANSWER), []);
  assert.deepEqual(repairableFiles({ repairable_files: ["settings.yaml"] }), ["settings.yaml"]);
  assert.deepEqual(repairableFiles(null), []);
});

test("the log's place is said once known, with a log the latest start could not open marked", () => {
  assert.equal(logLine(null), "");
  assert.equal(logLine(ANSWER), "The service's log: /s/logs/farowend-harness.log (the latest start could not open it)");
  assert.equal(logLine({ ...ANSWER, log_available: true }), "The service's log: /s/logs/farowend-harness.log");
});

test("the restart shows its progress, then its error as sent", () => {
  assert.equal(restartStatus({ phase: "restarting", restartError: null }), "Restarting…");
  assert.equal(restartStatus({ phase: "running", restartError: null }), "");
  assert.equal(
    restartStatus({ phase: "down", restartError: "the local service executable is missing" }),
    "The restart failed: the local service executable is missing",
  );
});

test("the repair is offered only when damaged configuration stopped the service", () => {
  assert.equal(offersRepair({ phase: "down", diagnosis: { ...ANSWER, code: "local_config_invalid" } }), true);
  for (const code of ["sidecar_exited", "sidecar_missing", "sidecar_unreachable"]) {
    assert.equal(offersRepair({ phase: "down", diagnosis: { ...ANSWER, code } }), false, code);
  }
  assert.equal(offersRepair({ phase: "running", diagnosis: null }), false);
});

test("a repair's result shows the backup folder or the refusal as sent, never the token", () => {
  const token = "f".repeat(64);
  assert.match(repairResultText({ resolved: true, value: "/h/config-recovery-Ab12Cd" }, token), /\/h\/config-recovery-Ab12Cd/);
  assert.equal(
    repairResultText({ resolved: false, value: "Configuration repair requires an exited local service" }, token),
    "Configuration repair requires an exited local service",
  );
  assert.equal(repairResultText({ resolved: false, value: `leak ${token}` }, token), "leak [redacted]");
});

test("toggles show the answered state and say when it differs from the request", () => {
  assert.deepEqual(TOGGLES.map((t) => [t.get, t.set]), [
    ["get_keep_awake", "set_keep_awake"],
    ["get_autostart", "set_autostart"],
  ]);
  assert.equal(stateText(true), "On");
  assert.equal(stateText(false), "Off");
  assert.equal(changeNote("Keep-awake", true, true), "");
  assert.equal(changeNote("Keep-awake", true, false), "Keep-awake could not be turned on on this system.");
  assert.equal(changeNote("Launch at login", false, true), "Launch at login could not be turned off on this system.");
});
