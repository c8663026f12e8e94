// Shared helpers of the platform synchronisation scripts. The build joins this file with one
// platform's file inside a single function (see join.py), so everything here is local to that
// function: `HOSTS` (the platform hosts, inserted as JSON) is defined by the build before it.

const SLOT = "__tavrelinAnalyticsSync";
const REPLY_LIMIT = 1500000;
const ITEM_LIMIT = 200;
const REQUEST_TIMEOUT_MS = 15000;
const GIVE_UP_MS = 16000;
const DAY_MS = 86400000;
const SHANGHAI_OFFSET_MS = 8 * 3600000;

// An error of the reading: `code` becomes the state's status (when the platform keeps it), the
// fields (`formatReason`, `httpStatus`, `responseCode`) are copied onto the state.
class SyncError extends Error {
  constructor(code, fields) {
    super(code);
    this.code = code;
    this.fields = fields || {};
  }
}

function fail(code, fields) {
  throw new SyncError(code, fields);
}

function failFormat(reason) {
  throw new SyncError("sync_format", reason ? { formatReason: reason } : {});
}

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// Number text: a finite number, or a text of an optional minus sign, digits and an optional
// fraction; anything else is empty text.
function numberText(value) {
  if (typeof value === "number") return Number.isFinite(value) ? String(value) : "";
  if (typeof value === "string" && /^-?\d+(\.\d+)?$/.test(value) && Number.isFinite(Number(value))) {
    return value;
  }
  return "";
}

function percentText(text) {
  return text === "" ? "" : (Number(text) * 100).toFixed(2) + "%";
}

function secondsText(text) {
  return text === "" ? "" : text + "秒";
}

// Two decimals without trailing zeros of a computed value.
function decimalText(value) {
  return String(Math.round(value * 100) / 100);
}

function shanghaiDayOfMs(ms) {
  const date = new Date(ms + SHANGHAI_OFFSET_MS);
  if (!Number.isFinite(date.getTime())) return "";
  return date.toISOString().slice(0, 10);
}

function validCalendarDay(year, month, day) {
  const date = new Date(Date.UTC(Number(year), Number(month) - 1, Number(day)));
  return (
    date.getUTCFullYear() === Number(year) &&
    date.getUTCMonth() === Number(month) - 1 &&
    date.getUTCDate() === Number(day)
  );
}

// The Shanghai day (YYYY-MM-DD) of a timestamp (below 10^11 seconds, otherwise milliseconds) or of
// a date text; `compact` also reads eight-digit texts YYYYMMDD. Unreadable: empty text.
function dayOf(value, compact) {
  if (typeof value === "string") {
    let match = /^(\d{4})-(\d{2})-(\d{2})(?:[ T]\d{2}:\d{2}(?::\d{2})?)?$/.exec(value);
    if (match) return validCalendarDay(match[1], match[2], match[3]) ? match.slice(1, 4).join("-") : "";
    if (compact) {
      match = /^(\d{4})(\d{2})(\d{2})$/.exec(value);
      if (match) return validCalendarDay(match[1], match[2], match[3]) ? match.slice(1, 4).join("-") : "";
    }
    if (!/^\d+(\.\d+)?$/.test(value)) return "";
    value = Number(value);
  }
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0) return "";
  return shanghaiDayOfMs(value < 1e11 ? value * 1000 : value);
}

// The period of `days` days: from today (00:00 in Shanghai) minus `days` days to yesterday.
function periodOf(days) {
  const now = Date.now();
  const todayMs = Math.floor((now + SHANGHAI_OFFSET_MS) / DAY_MS) * DAY_MS - SHANGHAI_OFFSET_MS;
  const firstMs = todayMs - days * DAY_MS;
  const list = [];
  for (let i = 0; i < days; i += 1) list.push(shanghaiDayOfMs(firstMs + i * DAY_MS));
  const first = list[0];
  const last = list[list.length - 1];
  return { days, list, first, last, firstMs, todayMs, text: first + " 至 " + last };
}

function inPeriod(period, day) {
  return day !== "" && day >= period.first && day <= period.last;
}

function cut(text, length) {
  return text.length > length ? text.slice(0, length) : text;
}

function cover(address) {
  if (typeof address !== "string" || address.length > 2048) return "";
  try {
    const url = new URL(address);
    if (url.protocol !== "https:" || url.username !== "" || url.password !== "") return "";
  } catch (_) {
    return "";
  }
  return address;
}

// A name: non-blank text of at most 100 characters, trimmed; else empty text.
function nameOf(value) {
  if (typeof value !== "string") return "";
  const trimmed = value.trim();
  return trimmed === "" || trimmed.length > 100 ? "" : trimmed;
}

