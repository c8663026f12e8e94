"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { makePage, runToEnd, hostsOf, daysBefore, shanghaiMidnight } = require("./harness.js");

const ORIGIN = "https://" + hostsOf("xiaohongshu").creator;
const PAGE_URL = ORIGIN + "/statistics/account/v2";
const DASHBOARD = '<body><a href="/statistics/account/v2">账号概览</a></body>';
const LAST_DAY = "2026-12-13";

const ok = (data) => ({ success: true, code: 0, data });

function personal(account = "red-1") {
  return ok({ red_num: account, nickname: "小红", fans_count: 500, favedCount: "1200" });
}

function base(days, extra = {}) {
  const period = daysBefore(LAST_DAY, days);
  const figures = Object.assign(
    {
      beginTime: shanghaiMidnight(period[0]),
      endTime: period[period.length - 1],
      viewCount: 70,
      view_list: period.map((date, i) => ({ date, count: 10 + i })),
      likeCount: "7",
      coverClickRate: "5.5",
      coverClickRateList: [{ date: shanghaiMidnight(LAST_DAY), count: "5.5" }],
      avgViewTime: 12,
      publishNoteNum: 1,
    },
    extra,
  );
  return ok(days === 30 ? { thirty: figures, seven: {} } : { seven: figures, result: { success: true, code: 0 } });
}

function note(title, day, extra = {}) {
  return Object.assign(
    {
      title,
      post_time: shanghaiMidnight(day) + 1000,
      imp_count: 100,
      readCount: 50,
      coverClickRate: 0.125,
      likeCount: 5,
      viewTimeAvg: 9,
      cover_url: "https://x.example/" + title + ".png",
    },
    extra,
  );
}

function routes(days, overrides) {
  return Object.assign(
    {
      "/api/galaxy/creator/home/personal_info": () => personal(),
      "/api/galaxy/v2/creator/datacenter/account/base": () => base(days),
      "/api/galaxy/creator/datacenter/note/analyze/list": (params) =>
        ok({ note_infos: params.page_num === 1 ? [note("第一篇", "2026-12-07")] : [], total: 1 }),
    },
    overrides,
  );
}

function page(overrides = {}, days = 7, url = PAGE_URL, html = DASHBOARD, chunks = true) {
  const log = [];
  const table = routes(days, overrides);
  const made = makePage(url, html, (window) => {
    const client = {
      get: (path, options) => {
        log.push({ path, options: JSON.parse(JSON.stringify(options)) });
        const route = table[path];
        return route ? route(options.params) : Promise.reject({ response: { status: 404, data: {} } });
      },
    };
    if (!chunks) return;
    const list = [];
    list.push = function push(entry) {
      Array.prototype.push.call(this, entry);
      entry[2]((id) => (id === 11237 ? { LV: client } : undefined));
      return this.length;
    };
    window.webpackChunkugc = list;
  });
  made.log = log;
  return made;
}

test("first run answers running/profile and later runs complete (7 days)", async () => {
  const p = page();
  const states = await runToEnd(p, "xiaohongshu", 7);
  assert.deepEqual(states[0], { status: "running", phase: "profile" });
  const done = states[states.length - 1];
  assert.equal(done.status, "complete");
  assert.equal(done.accountId, "red-1");
  assert.equal(done.name, "小红");
  assert.equal(done.period, "2026-12-07 至 2026-12-13");
  assert.equal(done.snapshot.url, PAGE_URL);
  assert.equal(
    done.snapshot.text,
    ["观看数: 70", "点赞数: 7", "发布数: 1", "封面点击率: 5.5%", "平均观看时长: 12秒", "粉丝总数: 500", "获赞与收藏: 1200"].join("\n"),
  );
  const [views, rate, notes] = done.snapshot.tables;
  assert.deepEqual(views.headers, ["日期", "观看数"]);
  assert.equal(views.rows.length, 7);
  assert.deepEqual(views.rows[0], ["2026-12-07", "10"]);
  assert.deepEqual(rate.rows, [[LAST_DAY, "5.5%"]]);
  assert.deepEqual(notes.headers, ["作品名称", "发布时间", "曝光", "观看", "封面点击率", "点赞", "评论", "收藏", "涨粉", "分享", "人均观看时长", "弹幕"]);
  assert.deepEqual(notes.rows, [["第一篇", "2026-12-07", "100", "50", "12.50%", "5", "", "", "", "", "9秒", ""]]);
  assert.deepEqual(notes.covers, ["https://x.example/第一篇.png"]);
  assert.equal(p.window.webpackChunkugc.length, 0);

  const list = p.log.find((r) => r.path === "/api/galaxy/creator/datacenter/note/analyze/list");
  assert.deepEqual(list.options, {
    params: {
      page_num: 1,
      page_size: 10,
      type: 0,
      post_begin_time: shanghaiMidnight("2026-12-07"),
      post_end_time: shanghaiMidnight("2026-12-14") - 1000,
    },
    transform: false,
    extractData: false,
    timeout: 15000,
  });
});

