import assert from "node:assert/strict";
import { test } from "node:test";

import { diagnosticsFacts, explainCode, repairableFiles, repairResultText } from "../../web/screens/diagnostics.js";
import { changeNote, stateText, TOGGLES } from "../../web/screens/settings.js";

const CODES = [
  "sidecar_missing",
  "sidecar_spawn_failed",
  "sidecar_not_running",
  "sidecar_status_failed",
  "sidecar_unreachable",
  "sidecar_exited",
  "local_config_invalid",
];

test("every code has its own explanation, and an unknown one is named", () => {
  const texts = CODES.map(explainCode);
  assert.equal(new Set(texts).size, CODES.length);
  for (const text of texts) assert.ok(!text.startsWith("Unknown"), text);
  assert.equal(explainCode("something_new"), 'Unknown state "something_new".');
});

test("the facts list paths and port in order, with a missing detail as none", () => {
  const answer = {
    status: "failed",
    code: "sidecar_exited",
    detail: null,
    server_path: "/opt/pinuva/sidecar/fwh",
    log_path: "/s/logs/farowend-harness.log",
    previous_log_path: "/s/logs/farowend-harness.log.old",
    log_available: false,
    port: 3080,
    repairable_files: [],
  };
  assert.deepEqual(diagnosticsFacts(answer), [
    ["State", "failed"],
    ["Code", "sidecar_exited"],
    ["Detail", "none"],
    ["Service program", "/opt/pinuva/sidecar/fwh"],
    ["Service log", "/s/logs/farowend-harness.log"],
    ["Previous log", "/s/logs/farowend-harness.log.old"],
    ["Log opened", "no"],
    ["Port", "3080"],
  ]);
  assert.deepEqual(repairableFiles(answer), []);
  assert.deepEqual(repairableFiles({ repairable_files: ["settings.yaml"] }), ["settings.yaml"]);
  assert.deepEqual(repairableFiles({}), []);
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
