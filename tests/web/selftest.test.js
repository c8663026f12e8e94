// Unit tests of the page's self-test (web/dev/, carried by test builds only); run with `node --test`.

import assert from "node:assert/strict";
import { test } from "node:test";

import { checks, runSelftest, selftestTitle } from "../../web/dev/selftest.js";

test("selftest title", () => {
  assert.equal(selftestTitle([{ name: "a", ok: true }, { name: "b", ok: true }]), "SELFTEST PASS 2/2");
  assert.equal(
    selftestTitle([{ name: "a", ok: true }, { name: "b", ok: false, detail: "x" }, { name: "c", ok: false, detail: "y" }]),
    "SELFTEST FAIL 2/3: b: x",
  );
});

// A bridge that answers the way the native side does.
function goodShell() {
  const replies = {
    get_native_computer_permission_status: [true, { supported: false, accessibility: false }],
    no_such_command: [false, "Command no_such_command not found"],
    "plugin:updater|check": [false, "Command plugin:updater|check is not allowed for this page"],
    "plugin:app|version": [true, "140.0.0"],
    get_update_channel: [true, { channel: "beta", active_channel: "beta", can_switch: true }],
  };
  return {
    invoke(name, args = {}) {
      if (name === "read_video_artifact" && typeof args.path !== "string") {
        return Promise.reject(
          "invalid args `path` for command `read_video_artifact`: invalid type: number `1`, expected a string",
        );
      }
      const [ok, value] = replies[name] ?? [false, `Command ${name} not found`];
      return ok ? Promise.resolve(value) : Promise.reject(value);
    },
    listen: () => Promise.resolve(() => Promise.resolve()),
  };
}

const TOKEN = "ab".repeat(32);
const goodGlobals = {
  __TAVRELIN_HTTP__: "http://127.0.0.1:4321",
  __TAVRELIN_WS__: "ws://127.0.0.1:4321",
  __TAVRELIN_API_TOKEN__: TOKEN,
  __TAVRELIN_PLATFORM__: "linux",
  __TAVRELIN_STARTUP_BRAND__: { enterprise: false, brand: { schema_version: 1, name: "B", logo_data_url: "" } },
};

test("the selftest passes against a conforming bridge", async () => {
  const results = await runSelftest({ globals: goodGlobals, shell: goodShell() });
  assert.equal(results.length, checks.length);
  assert.equal(selftestTitle(results), `SELFTEST PASS ${checks.length}/${checks.length}`);
});

test("the selftest reports the first failure, times out hangs and never shows the token", async () => {
  const shell = goodShell();
  const invoke = shell.invoke;
  shell.invoke = (name, args) => {
    if (name === "plugin:app|version") return Promise.resolve(`leaked ${TOKEN}`);
    if (name === "get_update_channel") return new Promise(() => {});
    return invoke(name, args);
  };
  const globals = { ...goodGlobals, __TAVRELIN_PLATFORM__: "win32" };
  const results = await runSelftest({ globals, shell }, checks, 50);
  assert.match(selftestTitle(results), /^SELFTEST FAIL 1\/8: start-up globals: __TAVRELIN_PLATFORM__ is "win32"$/);
  assert.equal(results[5].ok, false);
  assert.ok(!results[5].detail.includes(TOKEN));
  assert.equal(results[7].detail, "timed out after 50 ms");
});

test("a bad token fails without being shown", async () => {
  const secret = "NOT-HEX-" + "z".repeat(56);
  const results = await runSelftest({ globals: { ...goodGlobals, __TAVRELIN_API_TOKEN__: secret }, shell: goodShell() });
  assert.equal(results[0].ok, false);
  assert.ok(!results[0].detail.includes(secret));
});

// What the self-test may call: commands that only read, and calls the native side refuses before
// any work (an unknown name, a badly typed argument, a command not allowed for the page).
const HARMLESS = new Set([
  "get_native_computer_permission_status",
  "no_such_command",
  "read_video_artifact",
  "plugin:updater|check",
  "plugin:app|version",
  "get_update_channel",
]);

test("the selftest calls only harmless commands, and refused ones with arguments that are refused", async () => {
  const calls = [];
  const shell = goodShell();
  const invoke = shell.invoke;
  shell.invoke = (name, args) => {
    calls.push({ name, args });
    return invoke(name, args);
  };
  const results = await runSelftest({ globals: goodGlobals, shell });
  assert.equal(selftestTitle(results), `SELFTEST PASS ${checks.length}/${checks.length}`);
  assert.deepEqual(calls.map((call) => call.name).filter((name) => !HARMLESS.has(name)), []);
  for (const call of calls.filter((c) => c.name === "read_video_artifact")) {
    assert.notEqual(typeof call.args.path, "string", "read_video_artifact is only called with a path it refuses");
  }
});

test("the update channel check refuses settings of the wrong shape", async () => {
  const shell = goodShell();
  const invoke = shell.invoke;
  const check = checks.find((c) => c.name === "update channel");
  assert.ok(check);
  for (const reply of [null, { channel: "alpha", active_channel: "beta", can_switch: true }, { channel: "beta" }]) {
    shell.invoke = (name, args) => (name === "get_update_channel" ? Promise.resolve(reply) : invoke(name, args));
    const [result] = await runSelftest({ globals: goodGlobals, shell }, [check]);
    assert.equal(result.ok, false, JSON.stringify(reply));
  }
  shell.invoke = (name, args) =>
    name === "get_update_channel" ? Promise.reject("Beta updates require a test installation") : invoke(name, args);
  const [rejected] = await runSelftest({ globals: goodGlobals, shell }, [check]);
  assert.equal(rejected.ok, false);
});