test("30 days reads the thirty-day figures", async () => {
  const done = (await runToEnd(page({}, 30), "xiaohongshu", 30)).pop();
  assert.equal(done.status, "complete");
  assert.equal(done.period, "2026-11-14 至 2026-12-13");
  assert.equal(done.snapshot.tables[0].rows.length, 30);
});

test("no notes published and a reply holding only its result", async () => {
  const p = page({
    "/api/galaxy/v2/creator/datacenter/account/base": () => base(7, { publishNoteNum: 0 }),
    "/api/galaxy/creator/datacenter/note/analyze/list": () => ok({ result: { success: true, code: 0 } }),
  });
  const done = (await runToEnd(p, "xiaohongshu", 7)).pop();
  assert.equal(done.status, "complete");
  assert.equal(done.snapshot.tables.length, 2);
});

function manyNotes(total, perPage = 10) {
  return (params) => {
    const list = [];
    for (let i = (params.page_num - 1) * perPage; i < Math.min(params.page_num * perPage, total); i += 1) {
      list.push(note("n" + i, LAST_DAY));
    }
    return ok({ noteInfos: list, total });
  };
}

const NOTES = "/api/galaxy/creator/datacenter/note/analyze/list";
const BASE = "/api/galaxy/v2/creator/datacenter/account/base";
const PERSONAL = "/api/galaxy/creator/home/personal_info";

const cases = [
  ["seven-day figures spanning six days", { [BASE]: () => base(7, { beginTime: "2026-12-08" }) }, { status: "sync_format", phase: "overview" }],
  ["no daily views", { [BASE]: () => base(7, { view_list: [] }) }, { status: "sync_format", phase: "overview" }],
  ["a list of 32 points", { [BASE]: () => base(7, { likeList: new Array(32).fill({ date: LAST_DAY, count: 1 }) }) }, { status: "sync_format", phase: "overview" }],
  ["no name", { [PERSONAL]: () => ok({ redNum: "r", nickname: " " }) }, { status: "sync_format", phase: "overview" }],
  ["no account", { [PERSONAL]: () => ok({ nickname: "x" }) }, { status: "sync_format", phase: "profile" }],
  ["reply not an object", { [PERSONAL]: () => "nope" }, { status: "sync_format", phase: "profile" }],
  ["success false", { [PERSONAL]: () => ({ success: false, code: -100 }) }, { status: "sync_failed", phase: "profile", responseCode: -100 }],
  ["data not an object", { [PERSONAL]: () => ({ success: true, code: 0, data: null }) }, { status: "sync_format", phase: "profile" }],
  ["result without a boolean", { [BASE]: () => ok({ result: { success: "yes", code: 0 } }) }, { status: "sync_format", phase: "overview" }],
  ["result failing", { [BASE]: () => ok({ result: { success: false, code: 906 } }) }, { status: "sync_failed", phase: "overview", responseCode: 906 }],
  ["a thrown error with a response", { [BASE]: () => Promise.reject({ response: { status: 461, data: { code: -1 } } }) }, { status: "sync_failed", phase: "overview", httpStatus: 461, responseCode: -1 }],
  ["a thrown error with an odd status", { [BASE]: () => Promise.reject({ response: { status: 700 } }) }, { status: "sync_failed", phase: "overview", httpStatus: undefined }],
  ["a 1,500,001-character reply", { [PERSONAL]: () => ok({ pad: "x".repeat(1500001 - JSON.stringify(ok({ pad: "" })).length) }) }, { status: "sync_limit", phase: "profile" }],
  ["total missing", { [NOTES]: () => ok({ noteInfos: [] }) }, { status: "sync_format", phase: "works" }],
  ["201 notes", { [NOTES]: () => ok({ noteInfos: [], total: 201 }) }, { status: "sync_limit", phase: "works" }],
  ["a page of 11", { [NOTES]: () => ok({ noteInfos: new Array(11).fill(note("a", LAST_DAY)), total: 20 }) }, { status: "sync_format", phase: "works" }],
  ["past the total", { [NOTES]: () => ok({ noteInfos: [note("a", LAST_DAY), note("b", LAST_DAY)], total: 1 }) }, { status: "sync_format", phase: "works" }],
  ["an empty page before the total", { [NOTES]: () => ok({ noteInfos: [], total: 2 }) }, { status: "sync_format", phase: "works" }],
  ["20 pages before the total", { [NOTES]: manyNotes(200, 9) }, { status: "sync_format", phase: "works" }],
  ["title missing", { [NOTES]: () => ok({ noteInfos: [note(null, LAST_DAY)], total: 1 }) }, { status: "sync_format", phase: "works", formatReason: "title" }],
  ["note from today", { [NOTES]: () => ok({ noteInfos: [note("a", "2026-12-14")], total: 1 }) }, { status: "sync_format", phase: "works", formatReason: "period" }],
];

