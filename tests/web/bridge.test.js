// The bridge and start-up globals modules, against stand-ins set on the global object (the page's
// window); run with `node --test`.

import assert from "node:assert/strict";
import { test } from "node:test";

import { available, errorText, invoke, listen } from "../../web/lib/bridge.js";
import { apiToken, injectedGlobals, serviceAddress, startupBrand } from "../../web/lib/globals.js";

const TOKEN = "cd".repeat(32);

// Runs `body` with `values` set on the global object, removing them afterwards.
async function withGlobals(values, body) {
  Object.assign(globalThis, values);
  try {
    await body();
  } finally {
    for (const name of Object.keys(values)) delete globalThis[name];
  }
}

test("errors are the command's message as sent, without the API token", () => {
  assert.equal(errorText("This preview expired; create a new preview before moving files", "tok"),
    "This preview expired; create a new preview before moving files");
  assert.equal(errorText("leaked tok here", "tok"), "leaked [redacted] here");
  assert.equal(errorText({ code: 1 }, undefined), '{"code":1}');
});

test("without a token argument the launch's token is removed from any error", () =>
  withGlobals({ __TAVRELIN_API_TOKEN__: TOKEN }, () => {
    assert.equal(errorText(`rejected ${TOKEN}`), "rejected [redacted]");
    assert.equal(errorText(new Error(`bad ${TOKEN} twice ${TOKEN}`)), "Error: bad [redacted] twice [redacted]");
    assert.equal(errorText({ echoed: TOKEN }), '{"echoed":"[redacted]"}');
  }));

test("invoke and listen reach the window's bridge, and a bridge that throws rejects instead", async () => {
  const calls = [];
  const shell = {
    invoke: (name, args) => {
      calls.push([name, args]);
      if (name === "explode") throw new Error("boom");
      return Promise.resolve("answer");
    },
    listen: (event) => Promise.resolve(() => `unlistened ${event}`),
  };
  await withGlobals({ __TAVRELIN_SHELL__: shell }, async () => {
    assert.equal(available(), true);
    assert.equal(await invoke("get_autostart", { x: 1 }), "answer");
    assert.deepEqual(calls, [["get_autostart", { x: 1 }]]);
    await assert.rejects(invoke("explode"), { message: "boom" });
    const unlisten = await listen("tavrelin:event", () => {});
    assert.equal(unlisten(), "unlistened tavrelin:event");
  });
  assert.equal(available(), false);
  await assert.rejects(invoke("get_autostart"), TypeError);
});

test("the start-up globals are read by their injected names when asked", () =>
  withGlobals({
    __TAVRELIN_HTTP__: "http://127.0.0.1:5",
    __TAVRELIN_WS__: "ws://127.0.0.1:5",
    __TAVRELIN_API_TOKEN__: TOKEN,
    __TAVRELIN_PLATFORM__: "linux",
    __TAVRELIN_STARTUP_BRAND__: { brand: { name: "B" } },
  }, () => {
    assert.equal(serviceAddress(), "http://127.0.0.1:5");
    assert.equal(apiToken(), TOKEN);
    assert.deepEqual(startupBrand(), { brand: { name: "B" } });
    assert.deepEqual(injectedGlobals(), {
      __TAVRELIN_HTTP__: "http://127.0.0.1:5",
      __TAVRELIN_WS__: "ws://127.0.0.1:5",
      __TAVRELIN_API_TOKEN__: TOKEN,
      __TAVRELIN_PLATFORM__: "linux",
      __TAVRELIN_STARTUP_BRAND__: { brand: { name: "B" } },
    });
  }));
