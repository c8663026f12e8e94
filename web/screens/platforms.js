// The platforms screen: signs in to an outside platform in a platform view laid over this page
// (placed on the visible part of the screen's view area, below the page's header, and following
// every move, scroll and resize of it), reloads it, closes it, clears its
// sign-in, captures its page or synchronises the platform's data (showing, per platform, the
// synchronised period, metrics and works or products as tables). The platform's pages never reach
// the commands: only this page invokes them. Texts from outside only ever reach the page through
// textContent.
//
// The pure helpers are exported for `node --test`; the screen itself runs only when mounted.

import { available, invoke } from "../lib/bridge.js";
import { busyGuard, performer, statusLine } from "../lib/busy.js";
import { byId, element } from "../lib/dom.js";

const CODE_TEXTS = {
  access: "This platform is not available to this account.",
  company_unavailable: "Your company's platform service is unavailable right now.",
  reopen: "The platform view is gone. Open it again.",
  no_metrics: "The platform has no data to read yet.",
  unsupported: "This platform does not support that.",
  bounds: "The view area cannot be used for the platform view.",
  browser: "The platform view could not do that.",
  sync_failed: "The synchronisation could not complete.",
  sync_limit: "The platform has more data than one synchronisation may read.",
  sync_access: "This account may not read the platform's data.",
  sync_store_unavailable: "The service cannot keep the synchronised data right now.",
};

const SYNC_TEXTS = {
  running: "Synchronising: the platform's data is being read…",
  login: "Sign in to the platform in the view; the synchronisation goes on afterwards.",
  ready: "The platform's page is ready: open its report and capture it.",
};

// The words for a running synchronisation's state ({ok, sync}); null when the answer has none.
export function syncStateText(answer) {
  if (!answer || typeof answer !== "object" || typeof answer.sync !== "string") return null;
  return SYNC_TEXTS[answer.sync] ?? `Synchronisation: ${answer.sync}.`;
}

// Whether the synchronisation is to be asked again: it is still reading, or waits for a sign-in.
export function syncGoesOn(answer) {
  return Boolean(answer && typeof answer === "object" && (answer.sync === "running" || answer.sync === "login"));
}

const asText = (value) => (typeof value === "string" ? value : value === null || value === undefined ? "" : String(value));

// What the service kept of a capture or synchronisation ({captures: [{name, period, text, tables}]}),
// as the screen shows it: per capture its period, its metric lines and its tables. Anything of
// another shape is left out.
export function capturedView(reply) {
  const captures = reply && typeof reply === "object" && Array.isArray(reply.captures) ? reply.captures : [];
  return captures
    .filter((capture) => capture && typeof capture === "object")
    .map((capture) => ({
      name: asText(capture.reportName ?? capture.name),
      period: asText(capture.period),
      metrics: asText(capture.text)
        .split("\n")
        .map((line) => line.trim())
        .filter((line) => /^[^:]+: /.test(line))
        .map((line) => {
          const at = line.indexOf(": ");
          return [line.slice(0, at), line.slice(at + 2)];
        }),
      tables: (Array.isArray(capture.tables) ? capture.tables : [])
        .filter((table) => table && Array.isArray(table.headers) && Array.isArray(table.rows))
        .map((table) => ({
          headers: table.headers.map(asText),
          rows: table.rows.filter(Array.isArray).map((row) => row.map(asText)),
        })),
    }));
}

const SYNC_PHASES = {
  page: "the platform's page",
  profile: "the account's profile",
  overview: "the overview",
  works: "the list of works or products",
  identity: "the account's identity",
};

const FORMAT_REASONS = {
  id: "an identifier is missing",
  list: "a list is missing",
  item: "an entry cannot be read",
  date: "a date cannot be read",
  title: "a title is missing",
  period: "the period does not match the one asked for",
  cursor: "the next page cannot be found",
  duplicate: "an entry came twice",
};

