// The shared live state of the local service, driven with stand-in effects and timers; run with
// `node --test`.

import assert from "node:assert/strict";
import { test } from "node:test";

import {
  createServiceMonitor,
  describeService,
  diagnosisView,
  DIAGNOSIS_CODES,
  exitWords,
} from "../../web/lib/service_monitor.js";

const settle = () => new Promise((resolve) => setImmediate(resolve));

function fakeTimers() {
  const pending = new Map();
  let next = 0;
  return {
    pending,
    setTimeout(fn) {
      next += 1;
      pending.set(next, fn);
      return next;
    },
    clearTimeout(id) {
      pending.delete(id);
    },
    // Runs every timer due now, as the interval passing would.
    async fire() {
      const due = [...pending.values()];
      pending.clear();
      for (const fn of due) await fn();
    },
  };
}

const ANSWER = {
  status: "failed",
  code: "sidecar_exited",
  detail: "exit status: 1",
  server_path: "/opt/pinuva/sidecar/fwh",
  log_path: "/s/logs/farowend-harness.log",
  previous_log_path: "/s/logs/farowend-harness.log.old",
  log_available: true,
  port: 3080,
  repairable_files: [],
};

// A monitor whose health answers come from `health` (changed by the test) and whose effects are
// counted.
function harness({ answer = ANSWER, restart = async () => null, start = { outcome: "ok" } } = {}) {
  const calls = { check: 0, diagnose: 0, restart: 0, wait: 0 };
  const world = { health: { outcome: "ok" }, start, answer, clock: 0 };
  const timers = fakeTimers();
  const monitor = createServiceMonitor({
    check: async () => {
      calls.check += 1;
      return world.health;
    },
    waitForStart: async (giveUp) => {
      calls.wait += 1;
      return typeof world.start === "function" ? world.start(giveUp) : world.start;
    },
    diagnose: async () => {
      calls.diagnose += 1;
      return world.answer;
    },
    restart: async () => {
      calls.restart += 1;
      return restart();
    },
    now: () => world.clock,
    timers,
  });
  const states = [];
  monitor.subscribe((state) => states.push(state));
  return { monitor, calls, world, timers, states };
}

test("the health is polled only while a screen watches, and no diagnosis runs while it answers", async () => {
  const { monitor, calls, timers } = harness();
  await monitor.begin();
  assert.equal(monitor.state.phase, "running");
  assert.equal(calls.wait, 1);
  assert.equal(timers.pending.size, 0, "nothing polls before a screen is shown");

  monitor.watch();
  await settle();
  assert.equal(calls.check, 1, "showing a screen checks at once");
  await timers.fire();
  await timers.fire();
  assert.equal(calls.check, 3);
  assert.equal(timers.pending.size, 1);

  monitor.unwatch();
  assert.equal(timers.pending.size, 0, "hiding the screen stops the polling");
  monitor.watch();
  await settle();
  monitor.watch();
  await settle();
  monitor.unwatch();
  assert.equal(timers.pending.size, 1, "another screen still watches");
  monitor.unwatch();
  assert.equal(timers.pending.size, 0);
  assert.equal(calls.diagnose, 0, "a healthy service is never diagnosed");
});

test("an outage is diagnosed once, its files are kept, and the answer's return ends it", async () => {
  const { monitor, calls, world, timers } = harness();
  await monitor.begin();
  monitor.watch();
  await settle();

  world.health = { outcome: "network_error" };
  await timers.fire();
  assert.equal(monitor.state.phase, "down");
  assert.equal(monitor.state.diagnosis.code, "sidecar_exited");
  assert.equal(monitor.state.files.log_path, ANSWER.log_path);
  for (let i = 0; i < 5; i += 1) await timers.fire();
  assert.equal(calls.diagnose, 1, "a stopped service is not diagnosed again at every poll");

  await monitor.checkNow();
  assert.equal(calls.diagnose, 2, "Check again asks again");

  world.health = { outcome: "ok" };
  await timers.fire();
  assert.equal(monitor.state.phase, "running");
  assert.equal(monitor.state.diagnosis, null);
  assert.equal(monitor.state.files.log_path, ANSWER.log_path, "the log's place stays known");
  monitor.unwatch();
});

test("a running but silent service is diagnosed again only after the interval", async () => {
  const { monitor, calls, world, timers } = harness({ answer: { ...ANSWER, code: "sidecar_unreachable", detail: null } });
  await monitor.begin();
  monitor.watch();
  await settle();
  world.health = { outcome: "timeout" };
  await timers.fire();
  assert.equal(calls.diagnose, 1);
  world.clock = 29_999;
  await timers.fire();
  assert.equal(calls.diagnose, 1);
  world.clock = 30_000;
  world.answer = ANSWER;
  await timers.fire();
  assert.equal(calls.diagnose, 2);
  assert.equal(monitor.state.diagnosis.code, "sidecar_exited");
  world.clock = 90_000;
  await timers.fire();
  assert.equal(calls.diagnose, 2, "an exited service stays diagnosed");
  monitor.unwatch();
});

test("a failed start-up is diagnosed; a restart shows its progress and then the new state", async () => {
  const { monitor, calls, world, states } = harness({ start: { outcome: "network_error" } });
  await monitor.begin();
  assert.equal(monitor.state.phase, "down");
  assert.equal(calls.diagnose, 1);

  world.start = { outcome: "ok" };
  states.length = 0;
  await monitor.restart();
  assert.equal(calls.restart, 1);
  assert.deepEqual(states.map((s) => s.phase), ["restarting", "starting", "running"]);
  assert.equal(monitor.state.restartError, null);
});

