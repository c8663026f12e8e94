// Unit tests of the pure helpers and the selftest runner; run with `node --test web/tests/`.

import assert from "node:assert/strict";
import { test } from "node:test";

import {
  brandLogoUrl,
  brandName,
  describe,
  redact,
  selftestTitle,
  settle,
  startsWindowDrag,
  withTimeout,
} from "../../web/helpers.js";
import { checks, runSelftest } from "../../web/selftest.js";

test("withTimeout passes a value through and turns a hang into a TimeoutError", async () => {
  assert.equal(await withTimeout(Promise.resolve(7), 50), 7);
  await assert.rejects(withTimeout(new Promise(() => {}), 10), { name: "TimeoutError", message: "timed out after 10 ms" });
});

test("settle reports both outcomes", async () => {
  assert.deepEqual(await settle(Promise.resolve(1)), { resolved: true, value: 1 });
  assert.deepEqual(await settle(Promise.reject("no")), { resolved: false, value: "no" });
});

test("describe is short and single-line", () => {
  assert.equal(describe("a\nb"), '"a\\nb"');
  assert.equal(describe({ code: 1 }), '{"code":1}');
  assert.equal(describe(undefined), "undefined");
  assert.equal(describe(new ArrayBuffer(3)), "ArrayBuffer(3 bytes)");
  assert.equal(describe("x".repeat(500)).length, 160);
});

test("redact removes every occurrence of the secret", () => {
  assert.equal(redact("a SECRET b SECRET", "SECRET"), "a [redacted] b [redacted]");
  assert.equal(redact("unchanged", ""), "unchanged");
  assert.equal(redact("unchanged", undefined), "unchanged");
});

test("brand name and logo", () => {
  assert.equal(brandName({ brand: { name: "Halvesta智能助手" } }), "Halvesta智能助手");
  assert.equal(brandName(null), "Pinuva");
  assert.equal(brandName({ brand: { name: "  " } }), "Pinuva");
  assert.equal(brandLogoUrl({ brand: { logo_data_url: "data:image/png;base64,AAAA" } }), "data:image/png;base64,AAAA");
  assert.equal(brandLogoUrl({ brand: { logo_data_url: "" } }), null);
  assert.equal(brandLogoUrl({ brand: { logo_data_url: "https://example.invalid/a.png" } }), null);
  assert.equal(brandLogoUrl({ brand: { logo_data_url: "data:text/html,x" } }), null);
});

test("only a primary press outside controls starts a window drag", () => {
  const on = (control) => ({ closest: () => (control ? {} : null) });
  assert.equal(startsWindowDrag({ button: 0, target: on(false) }), true);
  assert.equal(startsWindowDrag({ button: 0, target: on(true) }), false);
  assert.equal(startsWindowDrag({ button: 2, target: on(false) }), false);
  assert.equal(startsWindowDrag({ button: 0, target: null }), false);
});

test("selftest title", () => {
  assert.equal(selftestTitle([{ name: "a", ok: true }, { name: "b", ok: true }]), "SELFTEST PASS 2/2");
  assert.equal(
    selftestTitle([{ name: "a", ok: true }, { name: "b", ok: false, detail: "x" }, { name: "c", ok: false, detail: "y" }]),
    "SELFTEST FAIL 2/3: b: x",
  );
});

// A bridge that answers the way the native side is specified to.
function goodShell() {
  const replies = {
    get_native_computer_permission_status: [true, { supported: false, accessibility: false }],
    no_such_command: [false, "Command no_such_command not found"],
    "plugin:updater|check": [false, "Command plugin:updater|check is not allowed for this page"],
    "plugin:app|version": [true, "140.0.0"],
    restart_sidecar: [false, "restart_sidecar is not available in this build"],
  };
  return {
    invoke(name, args = {}) {
      if (name === "set_keep_awake" && typeof args.enabled !== "boolean") {
        return Promise.reject(
          "invalid args `enabled` for command `set_keep_awake`: invalid type: number `1`, expected a boolean",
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
    if (name === "restart_sidecar") return new Promise(() => {});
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
