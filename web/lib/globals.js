// The start-up globals: the native side sets them on window before any page script runs. This
// module is the only reader of them; the rest of the page asks it. Each value is read when asked,
// so importing the module touches nothing (node tests import it without a window).

const NAMES = ["__TAVRELIN_HTTP__", "__TAVRELIN_WS__", "__TAVRELIN_API_TOKEN__", "__TAVRELIN_PLATFORM__", "__TAVRELIN_STARTUP_BRAND__"];

function read(name) {
  return globalThis[name];
}

// Base URL of the local service ("http://127.0.0.1:PORT"), as injected.
export function serviceAddress() {
  return read("__TAVRELIN_HTTP__");
}

// The launch's API token. A secret: it goes into requests to the local service and into redaction,
// never into the page's text.
export function apiToken() {
  return read("__TAVRELIN_API_TOKEN__");
}

// The start-up brand object ({enterprise, brand: {name, logo_data_url, …}}), as injected.
export function startupBrand() {
  return read("__TAVRELIN_STARTUP_BRAND__");
}

// All start-up globals by their injected names, for the self-test's check of them.
export function injectedGlobals() {
  return Object.fromEntries(NAMES.map((name) => [name, read(name)]));
}
