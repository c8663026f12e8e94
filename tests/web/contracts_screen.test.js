// The contracts screen's pure helpers; run with `node --test`.

import assert from "node:assert/strict";
import { test } from "node:test";

import { fetchPortalEntry, openPortal } from "../../web/screens/contracts.js";

const ENTRY = {
  schema_version: 1,
  kind: "web",
  url: "http://127.0.0.1:9/legal/portal",
  auth_mode: "external",
  allowed_origins: [],
  extra: "kept",
};

// A fetch that answers one status and body, and records what it was asked.
function answering(status, body, asked = []) {
  return async (url, options) => {
    asked.push({ url, options });
    return {
      ok: status >= 200 && status < 300,
      status,
      json: async () => (typeof body === "string" ? JSON.parse(body) : body),
    };
  };
}

test("the entry is asked of the service's legal module with the launch's token", async () => {
  const asked = [];
  const answer = await fetchPortalEntry("http://127.0.0.1:9", "tok", answering(200, { configured: true, entry: ENTRY }, asked));
  assert.deepEqual(answer, { configured: true, entry: ENTRY });
  assert.equal(asked[0].url, "http://127.0.0.1:9/v1/modules/legal/entry");
  assert.equal(asked[0].options.headers["X-Tavrelin-Token"], "tok");
});

test("an answer the screen cannot use is said as such, and no portal is not a failure", async () => {
  const cases = [
    [200, { configured: false, entry: null }, { configured: false }],
    [200, { configured: true, entry: null }, /could not be used/],
    [200, { configured: true, entry: [1] }, /could not be used/],
    [200, { configured: "yes", entry: ENTRY }, /could not be used/],
    [200, "not json", /could not be used/],
    [401, { error: "unauthorized" }, /HTTP 401/],
  ];
  for (const [status, body, expected] of cases) {
    const result = fetchPortalEntry("http://s", "t", answering(status, body));
    if (expected instanceof RegExp) await assert.rejects(result, (error) => expected.test(error));
    else assert.deepEqual(await result, expected);
  }
  const unreachable = async () => {
    throw new TypeError("Load failed");
  };
  await assert.rejects(fetchPortalEntry("http://s", "t", unreachable), (error) => /cannot be reached/.test(error));
});

test("the portal opens with the service's entry unchanged, and says where", async () => {
  const given = [];
  const outcome = await openPortal({
    fetchEntry: async () => ({ configured: true, entry: ENTRY }),
    open: async (entry) => {
      given.push(entry);
      return { opened: true, origin: "http://127.0.0.1:9" };
    },
  });
  assert.equal(given[0], ENTRY);
  assert.deepEqual(outcome, { kind: "done", text: "The contract portal is open on http://127.0.0.1:9.", configured: true });
});

test("without a portal nothing is opened; a refusal is shown as sent", async () => {
  let opened = 0;
  const none = await openPortal({ fetchEntry: async () => ({ configured: false }), open: async () => opened++ });
  assert.equal(opened, 0);
  assert.equal(none.kind, "info");
  assert.match(none.text, /No contract portal is configured/);
  assert.equal(none.configured, false);
  const refused = await openPortal({
    fetchEntry: async () => ({ configured: true, entry: ENTRY }),
    open: async () => {
      throw "Unsupported contract portal policy";
    },
  });
  assert.deepEqual(refused, { kind: "error", text: "Unsupported contract portal policy", configured: null });
});

test("the portal button stays disabled while no portal is configured, and is offered again once one is", async () => {
  const { fakeBridge, loadPage, settle } = await import("./page.js");
  let configured = false;
  const bridge = fakeBridge({ open_contract_portal: { opened: true, origin: "https://portal.test" } });
  const listeners = {};
  bridge.listen = (event, handler) => {
    listeners[event] = handler;
    return Promise.resolve(() => {});
  };
  const window = loadPage(bridge);
  window.__TAVRELIN_HTTP__ = "http://127.0.0.1:1";
  window.__TAVRELIN_API_TOKEN__ = "token";
  const realFetch = globalThis.fetch;
  globalThis.fetch = async () => ({
    ok: true,
    json: async () => (configured ? { configured: true, entry: { url: "https://portal.test/" } } : { configured: false }),
  });
  try {
    const { screen } = await import("../../web/screens/contracts.js");
    const button = document.getElementById("contracts-open");
    screen.mount();
    screen.show();
    await settle();
    assert.match(document.getElementById("contracts-status").textContent, /No contract portal is configured/);
    assert.equal(button.disabled, true);
    configured = true;
    screen.show();
    await settle();
    assert.equal(document.getElementById("contracts-status").textContent, "The contract portal is open on https://portal.test.");
    assert.equal(button.disabled, false);

    // The user closes the portal window: the screen says so and offers to open it again.
    assert.equal(typeof listeners["contract-portal-closed"], "function", "the screen follows the window");
    listeners["contract-portal-closed"]({ event: "contract-portal-closed", payload: {} });
    assert.equal(document.getElementById("contracts-status").textContent, "The contract portal window is closed.");
    assert.equal(button.textContent, "Open the contract portal again");
    assert.equal(button.disabled, false);
    const opens = bridge.count("open_contract_portal");
    button.click();
    await settle();
    assert.equal(bridge.count("open_contract_portal"), opens + 1);
    assert.equal(document.getElementById("contracts-status").textContent, "The contract portal is open on https://portal.test.");
    assert.equal(button.textContent, "Open the contract portal");
  } finally {
    globalThis.fetch = realFetch;
  }
});
