// The page in jsdom, for node's test runner: index.html's markup as the document (its scripts do not
// run) and the window's globals on the global object, so the screens' modules run as they do in the
// window, against a stand-in bridge. jsdom is the one pinned for the synchronisation-script tests
// (tests/browser/sync, installed by scripts/install-deps).

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { setTimeout as delay } from "node:timers/promises";

const require = createRequire(new URL("../browser/sync/package.json", import.meta.url));
const { JSDOM } = (() => {
  try {
    return require("jsdom");
  } catch (error) {
    throw new Error(`jsdom is not installed in tests/browser/sync (scripts/install-deps installs it): ${error.message}`);
  }
})();

const GLOBALS = ["window", "document", "Node", "Element", "HTMLElement", "Event", "CustomEvent", "KeyboardEvent",
  "MouseEvent", "localStorage"];
const FUNCTIONS = ["getComputedStyle", "requestAnimationFrame", "cancelAnimationFrame"];

// Loads index.html as the global document, with `bridge` ({invoke, listen}) as the window's bridge.
// The page's timers (the update panel's automatic checks, the service's polling) do not keep the
// test's process alive.
export function loadPage(bridge) {
  const html = readFileSync(new URL("../../web/index.html", import.meta.url), "utf8");
  const { window } = new JSDOM(html, { url: "http://127.0.0.1/index.html", pretendToBeVisual: true });
  for (const name of GLOBALS) globalThis[name] = name === "window" ? window : window[name];
  for (const name of FUNCTIONS) globalThis[name] = window[name].bind(window);
  for (const name of ["setTimeout", "setInterval"]) {
    const start = globalThis[name];
    globalThis[name] = (...args) => start(...args).unref();
  }
  globalThis.__TAVRELIN_SHELL__ = bridge;
  return window;
}

// A stand-in bridge: `answers` maps a command to its value, or to a function of its arguments that
// answers the value or a promise of it; other commands answer null. Every call is kept in `calls`.
export function fakeBridge(answers = {}) {
  const calls = [];
  return {
    calls,
    count: (name) => calls.filter((call) => call.name === name).length,
    invoke(name, args) {
      calls.push({ name, args });
      const answer = answers[name];
      return Promise.resolve(typeof answer === "function" ? answer(args) : answer ?? null);
    },
    listen: () => Promise.resolve(() => {}),
  };
}

// A promise that settles when the test says so: {promise, resolve, reject}.
export function held() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

// Lets the page's pending promise chains and zero-delay timers run.
export async function settle(rounds = 10) {
  for (let round = 0; round < rounds; round += 1) await delay(0);
}
