// The page's self-test, part of test builds only (the program's own catalogue leaves dev/ out):
// the frame loads it when the page is opened as "#selftest". It runs a fixed list of checks through
// the bridge and reports them in document.title and in the self-test panel.
//
// Each check is {name, run(context)}; `run` returns normally on success and throws an Error whose
// message says what was wrong. `context` is {globals, shell}: `globals` holds the start-up globals
// by their injected names and `shell` is {invoke, listen} (or undefined without a bridge).
// Every command a check calls is harmless: it only reads, or it is refused before any work is done
// (unknown, badly typed, or not allowed for the page). A check never starts or stops the service,
// writes a file or runs the organizer.
// Add new checks at the end of `checks` so the numbers of existing ones stay stable.

import { available, invoke, listen } from "../lib/bridge.js";
import { byId, element } from "../lib/dom.js";
import { injectedGlobals } from "../lib/globals.js";
import { describe, redact, settle, withTimeout } from "../lib/helpers.js";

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
        await settle(bridge(context).invoke("read_video_artifact", { path: 1, identity: "selftest" })),
        "invalid args `path` for command `read_video_artifact`: invalid type: number `1`, expected a string",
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
    name: "update channel",
    async run(context) {
      const outcome = await settle(bridge(context).invoke("get_update_channel"));
      if (!outcome.resolved) fail(`rejected with ${describe(outcome.value)}`);
      const settings = outcome.value;
      const channels = ["stable", "beta"];
      if (
        !settings ||
        !channels.includes(settings.channel) ||
        !channels.includes(settings.active_channel) ||
        typeof settings.can_switch !== "boolean"
      ) {
        fail(`resolved with ${describe(settings)}, expected the channel settings`);
      }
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

// The document title for a list of selftest results ({name, ok, detail}).
// All passed: "SELFTEST PASS n/n". Otherwise "SELFTEST FAIL i/n: <name>: <detail>", where i is the
// 1-based position of the first failed check.
export function selftestTitle(results) {
  const n = results.length;
  const index = results.findIndex((result) => !result.ok);
  if (index === -1) return `SELFTEST PASS ${n}/${n}`;
  const first = results[index];
  return `SELFTEST FAIL ${index + 1}/${n}: ${first.name}: ${first.detail}`;
}

let running = false;

// Runs the self-test against the page's own bridge and globals and shows it in the self-test panel;
// the result is also the page title and data-selftest ("running", "pass", "fail") on <html>.
export async function runSelftestPanel() {
  if (running) return;
  running = true;
  const root = document.documentElement;
  const summary = byId("selftest-summary");
  const list = byId("selftest-results");
  byId("selftest-panel").hidden = false;
  root.dataset.selftest = "running";
  document.title = "SELFTEST RUNNING";
  summary.textContent = "Running…";
  list.replaceChildren();

  const shell = available() ? { invoke, listen } : undefined;
  const results = await runSelftest({ globals: injectedGlobals(), shell });

  for (const [index, result] of results.entries()) {
    const item = element("li", "step");
    item.dataset.state = result.ok ? "done" : "failed";
    item.append(
      element("span", "step__label", `${index + 1}. ${result.name}`),
      element("span", "step__state", result.ok ? "pass" : `fail: ${result.detail}`),
    );
    list.append(item);
  }
  const title = selftestTitle(results);
  summary.textContent = title;
  root.dataset.selftest = results.every((result) => result.ok) ? "pass" : "fail";
  document.title = title;
  running = false;
}
