// The platforms screen's pure helpers; run with `node --test`.

import assert from "node:assert/strict";
import { test } from "node:test";

import {
  cancelledText,
  capturedView,
  failureText,
  newViewId,
  syncGoesOn,
  syncStateText,
  visibleBounds,
} from "../../web/screens/platforms.js";

test("platform failures are put in words, with a detail when one came", () => {
  assert.match(failureText({ code: "company_unavailable" }), /company/);
  assert.match(failureText({ code: "reopen" }), /Open it again/);
  assert.equal(failureText({ code: "something_new" }), "The platform view failed (something_new).");
  assert.match(failureText({ code: "browser", detail: "x is not available in this build" }), /not available in this build$/);
  assert.equal(failureText("Invalid contract portal URL"), "Invalid contract portal URL");
  assert.equal(failureText(undefined), "The request failed.");
});

test("the view covers only the visible part of its area, in whole pixels, and nothing when hidden", () => {
  const area = { left: 10.5, top: 20, right: 310.5, bottom: 220 };
  const window = { left: 0, top: 0, right: 1024, bottom: 768 };
  const belowHeader = (bottom) => ({ left: 0, top: bottom, right: 1024, bottom: 768 });
  const cases = [
    ["wholly visible, edges moved inward", area, [window], { x: 11, y: 20, width: 299, height: 200 }],
    ["no clip at all", area, [], { x: 11, y: 20, width: 299, height: 200 }],
    ["partly under the header", area, [belowHeader(48.4)], { x: 11, y: 49, width: 299, height: 171 }],
    ["partly below the window", { left: 0, top: 700, right: 500, bottom: 1100 }, [window], { x: 0, y: 700, width: 500, height: 68 }],
    ["wider than a clipping box", { left: -50, top: 100, right: 2000, bottom: 300 }, [window, { left: 16, top: 0, right: 776, bottom: 5000 }], { x: 16, y: 100, width: 760, height: 200 }],
    ["wholly under the header", area, [belowHeader(300)], null],
    ["less than a pixel left", area, [belowHeader(219.5)], null],
  ];
  for (const [name, rect, clips, expected] of cases) assert.deepEqual(visibleBounds(rect, clips), expected, name);
  assert.equal(visibleBounds(area, [window], false), null);
  assert.equal(visibleBounds(null, [window]), null);
});

test("every open gets a view id of its own", () => {
  let n = 0;
  const fake = { randomUUID: () => `id-${++n}` };
  assert.equal(newViewId(fake), "id-1");
  assert.equal(newViewId(fake), "id-2");
  assert.match(newViewId(), /^[0-9a-f-]{36}$/);
});

test("a running synchronisation is asked again while it reads or waits for a sign-in", () => {
  assert.equal(syncGoesOn({ ok: true, sync: "running" }), true);
  assert.equal(syncGoesOn({ ok: true, sync: "login" }), true);
  assert.equal(syncGoesOn({ ok: true, sync: "ready" }), false);
  assert.equal(syncGoesOn({ ok: true, action: "capture" }), false);
  assert.equal(syncGoesOn(null), false);
  assert.match(syncStateText({ ok: true, sync: "running" }), /Synchronising/);
  assert.match(syncStateText({ ok: true, sync: "login" }), /Sign in/);
  assert.equal(syncStateText({ ok: true, sync: "other" }), "Synchronisation: other.");
  assert.equal(syncStateText({ ok: true, captures: [] }), null);
});