test("a refused restart keeps its text as sent and the health tells what still runs", async () => {
  const refusal = "the local service executable is missing";
  const { monitor, world } = harness({ restart: () => Promise.reject(refusal) });
  await monitor.begin();
  await monitor.restart();
  assert.equal(monitor.state.restartError, refusal);
  assert.equal(monitor.state.phase, "running", "the untouched service still answers");

  world.health = { outcome: "network_error" };
  world.answer = { ...ANSWER, code: "sidecar_missing", detail: null };
  await monitor.restart();
  assert.equal(monitor.state.restartError, refusal);
  assert.equal(monitor.state.phase, "down");
  assert.equal(monitor.state.diagnosis.code, "sidecar_missing");
});

test("every code the diagnosis can answer is said in its own words, never as the code", () => {
  assert.equal(DIAGNOSIS_CODES.length, 7);
  const titles = new Set();
  for (const code of DIAGNOSIS_CODES) {
    const view = diagnosisView({ code, detail: null });
    titles.add(view.title);
    for (const text of [view.title, view.advice]) {
      assert.ok(text.length > 0, code);
      assert.ok(!/sidecar|_/.test(text), `${code}: ${text}`);
    }
  }
  assert.equal(titles.size, 7);
  assert.match(diagnosisView({ code: "sidecar_spawn_failed", detail: "Permission denied" }).advice, /Permission denied/);
  assert.match(diagnosisView({ code: "sidecar_exited", detail: "exit status: 3" }).advice, /exit code 3/);
  assert.match(diagnosisView({ code: "local_config_invalid", detail: "exit status: 1" }).advice, /Repair/);
  assert.equal(diagnosisView({ code: "something_new" }).title, "The local service does not answer.");
});

test("a healthy service reads as running, whatever a full check's code said", () => {
  const view = describeService({ phase: "running", diagnosis: null, diagnosing: false, diagnosisError: null });
  assert.deepEqual(view, { tone: "ok", title: "The local service is running.", advice: "" });
  assert.equal(describeService({ phase: "restarting" }).tone, "busy");
  assert.equal(describeService({ phase: "down", diagnosis: null, diagnosing: true }).advice, "Finding out why…");
  assert.match(describeService({ phase: "down", diagnosis: null, diagnosing: false, diagnosisError: "no bridge" }).advice, /no bridge/);
});

test("exit texts are put in words, other texts shown as sent", () => {
  assert.equal(exitWords("exit status: 0"), "It ended with exit code 0.");
  assert.equal(exitWords("exit status: signal: 9 (SIGKILL)"), "It was ended by signal 9 (SIGKILL).");
  assert.equal(exitWords("exit status: signal: 11 (SIGSEGV) (core dumped)"), "It was ended by signal 11 (SIGSEGV).");
  assert.equal(exitWords("exit status: signal: 64"), "It was ended by signal 64.");
  assert.equal(exitWords("something else"), "The system said: something else.");
  assert.equal(exitWords(null), "It ended unexpectedly.");
});

test("a service that is not running ends the start-up wait early, diagnosed once", async () => {
  const { monitor, calls, world } = harness({ answer: { ...ANSWER, code: "sidecar_missing", detail: null } });
  const asked = [];
  // The wait as waitForService runs it: asks after each failed check, stops when told to.
  world.start = async (giveUp) => {
    for (const elapsed of [500, 1000, 3000, 3500, 30000]) {
      const stop = await giveUp(elapsed);
      asked.push(elapsed);
      if (stop) return { outcome: "network_error" };
    }
    return { outcome: "network_error" };
  };
  await monitor.begin();
  assert.deepEqual(asked, [500, 1000, 3000]);
  assert.equal(calls.diagnose, 1);
  assert.equal(monitor.state.phase, "down");
  assert.equal(monitor.state.diagnosis.code, "sidecar_missing");
});

test("a running service that is slow to answer is waited for, diagnosed only once on the way", async () => {
  const { monitor, calls, world } = harness({ answer: { ...ANSWER, code: "sidecar_unreachable", detail: null } });
  world.start = async (giveUp) => {
    for (const elapsed of [3000, 6000, 9000]) assert.equal(await giveUp(elapsed), false);
    return { outcome: "ok" };
  };
  await monitor.begin();
  assert.equal(calls.diagnose, 1);
  assert.equal(monitor.state.phase, "running");
  assert.equal(monitor.state.diagnosis, null);
});

test("a full check asked for during a poll runs after it instead of being lost", async () => {
  const { monitor, calls, world } = harness();
  await monitor.begin();
  let release;
  const slow = new Promise((resolve) => {
    release = resolve;
  });
  world.health = slow;
  monitor.watch();
  await settle();
  assert.equal(calls.check, 1, "a poll is under way");
  const full = monitor.diagnoseNow();
  await settle();
  assert.equal(calls.diagnose, 0);
  release({ outcome: "ok" });
  world.health = { outcome: "ok" };
  await full;
  assert.equal(calls.diagnose, 1);
  assert.equal(monitor.state.phase, "running");
  assert.equal(monitor.state.files.log_path, ANSWER.log_path);
  monitor.unwatch();
});
