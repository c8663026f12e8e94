// Unit tests of the pure helpers; run with `node --test tests/web/`.

import assert from "node:assert/strict";
import { test } from "node:test";

import { brandLogoUrl, brandName, describe, redact, settle, startsWindowDrag, withTimeout } from "../../web/lib/helpers.js";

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