for (const [name, overrides, expected] of cases) {
  test(name, async () => {
    const done = (await runToEnd(page(overrides), "xiaohongshu", 7)).pop();
    for (const [key, value] of Object.entries(expected)) assert.equal(done[key], value, key);
  });
}

test("200 notes over 20 pages complete", async () => {
  const done = (await runToEnd(page({ [NOTES]: manyNotes(200) }), "xiaohongshu", 7)).pop();
  assert.equal(done.status, "complete");
  assert.equal(done.snapshot.tables[2].rows.length, 200);
});

test("another account on the identity check is login", async () => {
  let calls = 0;
  const p = page({ [PERSONAL]: () => personal(++calls === 1 ? "a" : "b") });
  p.run("xiaohongshu", 7);
  await p.timers.advance(0);
  assert.equal(p.slot(), undefined);
});

test("a client that never answers gives up at 16 s", async () => {
  const p = page({ [PERSONAL]: () => new Promise(() => {}) });
  p.run("xiaohongshu", 7);
  await p.timers.advance(15999);
  assert.equal(p.run("xiaohongshu", 7).status, "running");
  await p.timers.advance(1);
  assert.deepEqual(p.run("xiaohongshu", 7), { status: "sync_failed", phase: "profile" });
});

const pageCases = [
  ["another origin", "https://elsewhere.invalid/statistics/account/v2", DASHBOARD, { status: "unsupported" }],
  ["the sign-in path", ORIGIN + "/login", DASHBOARD, { status: "login" }],
  ["below the sign-in path", ORIGIN + "/login/phone", DASHBOARD, { status: "login" }],
  ["app scan text", PAGE_URL, "<body>账号概览 APP 扫一扫登录</body>", { status: "login" }],
  ["app scan code text", PAGE_URL, "<body>APP扫码登录</body>", { status: "login" }],
  ["sms sign-in without a dashboard", PAGE_URL, "<body>短信登录</body>", { status: "login" }],
  ["sms words on the dashboard", PAGE_URL, "<body>数据看板 短信登录</body>", { status: "running", phase: "profile" }],
];

for (const [name, url, html, expected] of pageCases) {
  test("page check: " + name, () => {
    const p = page({}, 7, url, html);
    if (expected.status === "login") p.window.__tavrelinAnalyticsSync = { status: "running", phase: "works" };
    assert.deepEqual(p.run("xiaohongshu", 7), expected);
    if (expected.status === "login") assert.equal(p.slot(), undefined);
  });
}

test("page check: no chunk list or no client is running/page", () => {
  assert.deepEqual(page({}, 7, PAGE_URL, DASHBOARD, false).run("xiaohongshu", 7), { status: "running", phase: "page" });
  const noClient = makePage(PAGE_URL, DASHBOARD, (window) => {
    window.webpackChunkugc = [];
  });
  assert.deepEqual(noClient.run("xiaohongshu", 7), { status: "running", phase: "page" });
  assert.deepEqual(noClient.window.webpackChunkugc.length, 0);
});
