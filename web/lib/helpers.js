// Pure helpers of the web interface: no DOM access and no globals, so plain `node --test` can run them.

// Text a selftest writes for a check that did not settle in time.
export class TimeoutError extends Error {
  constructor(ms) {
    super(`timed out after ${ms} ms`);
    this.name = "TimeoutError";
  }
}

// Settles like `promise`, or rejects with a TimeoutError after `ms` milliseconds, so a reply that
// never comes turns into a failure instead of a wait without end.
export function withTimeout(promise, ms) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new TimeoutError(ms)), ms);
  });
  return Promise.race([Promise.resolve(promise), timeout]).finally(() => clearTimeout(timer));
}

// Resolves with {resolved: true, value} or {resolved: false, value: <rejection reason>}.
export async function settle(promise) {
  try {
    return { resolved: true, value: await promise };
  } catch (error) {
    return { resolved: false, value: error };
  }
}

// A short, single-line description of any value, for failure messages.
export function describe(value, max = 160) {
  let text;
  if (typeof value === "string") text = JSON.stringify(value);
  else if (value === undefined) text = "undefined";
  else if (typeof value === "function") text = "a function";
  else if (value instanceof ArrayBuffer) text = `ArrayBuffer(${value.byteLength} bytes)`;
  else if (value instanceof Error) text = `${value.name}: ${value.message}`;
  else {
    try {
      text = JSON.stringify(value);
    } catch {
      text = String(value);
    }
  }
  text = String(text).replace(/\s+/g, " ");
  return text.length > max ? `${text.slice(0, max - 1)}…` : text;
}

// Replaces every occurrence of `secret` in `text`, so a secret that slipped into a reply is never shown.
export function redact(text, secret) {
  if (typeof secret !== "string" || secret.length === 0) return text;
  return text.split(secret).join("[redacted]");
}

// The brand name of the start-up brand object, or `fallback` when it has none.
export function brandName(startupBrand, fallback = "Pinuva") {
  const name = startupBrand?.brand?.name;
  return typeof name === "string" && name.trim() !== "" ? name : fallback;
}

// The logo URL of the start-up brand object when it is a non-empty image data URL, else null.
export function brandLogoUrl(startupBrand) {
  const url = startupBrand?.brand?.logo_data_url;
  return typeof url === "string" && url.startsWith("data:image/") && url.length > "data:image/".length ? url : null;
}

// Elements inside the title strip that keep their own mouse behaviour instead of dragging the window.
export const NO_DRAG_SELECTOR = "button, input, select, textarea, a, [data-no-drag]";

// Whether a mousedown should start a window drag: primary button, and not on a control.
// `event.target` only needs `closest`, so tests can pass a plain object.
export function startsWindowDrag(event) {
  if (event.button !== 0) return false;
  const target = event.target;
  if (!target || typeof target.closest !== "function") return false;
  return target.closest(NO_DRAG_SELECTOR) === null;
}