// The words for a failed synchronisation's detail, "{phase}/{kind}/{http status}/{platform code}"
// ("works/format-cursor//-1"); null for a detail of another shape.
export function syncDetailText(detail) {
  const parts = String(detail).split("/");
  if (parts.length !== 4) return null;
  const [phase, kind, http, code] = parts;
  const what = SYNC_PHASES[phase];
  if (!what) return null;
  let failure;
  if (kind === "request") failure = "the request failed";
  else if (kind === "format") failure = "the answer was not in the expected form";
  else if (kind.startsWith("format-") && FORMAT_REASONS[kind.slice(7)]) failure = `the answer was not in the expected form: ${FORMAT_REASONS[kind.slice(7)]}`;
  else return null;
  const numbers = [http !== "" ? `HTTP status ${http}` : null, code !== "" ? `platform code ${code}` : null].filter(Boolean);
  return `Reading ${what}, ${failure}${numbers.length > 0 ? ` (${numbers.join(", ")})` : ""}.`;
}

const NOT_OPEN = "No platform view is open: open one first.";

// The actions that replace the displayed view's owner (open, disconnect, sign_out) or close it.
const REPLACING = new Set(["open", "disconnect", "sign_out", "close"]);
// The actions that ask the local service for the platform's connection and check its address.
const CONNECTING = new Set(["open", "disconnect", "sign_out"]);

// The words for a `cancelled` answer to `action`. The native side answers it when a newer request
// replaced or closed the view before the action was done, and, for the actions that connect, also
// when the platform's address is not https or its own allowed domains refuse it; `replaced` says
// whether this page sent such a newer request meanwhile (no other page can).
export function cancelledText(action, replaced) {
  if (replaced) return "Replaced by a newer request.";
  if (CONNECTING.has(action))
    return "The platform's sign-in address was refused: it is not an https address within the platform's own allowed domains.";
  return NOT_OPEN;
}

// The words for a failure of `marketing_browser` ({code, detail?}) or of any other command (a text).
export function failureText(error) {
  if (error && typeof error === "object" && typeof error.code === "string") {
    const words = CODE_TEXTS[error.code] ?? `The platform view failed (${error.code}).`;
    if (typeof error.detail !== "string" || error.detail === "") return words;
    const detail = error.code === "sync_failed" ? syncDetailText(error.detail) ?? error.detail : error.detail;
    return `${words} ${detail}`;
  }
  return typeof error === "string" ? error : "The request failed.";
}

// Where the platform view goes: the part of the area's rectangle ({left, top, right, bottom}, in
// the page's coordinates) that lies inside every clip rectangle, its edges moved inward to whole
// pixels (the native side rounds, and a rounded edge must not reach over the header); null when
// the area is not shown or less than 1 x 1 of it is visible (the view is then hidden).
export function visibleBounds(rect, clips = [], shown = true) {
  if (!shown || !rect) return null;
  let { left, top, right, bottom } = rect;
  for (const clip of clips) {
    left = Math.max(left, clip.left);
    top = Math.max(top, clip.top);
    right = Math.min(right, clip.right);
    bottom = Math.min(bottom, clip.bottom);
  }
  [left, top, right, bottom] = [Math.ceil(left), Math.ceil(top), Math.floor(right), Math.floor(bottom)];
  if (!(right - left >= 1 && bottom - top >= 1)) return null;
  return { x: left, y: top, width: right - left, height: bottom - top };
}

// A new view id; each open of the view gets its own.
export function newViewId(random = globalThis.crypto) {
  return random.randomUUID();
}

let area;
let results;
// The last synchronised data of each platform, shown together.
const synchronised = new Map();
let platformField;
let identityField;
let buttons = [];
let syncButtons = [];
let viewId = null;
// The platform and identity the view was opened for, from the press of Open until it is closed,
// cleared or signed out, or the opening failed; null while none is open. Every action acts on it
// and labels its results with it, and the list and the identity show it meanwhile.
let opened = null;
// Counts the requests sent that replace or close the displayed view: a `cancelled` answer to an
// action sent before the last of them says that it was replaced.
let replacements = 0;
// What the action under way is called, for a press refused meanwhile.
let running = "";
let shown = false;
let observer = null;
// The placement last asked of the native side (its bounds as JSON), and whether one is on its way.
let placed = null;
let placing = false;