function table(headers, rows, covers) {
  const result = { headers, rows };
  if (covers && covers.some((address) => address !== "")) result.covers = covers;
  return result;
}

// The daily table of a label from a map of day to value text, one row per day of the period
// with a value; null when no day has one.
function dailyTable(label, values, period) {
  const rows = [];
  for (const day of period.list) {
    if (values.has(day) && values.get(day) !== "") rows.push([day, values.get(day)]);
  }
  return rows.length === 0 ? null : table(["日期", label], rows);
}

function pageText() {
  const body = document.body;
  if (!body) return "";
  const text = typeof body.innerText === "string" ? body.innerText : body.textContent;
  return text || "";
}

function replyTooLong(reply) {
  let text;
  try {
    text = JSON.stringify(reply);
  } catch (_) {
    return false;
  }
  return typeof text === "string" && text.length > REPLY_LIMIT;
}

// Runs `call` (a promise) and gives up after 16 seconds with "sync_failed".
function withGiveUp(call) {
  let timer;
  const giveUp = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new SyncError("sync_failed")), GIVE_UP_MS);
  });
  return Promise.race([Promise.resolve(call), giveUp]).finally(() => clearTimeout(timer));
}

function randomId() {
  if (window.crypto && typeof window.crypto.randomUUID === "function") return window.crypto.randomUUID();
  return String(Math.random()).slice(2) + String(Date.now());
}

function deleteSlot(state) {
  if (state === undefined || window[SLOT] === state) delete window[SLOT];
}

// The common frame. `frame` holds the platform's steps:
//   check()     page checks and navigation before the slot: an answer, or null to go on;
//   afterSlot() (optional) checks after the slot: an answer, or null;
//   client()    the page's request client, or null when it is not there yet (a SyncError is
//               answered with phase "page");
//   read(client, state) the asynchronous reading; resolves to
//               { accountId, name, url, lines, tables };
//   keeps       the error codes the platform keeps besides "sync_failed".
function runFrame(frame) {
  const early = frame.check();
  if (early) return early;
  const held = window[SLOT];
  if (isObject(held)) return held;
  if (frame.afterSlot) {
    const answer = frame.afterSlot();
    if (answer) return answer;
  }
  let client;
  try {
    client = frame.client();
  } catch (error) {
    return { status: error instanceof SyncError ? error.code : "sync_format", phase: "page" };
  }
  if (!client) return { status: "running", phase: "page" };
  const state = { status: "running", phase: "profile" };
  window[SLOT] = state;
  Promise.resolve()
    .then(() => frame.read(client, state))
    .then(
      (result) => {
        if (result.accountId !== undefined) state.accountId = result.accountId;
        state.name = result.name;
        state.period = result.period;
        state.snapshot = {
          url: result.url,
          title: cut(String(document.title || ""), 200),
          text: result.lines.join("\n"),
          tables: result.tables,
          synchronized: true,
        };
        state.status = "complete";
      },
      (error) => {
        const code = error instanceof SyncError ? error.code : "";
        const kept = ["login", "sync_format", "sync_limit"].concat(frame.keeps || []);
        state.status = kept.includes(code) ? code : "sync_failed";
        if (error instanceof SyncError) Object.assign(state, error.fields);
        if (state.status === "login") deleteSlot(state);
      },
    );
  return state;
}

// The closing step of a reading of the signed-in account: its profile is read again (phase
// "identity"), and another account there means the user switched while it ran ("login"). Answers
// `result` with the account's id and name.
async function sameAccountResult(state, profile, readProfile, result) {
  state.phase = "identity";
  const again = await readProfile();
  if (again.accountId !== profile.accountId) fail("login");
  return Object.assign({ accountId: profile.accountId, name: profile.name }, result);
}

// Metric lines and daily tables, kept in the order they were added; the first value of a label wins.
class Metrics {
  constructor() {
    this.lines = [];
    this.labels = new Set();
    this.tables = [];
    this.dailyLabels = new Set();
  }
  line(label, text) {
    if (text === "" || this.labels.has(label)) return;
    this.labels.add(label);
    this.lines.push(label + ": " + text);
  }
  has(label) {
    return this.labels.has(label);
  }
  daily(label, values, period) {
    if (this.dailyLabels.has(label)) return;
    const made = dailyTable(label, values, period);
    if (!made) return;
    this.dailyLabels.add(label);
    this.tables.push(made);
  }
  hasDaily(label) {
    return this.dailyLabels.has(label);
  }
}
