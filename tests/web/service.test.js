import assert from "node:assert/strict";
import { test } from "node:test";

import { checkHealth, waitForService } from "../../web/lib/service.js";

const respond = (status, body) => async () => ({ ok: status >= 200 && status < 300, status, json: async () => body });

test("a healthy answer is ok and carries the token header", async () => {
  let seen;
  const result = await checkHealth("http://127.0.0.1:9", "t0k", async (url, options) => {
    seen = { url, options };
    return respond(200, { status: "ok" })();
  });
  assert.deepEqual(result, { outcome: "ok" });
  assert.equal(seen.url, "http://127.0.0.1:9/v1/health");
  assert.equal(seen.options.headers["X-Tavrelin-Token"], "t0k");
});

test("failures are told apart", async () => {
  assert.deepEqual(await checkHealth("h", "t", respond(401, {})), { outcome: "http_error", status: 401 });
  assert.deepEqual(await checkHealth("h", "t", respond(200, null)), { outcome: "invalid_response" });
  assert.deepEqual(await checkHealth("h", "t", async () => { throw new TypeError("refused"); }), { outcome: "network_error" });
});

test("the wait reports begin and its final outcome, polling until the service answers", async () => {
  let clock = 0;
  let calls = 0;
  const events = [];
  const result = await waitForService({
    http: "h",
    token: "t",
    report: (event) => events.push(event),
    now: () => clock,
    sleep: async (ms) => { clock += ms; },
    fetchImpl: async () => (++calls < 3 ? Promise.reject(new TypeError("refused")) : respond(200, {})()),
  });
  assert.equal(result.outcome, "ok");
  assert.equal(result.attempt, 3);
  assert.deepEqual(events.map((e) => [e.stage, e.outcome, e.attempt, e.status]), [
    ["health", "begin", 1, null],
    ["health", "ok", 3, null],
  ]);
  assert.equal(events[1].elapsed_ms, 1000);
});

test("the wait gives up after its limit with the last failure", async () => {
  let clock = 0;
  const events = [];
  const result = await waitForService({
    http: "h",
    token: "t",
    report: (event) => events.push(event),
    now: () => clock,
    sleep: async (ms) => { clock += ms; },
    fetchImpl: respond(503, {}),
  });
  assert.equal(result.outcome, "http_error");
  assert.equal(events.at(-1).outcome, "http_error");
  assert.equal(events.at(-1).status, 503);
});

test("the wait ends early when told the service is not coming, with the last failure", async () => {
  let clock = 0;
  const events = [];
  const asked = [];
  const result = await waitForService({
    http: "h",
    token: "t",
    report: (event) => events.push(event),
    now: () => clock,
    sleep: async (ms) => { clock += ms; },
    fetchImpl: async () => { throw new TypeError("refused"); },
    giveUp: async (elapsed) => {
      asked.push(elapsed);
      return elapsed >= 1000;
    },
  });
  assert.equal(result.outcome, "network_error");
  assert.deepEqual(asked, [0, 500, 1000]);
  assert.deepEqual(events.map((e) => [e.outcome, e.attempt]), [["begin", 1], ["network_error", 3]]);
});
