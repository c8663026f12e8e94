// The selftest: a fixed list of checks run through the bridge when the page is opened as
// "#selftest". Each check is {name, run(context)}; `run` returns normally on success and throws an
// Error whose message says what was wrong. `context` is {globals, shell}: `globals` is the object
// holding the start-up globals (window) and `shell` the bridge object (or undefined).
// Add new checks at the end of `checks` so the numbers of existing ones stay stable.

import { describe, redact, settle, withTimeout } from "./helpers.js";

export const CHECK_TIMEOUT_MS = 5000;

const HTTP_BASE = /^http:\/\/127\.0\.0\.1:\d+$/;
const WS_BASE = /^ws:\/\/127\.0\.0\.1:\d+$/;
const TOKEN = /^[0-9a-f]{64}$/;

function fail(message) {
  throw new Error(message);
}

function bridge(context) {
  const shell = context.shell;
  if (!shell || typeof shell.invoke !== "function" || typeof shell.listen !== "function") {
    fail("the bridge window.__TAVRELIN_SHELL__ is missing");
  }
  return shell;
}

// Fails unless the outcome is a rejection with exactly `expected`.
function expectRejection(outcome, expected) {
  if (outcome.resolved) fail(`resolved with ${describe(outcome.value)}, expected a rejection`);
  if (outcome.value !== expected) fail(`rejected with ${describe(outcome.value)}, expected ${describe(expected)}`);
}

export const checks = [
  {
    name: "start-up globals",
    run({ globals }) {
      const http = globals.__TAVRELIN_HTTP__;
      if (typeof http !== "string" || !HTTP_BASE.test(http)) fail(`__TAVRELIN_HTTP__ is ${describe(http)}`);
      const ws = globals.__TAVRELIN_WS__;
      if (typeof ws !== "string" || !WS_BASE.test(ws)) fail(`__TAVRELIN_WS__ is ${describe(ws)}`);
      // The token is a secret: its value never goes into a message.
      const token = globals.__TAVRELIN_API_TOKEN__;
      if (typeof token !== "string" || !TOKEN.test(token)) fail("__TAVRELIN_API_TOKEN__ is not 64 lowercase hex characters");
      const platform = globals.__TAVRELIN_PLATFORM__;
      if (platform !== "linux") fail(`__TAVRELIN_PLATFORM__ is ${describe(platform)}`);
      const startup = globals.__TAVRELIN_STARTUP_BRAND__;
      const name = startup?.brand?.name;
      if (typeof startup !== "object" || startup === null) fail(`__TAVRELIN_STARTUP_BRAND__ is ${describe(startup)}`);
      if (typeof name !== "string" || name === "") fail("__TAVRELIN_STARTUP_BRAND__ has no brand name");
    },
  },
  {
    name: "known command",
    async run(context) {
      const outcome = await settle(bridge(context).invoke("get_native_computer_permission_status"));
      if (!outcome.resolved) fail(`rejected with ${describe(outcome.value)}`);
      const value = outcome.value;
      const keys = value && typeof value === "object" ? Object.keys(value).sort().join(",") : "";
      if (keys !== "accessibility,supported" || value.supported !== false || value.accessibility !== false) {
        fail(`resolved with ${describe(value)}, expected {"supported":false,"accessibility":false}`);
      }
    },
  },
  {
    name: "unknown command",
    async run(context) {
      expectRejection(await settle(bridge(context).invoke("no_such_command")), "Command no_such_command not found");
    },
  },
  {
    name: "bad arguments",
    async run(context) {
      expectRejection(
        await settle(bridge(context).invoke("set_keep_awake", { enabled: 1 })),
        "invalid args `enabled` for command `set_keep_awake`: invalid type: number `1`, expected a boolean",
      );
    },
  },
  {
    name: "refused shell command",
    async run(context) {
      expectRejection(
        await settle(bridge(context).invoke("plugin:updater|check")),
        "Command plugin:updater|check is not allowed for this page",
      );
    },
  },
  {
    name: "shell command",
    async run(context) {
      const outcome = await settle(bridge(context).invoke("plugin:app|version"));
      if (!outcome.resolved) fail(`rejected with ${describe(outcome.value)}`);
      if (outcome.value !== "140.0.0") fail(`resolved with ${describe(outcome.value)}, expected "140.0.0"`);
    },
  },
  {
    name: "listen and unlisten",
    async run(context) {
      const listened = await settle(bridge(context).listen("selftest-event", () => {}));
      if (!listened.resolved) fail(`listen rejected with ${describe(listened.value)}`);
      if (typeof listened.value !== "function") fail(`listen resolved with ${describe(listened.value)}, expected a function`);
      const unlistened = await settle(listened.value());
      if (!unlistened.resolved) fail(`unlisten rejected with ${describe(unlistened.value)}`);
    },
  },
  {
    name: "command of a later feature",
    async run(context) {
      const outcome = await settle(bridge(context).invoke("restart_sidecar"));
      if (outcome.resolved) fail(`resolved with ${describe(outcome.value)}, expected a rejection`);
      if (typeof outcome.value !== "string") fail(`rejected with ${describe(outcome.value)}, expected a string`);
    },
  },
];

// Runs `list` in order, each within `timeoutMs`, and returns [{name, ok, detail}]. Details never
// contain the API token, even if a reply echoed it.
export async function runSelftest(context, list = checks, timeoutMs = CHECK_TIMEOUT_MS) {
  const secret = context.globals?.__TAVRELIN_API_TOKEN__;
  const results = [];
  for (const check of list) {
    try {
      await withTimeout(Promise.resolve().then(() => check.run(context)), timeoutMs);
      results.push({ name: check.name, ok: true, detail: "ok" });
    } catch (error) {
      const message = error instanceof Error ? error.message : describe(error);
      results.push({ name: check.name, ok: false, detail: redact(message, secret) });
    }
  }
  return results;
}