// One action on the view at a time: every button waits for it. A synchronisation asks the view
// again until it ends; meanwhile only the synchronisations wait (closing the view ends it).
// An Open pressed from the identity field leaves the focus on Open, as the field is locked then.
const acting = busyGuard(() => buttons, holdSync, () => byId("platforms-open"));
const syncing = busyGuard(() => syncButtons, holdSync);
const say = statusLine(() => byId("platforms-status"));
const perform = performer(acting, say, failureText);
const performSync = performer(syncing, say, failureText);

function holdSync() {
  if (acting.running || syncing.running) for (const button of syncButtons) button.disabled = true;
}

function request(action, extra = {}) {
  return { action, view_id: viewId, identity: opened?.identity ?? identityField.value, ...extra };
}

// The list and the identity cannot change while a platform is open: they show its owner.
function showOwner() {
  if (opened) {
    platformField.value = opened.platform;
    identityField.value = opened.identity;
  }
  platformField.disabled = identityField.disabled = opened !== null;
}

// The platform an action acts on: the open one, else the list's.
const platformNow = () => opened?.platform ?? platformField.value.trim();

// What may be covered: the window's viewport below the page's header, and the inside of every
// ancestor of the area that clips its content.
function clipRects() {
  const page = document.documentElement;
  const header = byId("titlebar").getBoundingClientRect();
  const clips = [{ left: 0, top: Math.max(0, header.bottom), right: page.clientWidth, bottom: page.clientHeight }];
  for (let node = area.parentElement; node && node !== document.body; node = node.parentElement) {
    const style = getComputedStyle(node);
    if (style.overflowX !== "visible" || style.overflowY !== "visible") clips.push(node.getBoundingClientRect());
  }
  return clips;
}

function currentBounds() {
  return visibleBounds(area.getBoundingClientRect(), clipRects(), shown);
}

// Places the view on the area again whenever its visible part changed. One placement is on its
// way at a time, and the latest bounds follow it, so placements never arrive out of order; a
// layout never waits behind a running action.
function relayout() {
  if (viewId === null || !available() || placing) return;
  const bounds = currentBounds();
  const key = JSON.stringify(bounds);
  if (key === placed) return;
  placed = key;
  placing = true;
  invoke("marketing_browser", { request: request("layout", { bounds }) })
    .catch(() => {})
    .finally(() => {
      placing = false;
      relayout();
    });
}

// Sends `action`; a `cancelled` answer is rejected in words, as what it means here.
async function send(action, extra = {}) {
  if (REPLACING.has(action)) replacements += 1;
  const sent = replacements;
  try {
    return await invoke("marketing_browser", { request: request(action, extra) });
  } catch (error) {
    if (error && typeof error === "object" && error.code === "cancelled") throw cancelledText(action, replacements !== sent);
    throw error;
  }
}

// One action on the view; answers its result, or undefined when it failed or did not run. A press
// while another action runs is refused, and the status line says so.
// `extra` is called once the status line says what runs, so bounds it reads are those of then.
function act(action, label, extra = () => ({})) {
  if (acting.running && running !== "") {
    say(`${running} is still under way: this press was not taken.`);
    return Promise.resolve(undefined);
  }
  return perform(async () => {
    running = label;
    if (action === "open" || viewId === null) viewId = newViewId();
    say(`${label}…`);
    const result = await send(action, extra()).finally(() => {
      // A new view was placed on the bounds of its request: it is placed again on those of now.
      if (action === "open") {
        placed = null;
        relayout();
      }
    });
    say(`${label}: done.`, "done");
    return result;
  });
}

// Ends the view as far as this page is concerned: nothing is open, the list is free again.
function forgetView() {
  viewId = null;
  opened = null;
  showOwner();
}

function tableElement(headers, rows) {
  const table = element("table", "platforms-table");
  const head = table.createTHead().insertRow();
  for (const header of headers) {
    const cell = element("th", "", header);
    cell.scope = "col";
    head.appendChild(cell);
  }
  const body = table.createTBody();
  for (const row of rows) {
    const line = body.insertRow();
    for (const value of row) line.insertCell().textContent = value;
  }
  return table;
}