test("a failed synchronisation's detail is said in words", () => {
  const cases = [
    ["page/request//", "Reading the platform's page, the request failed."],
    ["works/format-cursor//-1",
      "Reading the list of works or products, the answer was not in the expected form: the next page cannot be found (platform code -1)."],
    ["overview/request/502/", "Reading the overview, the request failed (HTTP status 502)."],
    ["profile/format/200/7", "Reading the account's profile, the answer was not in the expected form (HTTP status 200, platform code 7)."],
    ["identity/format-duplicate//", "Reading the account's identity, the answer was not in the expected form: an entry came twice."],
  ];
  for (const [detail, words] of cases) {
    assert.equal(failureText({ code: "sync_failed", detail }), `The synchronisation could not complete. ${words}`, detail);
  }
  // A detail of another shape is shown as it came.
  for (const detail of ["a/b", "moon/request//", "page/format-other//", "page/request///"]) {
    assert.equal(failureText({ code: "sync_failed", detail }), `The synchronisation could not complete. ${detail}`, detail);
  }
});

test("the platform list offers every platform the synchronisation scripts know, and only those", async () => {
  const { readFileSync } = await import("node:fs");
  const joiner = readFileSync(new URL("../../src/browser/sync/join.py", import.meta.url), "utf8");
  const list = joiner.slice(joiner.indexOf("PLATFORMS = ["), joiner.indexOf("]", joiner.indexOf("PLATFORMS = [")));
  const known = [...list.matchAll(/\("([a-z]+)",/g)].map((match) => match[1]).sort();
  const page = readFileSync(new URL("../../web/index.html", import.meta.url), "utf8");
  const select = page.slice(page.indexOf('<select id="platforms-platform"'), page.indexOf("</select>", page.indexOf('<select id="platforms-platform"')));
  const offered = [...select.matchAll(/<option value="([a-z]+)">[^<]+<\/option>/g)].map((match) => match[1]).sort();
  assert.equal(known.length, 6);
  assert.deepEqual(offered, known);
});

test("the kept captures become the period, the metric lines and the tables", () => {
  const view = capturedView({
    ok: true,
    captures: [
      {
        name: "小店",
        period: "2026-12-06 至 2026-12-12",
        text: "观看数: 28\n点赞数: 3\nnot a metric",
        tables: [{ headers: ["日期", "观看数"], rows: [["2026-12-06", "4"]], covers: [""] }, { headers: "bad" }],
      },
      "bad",
    ],
  });
  assert.deepEqual(view, [
    {
      name: "小店",
      period: "2026-12-06 至 2026-12-12",
      metrics: [
        ["观看数", "28"],
        ["点赞数", "3"],
      ],
      tables: [{ headers: ["日期", "观看数"], rows: [["2026-12-06", "4"]] }],
    },
  ]);
  assert.deepEqual(capturedView({ ok: true }), []);
  assert.equal(capturedView({ captures: [{ reportName: "报表", name: "x" }] })[0].name, "报表");
});

test("a cancelled request is said as what it was: replaced, an address refused, or no view open", () => {
  const cases = [
    ["open", true, "Replaced by a newer request."],
    ["capture", true, "Replaced by a newer request."],
    ["sync", true, "Replaced by a newer request."],
    ["open", false, /address was refused: it is not an https address within the platform's own allowed domains/],
    ["disconnect", false, /address was refused/],
    ["sign_out", false, /address was refused/],
    ["capture", false, "No platform view is open: open one first."],
    ["reload", false, "No platform view is open: open one first."],
    ["sync_periods", false, "No platform view is open: open one first."],
  ];
  for (const [action, replaced, words] of cases) {
    if (words instanceof RegExp) assert.match(cancelledText(action, replaced), words, `${action} ${replaced}`);
    else assert.equal(cancelledText(action, replaced), words, `${action} ${replaced}`);
  }
});

// The screen in jsdom against a stand-in bridge whose `marketing_browser` answers are steered by
// the test: each action answers what `answers[action]` gives (a value, or a function of the request
// answering a value or a promise), `{ok: true}` without one.
async function mountedScreen() {
  const { fakeBridge, loadPage, settle } = await import("./page.js");
  const answers = {};
  const bridge = fakeBridge({
    marketing_browser: ({ request }) => {
      const answer = answers[request.action];
      return typeof answer === "function" ? answer(request) : answer ?? { ok: true };
    },
  });
  loadPage(bridge);
  const { screen } = await import("../../web/screens/platforms.js");
  screen.mount();
  screen.show();
  const byId = (id) => document.getElementById(id);
  const sent = (action) => bridge.calls.filter((call) => call.args.request.action === action).map((call) => call.args.request);
  return { answers, byId, sent, settle, status: () => byId("platforms-status").textContent };
}

const page = await mountedScreen();
const { answers, byId, sent, settle, status } = page;
const { held } = await import("./page.js");
const rejecting = (error) => () => Promise.reject(error);

test("the open platform is the one captured, labelled and signed out, and the list shows it meanwhile", async () => {
  byId("platforms-platform").value = "douyin";
  byId("platforms-identity").value = "ada";
  byId("platforms-form").requestSubmit();
  await settle();
  assert.equal(status(), "Opening the platform: done.");
  assert.deepEqual([byId("platforms-platform").disabled, byId("platforms-identity").disabled], [true, true],
    "the list and the identity are locked while the platform is open");
  // Were the list changed anyway (by a script), the open platform is still the one acted on.
  byId("platforms-platform").value = "taobao";
  byId("platforms-identity").value = "bob";
  answers.capture = { captures: [{ name: "Overview", period: "7 days", text: "Views: 3", tables: [] }] };
  byId("platforms-capture").click();
  await settle();
  assert.equal(status(), "Capturing the page: done.");
  assert.deepEqual([...document.querySelectorAll("#platforms-results h2")].map((h) => h.textContent), ["douyin"]);
  assert.equal(sent("capture").at(-1).identity, "ada");
  byId("platforms-sign-out").click();
  await settle();
  assert.deepEqual([sent("sign_out").at(-1).platform, sent("sign_out").at(-1).identity], ["douyin", "ada"]);
  assert.deepEqual([byId("platforms-platform").disabled, byId("platforms-identity").disabled], [false, false],
    "signed out: the list is free again");
  // Nothing open: clearing a sign-in acts on the list's platform.
  byId("platforms-platform").value = "jd";
  byId("platforms-disconnect").click();
  await settle();
  assert.equal(sent("disconnect").at(-1).platform, "jd");
});

test("an Open pressed while one runs is refused in words, and a failed Open frees the list", async () => {
  const opening = held();
  answers.open = () => opening.promise;
  const before = sent("open").length;
  byId("platforms-platform").value = "xiaohongshu";
  byId("platforms-form").requestSubmit();
  await settle();
  byId("platforms-form").requestSubmit();
  await settle();
  assert.equal(sent("open").length - before, 1, "the second press sends nothing");
  assert.equal(status(), "Opening the platform is still under way: this press was not taken.");
  opening.reject({ code: "company_unavailable" });
  await settle();
  assert.match(status(), /company's platform service is unavailable/);
  assert.equal(byId("platforms-platform").disabled, false, "nothing is open after a failed Open");
  delete answers.open;
});

test("cancelled: an address the platform's domains refuse is said so; a request replaced by a newer one is said so", async () => {
  answers.open = rejecting({ code: "cancelled" });
  byId("platforms-form").requestSubmit();
  await settle();
  assert.match(status(), /sign-in address was refused/);
  assert.equal(byId("platforms-platform").disabled, false);
  delete answers.open;
  // Nothing open: a capture the native side cancels is said as such.
  answers.capture = rejecting({ code: "cancelled" });
  byId("platforms-capture").click();
  await settle();
  assert.equal(status(), "No platform view is open: open one first.");
  // A synchronisation under way is replaced by a newer Open.
  byId("platforms-form").requestSubmit();
  await settle();
  const syncing = held();
  answers.sync = () => syncing.promise;
  byId("platforms-sync").click();
  await settle();
  byId("platforms-form").requestSubmit();
  await settle();
  assert.equal(status(), "Opening the platform: done.");
  syncing.reject({ code: "cancelled" });
  await settle();
  assert.equal(status(), "Replaced by a newer request.");
  delete answers.sync;
  delete answers.capture;
});
