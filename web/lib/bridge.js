// The command bridge of the window shell, window.__TAVRELIN_SHELL__ ({invoke, listen}). This
// module is the only reader of it; screens call the functions below.

import { apiToken } from "./globals.js";
import { describe, redact } from "./helpers.js";

function shell() {
  return globalThis.__TAVRELIN_SHELL__;
}

// Whether the page runs with the bridge (the native window injects it; a plain browser has none).
export function available() {
  const bridge = shell();
  return Boolean(bridge) && typeof bridge.invoke === "function";
}

// Runs a native command; resolves with its value and rejects with its error as sent. A missing or
// broken bridge that throws instead of rejecting becomes a rejection too.
export function invoke(name, args) {
  return Promise.resolve().then(() => shell().invoke(name, args));
}

// Listens to a native event; resolves with the function that ends the listening.
export function listen(event, handler) {
  return Promise.resolve().then(() => shell().listen(event, handler));
}

// The text of a rejection for display: a string as sent, anything else described on one line. The
// API token is replaced should the text ever carry it.
export function errorText(error, token = apiToken()) {
  return redact(typeof error === "string" ? error : describe(error), token);
}