// Shows the synchronised period, metrics and works or products of every platform synchronised so far.
function showResults() {
  results.replaceChildren();
  for (const [platform, captures] of synchronised) {
    const section = element("section", "platforms-result");
    section.appendChild(element("h2", "", platform));
    for (const capture of captures) {
      const period = [capture.name, capture.period].filter((text) => text !== "").join(" · ") || "No period";
      section.appendChild(element("p", "platforms-result__period", period));
      if (capture.metrics.length > 0) section.appendChild(tableElement(["Metric", "Value"], capture.metrics));
      for (const table of capture.tables) section.appendChild(tableElement(table.headers, table.rows));
    }
    results.appendChild(section);
  }
}

function keep(platform, reply) {
  const captures = capturedView(reply);
  if (captures.length === 0) return;
  synchronised.set(platform || "platform", captures);
  showResults();
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Asks for the synchronisation again while it reads or waits for a sign-in; then shows what the
// service kept, or why it stopped.
function synchronise(action) {
  if (viewId === null) {
    say(NOT_OPEN, "error");
    return undefined;
  }
  return performSync(() => synchroniseNow(action));
}

async function synchroniseNow(action) {
  const platform = platformNow();
  const started = viewId;
  for (;;) {
    const answer = await send(action);
    const state = syncStateText(answer);
    if (!syncGoesOn(answer)) {
      if (state) say(state, "done");
      else {
        keep(platform, answer);
        say("Synchronised.", "done");
      }
      return;
    }
    say(state, "info");
    await pause(1500);
    if (viewId !== started) return;
  }
}

function mount() {
  area = byId("platforms-view");
  results = byId("platforms-results");
  platformField = byId("platforms-platform");
  identityField = byId("platforms-identity");
  buttons = [
    "platforms-open",
    "platforms-reload",
    "platforms-sync",
    "platforms-sync-periods",
    "platforms-capture",
    "platforms-close",
    "platforms-disconnect",
    "platforms-sign-out",
  ].map(byId);
  syncButtons = [byId("platforms-sync"), byId("platforms-sync-periods")];
  byId("platforms-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const owner = { platform: platformField.value.trim(), identity: identityField.value };
    const result = await act("open", "Opening the platform", () => {
      opened = owner;
      showOwner();
      return { platform: owner.platform, bounds: currentBounds() };
    });
    if (result === undefined && opened === owner) forgetView();
  });
  byId("platforms-reload").addEventListener("click", () => act("reload", "Reloading"));
  byId("platforms-sync").addEventListener("click", () => synchronise("sync"));
  byId("platforms-sync-periods").addEventListener("click", () => synchronise("sync_periods"));
  byId("platforms-capture").addEventListener("click", async () => {
    const platform = platformNow();
    const reply = await act("capture", "Capturing the page");
    if (reply !== undefined) keep(platform, reply);
  });
  // Each of these three ends the view: the page forgets it whatever the answer (the native side
  // has forgotten its owner by then, or it answers that it was gone).
  const ending = (action, label, extra) => async () => {
    if (acting.running) return act(action, label);
    await act(action, label, extra);
    forgetView();
  };
  byId("platforms-close").addEventListener("click", ending("close", "Closing"));
  byId("platforms-disconnect").addEventListener("click", ending("disconnect", "Clearing the sign-in", () => ({ platform: platformNow() })));
  byId("platforms-sign-out").addEventListener("click", ending("sign_out", "Signing out", () => ({ platform: platformNow() })));
  // The area moves when anything before it changes size (the status line getting its text, the
  // header wrapping) and when the page scrolls; its visible part changes with the window's size.
  if (typeof ResizeObserver === "function") {
    observer = new ResizeObserver(() => relayout());
    for (const node of [area, byId("platforms-status"), byId("platforms-form"), byId("titlebar"), document.body])
      observer.observe(node);
  }
  window.addEventListener("resize", relayout);
  // Scrolling moves the area (in any scrolling box of the page, hence the capture).
  window.addEventListener("scroll", relayout, true);
  if (!available()) {
    say("The native bridge is not available.", "error");
    acting.hold();
  }
}

export const screen = {
  name: "platforms",
  mount,
  show() {
    shown = true;
    relayout();
  },
  hide() {
    // Another screen is shown: the platform view hides until this one comes back.
    shown = false;
    relayout();
  },
};
