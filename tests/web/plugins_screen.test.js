import assert from "node:assert/strict";
import { test } from "node:test";

import { outcomeView } from "../../web/screens/plugins.js";

const token = "f".repeat(64);

test("a made change says so for each action and names the running service", () => {
  const answer = { ok: true, restarted: true, error: null };
  assert.deepEqual(outcomeView("add", { resolved: true, value: answer }, token), {
    kind: "done",
    summary: "Plugin added. The local service is running again.",
    error: "",
  });
  assert.equal(outcomeView("remove", { resolved: true, value: answer }, token).summary,
    "Plugin removed. The local service is running again.");
});

test("a refused change shows the plugin manager's text exactly, and whether the service runs", () => {
  const tail = "npm ERR! 404 <script>alert(1)</script>\n  last line";
  const failed = outcomeView("add", { resolved: true, value: { ok: false, restarted: true, error: tail } }, token);
  assert.equal(failed.kind, "failed");
  assert.equal(failed.error, tail);
  assert.match(failed.summary, /running again/);
  const down = outcomeView("add", { resolved: true, value: { ok: false, restarted: false, error: "could not start FWH plugin manager: Permission denied" } }, token);
  assert.equal(down.error, "could not start FWH plugin manager: Permission denied");
  assert.match(down.summary, /could not be started again/);
});

test("a command error is shown as the message sent, never the token", () => {
  assert.deepEqual(outcomeView("add", { resolved: false, value: "plugin package must be one package name or one exact source" }, token), {
    kind: "error",
    summary: "Nothing was changed.",
    error: "plugin package must be one package name or one exact source",
  });
  assert.equal(outcomeView("remove", { resolved: false, value: `leak ${token}` }, token).error, "leak [redacted]");
  assert.equal(outcomeView("add", { resolved: true, value: { ok: false, restarted: true, error: token } }, token).error, "[redacted]");
  assert.equal(outcomeView("add", { resolved: false, value: { code: 1 } }, token).error, '{"code":1}');
});
