// Runs the joined synchronisation scripts the way the program hands them to the platform view: as
// one expression evaluated in a page (jsdom), with a fake clock, fake timers and fake clients.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { JSDOM, VirtualConsole } = require("jsdom");
const LocationImpl = require("jsdom/lib/jsdom/living/window/Location-impl.js").implementation;
const whatwgURL = require("whatwg-url");

// Navigation is not something jsdom does; record where a script sends the page instead.
LocationImpl.prototype._locationObjectNavigate = function record(url) {
  const window = this._relevantDocument._defaultView;
  window.__navigations.push(whatwgURL.serializeURL(url));
};

const SCRIPTS_DIR = process.env.TAVRELIN_SYNC_SCRIPTS_DIR;
if (!SCRIPTS_DIR) throw new Error("TAVRELIN_SYNC_SCRIPTS_DIR must name the joined scripts");

function scriptText(key) {
  return fs.readFileSync(path.join(SCRIPTS_DIR, key + ".js"), "utf8");
}

// Build-time hosts: read back from the joined script, the way the build inserted them.
function hostsOf(key) {
  const match = /^const HOSTS = (.*);$/m.exec(scriptText(key));
  return JSON.parse(match[1]);
}

// 2026-12-13 23:30 UTC: already 2026-12-14 in Shanghai, so the period ends on 2026-12-13.
const NOW_MS = Date.UTC(2026, 11, 13, 23, 30, 0);

class FakeTimers {
  constructor() {
    this.now = NOW_MS;
    this.queue = [];
    this.nextId = 1;
  }
  setTimeout(callback, delay) {
    const id = this.nextId++;
    this.queue.push({ id, at: this.now + Math.max(0, Number(delay) || 0), callback });
    return id;
  }
  clearTimeout(id) {
    this.queue = this.queue.filter((timer) => timer.id !== id);
  }
  // Moves the clock forward, firing the timers that fall due and letting promises settle between.
  async advance(ms) {
    const end = this.now + ms;
    for (;;) {
      await settle();
      this.queue.sort((a, b) => a.at - b.at);
      const due = this.queue[0];
      if (!due || due.at > end) break;
      this.queue.shift();
      this.now = due.at;
      due.callback();
    }
    this.now = end;
    await settle();
  }
}

// Lets every pending promise chain run (the fake clients answer through promises).
async function settle() {
  for (let i = 0; i < 50; i += 1) await new Promise((resolve) => setImmediate(resolve));
}

function fakeDate(timers, RealDate) {
  return class FakeDate extends RealDate {
    constructor(...args) {
      if (args.length === 0) super(timers.now);
      else super(...args);
    }
    static now() {
      return timers.now;
    }
  };
}

// A page at `url` with `html`, the fake clock and timers installed; `setup(window)` adds the
// platform's client before anything runs.
function makePage(url, html, setup) {
  const virtualConsole = new VirtualConsole();
  const dom = new JSDOM(html || "<!doctype html><html><head><title>数据中心</title></head><body></body></html>", {
    url,
    runScripts: "outside-only",
    virtualConsole,
  });
  const window = dom.window;
  const timers = new FakeTimers();
  window.__navigations = [];
  window.Date = fakeDate(timers, window.Date);
  window.setTimeout = (callback, delay) => timers.setTimeout(callback, delay);
  window.clearTimeout = (id) => timers.clearTimeout(id);
  if (setup) setup(window);
  return {
    window,
    timers,
    navigations: window.__navigations,
    // Evaluates the script as the program does and returns its value through JSON, as the
    // program receives it.
    run(key, days) {
      const text = scriptText(key);
      const expression = days === undefined ? text : "(" + text + ")(" + days + ")";
      return JSON.parse(JSON.stringify(window.eval(expression)));
    },
    slot() {
      return window.__tavrelinAnalyticsSync;
    },
  };
}

// Runs the script, lets the reading go on, and runs it again until it stops answering "running"
// (or `rounds` runs); answers every state seen.
async function runToEnd(page, key, days, rounds = 10) {
  const states = [page.run(key, days)];
  for (let i = 0; i < rounds && states[states.length - 1].status === "running"; i += 1) {
    await page.timers.advance(0);
    states.push(page.run(key, days));
  }
  return states;
}

// Starts the reading with one run and follows the state object it keeps until the reading ends;
// answers that state and whether the slot still holds it.
async function readToEnd(page, key, days) {
  const first = page.run(key, days);
  const state = page.slot();
  if (!state) return { state: first, kept: false };
  for (let i = 0; i < 10 && state.status === "running"; i += 1) await page.timers.advance(0);
  return { state: JSON.parse(JSON.stringify(state)), kept: page.slot() === state };
}

function daysBefore(lastDay, count) {
  const list = [];
  const last = Date.parse(lastDay + "T00:00:00Z");
  for (let i = count - 1; i >= 0; i -= 1) list.push(new Date(last - i * 86400000).toISOString().slice(0, 10));
  return list;
}

// Shanghai midnight of a day, in milliseconds.
function shanghaiMidnight(day) {
  return Date.parse(day + "T00:00:00+08:00");
}

module.exports = { makePage, runToEnd, readToEnd, scriptText, hostsOf, NOW_MS, daysBefore, shanghaiMidnight, settle };
