"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { makePage, runToEnd, hostsOf, daysBefore, shanghaiMidnight } = require("./harness.js");

const ORIGIN = "https://" + hostsOf("douyin").creator;
const DATA_URL = ORIGIN + "/creator-micro/data-center/operation";
const LAST_DAY = "2026-12-13"; // yesterday in Shanghai at 2026-12-13 23:30 UTC

function profile(uid = "u-100", extra = {}) {
  return { status_code: 0, user: Object.assign({ uid, nickname: "  小店主  ", total_favorited: 4321 }, extra) };
}

function trends(days, valueOf) {
  return days.map((day, i) => ({ date_time: day.replaceAll("-", ""), value: valueOf(i) }));
}

function dashboard(days) {
  const period = daysBefore(LAST_DAY, days);
  return {
    status_code: 0,
    metrics: [
      { english_metric_name: "play_cnt", metric_value: "700", trends: trends(period, (i) => String(100 + i)) },
      { english_metric_name: "digg_cnt", metric_value: 35 },
      { english_metric_name: "completion_rate_5s", metric_value: "0.1234" },
      { english_metric_name: "avg_view_second", metric_value: "12.5" },
      { english_metric_name: "unknown_metric", metric_value: "1" },
      { english_metric_name: "comment", metric_value: "abc" },
    ],
  };
}

function fans() {
  return {
    status_code: 0,
    metrics: [{ english_metric_name: "total_fans_cnt", metric_value: "900", trends: [{ date_time: 1, value: 3 }] }],
  };
}

function work(id, day, extra = {}) {
  return Object.assign(
    {
      id,
      create_time: Math.floor(shanghaiMidnight(day) / 1000) + 3600,
      description: "作品" + id,
      metrics: { view_count: 10, like_count: "2", comment_count: 1, share_count: 0 },
      cover: { url_list: ["https://p.example/" + id + ".jpg"] },
    },
    extra,
  );
}

// A fake of the page's fetch, routed by method and path; `routes` values are functions of the URL
// giving a reply object, { status, text } or a promise that never settles.
function fakeFetch(window, routes, log) {
  window.fetch = (address, init) => {
    const url = new URL(address);
    const key = init.method + " " + url.pathname;
    log.push({ key, url, init });
    const route = routes[key];
    if (!route) return Promise.resolve({ ok: false, status: 404, text: async () => "" });
    const reply = route(url, init);
    if (reply instanceof Promise) {
      return new Promise((resolve, reject) => {
        init.signal.addEventListener("abort", () => reject(new window.DOMException("aborted", "AbortError")));
        reply.then(resolve, reject);
      });
    }
    const status = reply.__status || 200;
    const text = typeof reply.__text === "string" ? reply.__text : JSON.stringify(reply);
    return Promise.resolve({ ok: status >= 200 && status < 300, status, text: async () => text });
  };
}

function routes(days, overrides = {}) {
  return Object.assign(
    {
      "GET /web/api/media/user/info/": () => profile(),
      "POST /janus/douyin/creator/data/overview/dashboard": () => dashboard(days),
      "GET /janus/douyin/creator/data/overview/dashboard/fans": () => fans(),
      "GET /web/api/creator/item/list": (url) =>
        url.searchParams.has("max_cursor")
          ? { status_code: 0, has_more: false, items: [work("w2", "2026-12-13", { description: "   " })] }
          : { status_code: 0, has_more: true, max_cursor: "1700", items: [work("w1", "2026-12-07")] },
    },
    overrides,
  );
}

function page(overrides = {}, days = 7, url = DATA_URL, html) {
  const log = [];
  const made = makePage(url, html, (window) => fakeFetch(window, routes(days, overrides), log));
  made.log = log;
  return made;
}

test("first run answers running/profile and later runs complete (7 days)", async () => {
  const p = page();
  const states = await runToEnd(p, "douyin", 7);
  assert.deepEqual(states[0], { status: "running", phase: "profile" });
  const done = states[states.length - 1];
  assert.equal(done.status, "complete");
  assert.equal(done.accountId, "u-100");
  assert.equal(done.name, "小店主");
  assert.equal(done.period, "2026-12-07 至 2026-12-13");
  assert.equal(done.snapshot.url, DATA_URL);
  assert.equal(done.snapshot.title, "数据中心");
  assert.equal(done.snapshot.synchronized, true);
  assert.equal(
    done.snapshot.text,
    ["观看数: 700", "点赞数: 35", "5秒完播率: 12.34%", "平均观看时长: 12.5秒", "粉丝总数: 900", "累计获赞: 4321"].join("\n"),
  );
  const [views, worksTable] = done.snapshot.tables;
  assert.equal(done.snapshot.tables.length, 2);
  assert.deepEqual(views.headers, ["日期", "观看数"]);
  assert.deepEqual(views.rows[0], ["2026-12-07", "100"]);
  assert.deepEqual(views.rows[6], ["2026-12-13", "106"]);
  assert.deepEqual(worksTable.headers, ["作品名称", "发布时间", "观看", "点赞", "评论", "分享"]);
  assert.deepEqual(worksTable.rows, [
    ["作品w1", "2026-12-07", "10", "2", "1", "0"],
    ["无标题", "2026-12-13", "10", "2", "1", "0"],
  ]);
  assert.deepEqual(worksTable.covers, ["https://p.example/w1.jpg", "https://p.example/w2.jpg"]);

  const list = p.log.filter((r) => r.key === "GET /web/api/creator/item/list");
  assert.equal(list.length, 2);
  const q = list[0].url.searchParams;
  assert.equal(q.get("start_time"), String(shanghaiMidnight("2026-12-07")));
  assert.equal(q.get("end_time"), String(shanghaiMidnight("2026-12-14") - 1000));
  assert.equal(q.get("count"), "10");
  assert.equal(q.get("order_by"), "1");
  assert.equal(q.get("fields"), "metrics,review,visibility");
  assert.equal(q.get("need_cooperation"), "true");
  assert.equal(q.get("need_long_article"), "true");
  assert.equal(q.has("max_cursor"), false);
  assert.equal(list[1].url.searchParams.get("max_cursor"), "1700");
  assert.equal(list[0].init.headers["agw-js-conv"], "str");
  const dash = p.log.find((r) => r.key === "POST /janus/douyin/creator/data/overview/dashboard");
  assert.deepEqual(JSON.parse(dash.init.body), { recent_days: 7 });
  assert.equal(dash.init.headers["Content-Type"], "application/json");
  assert.equal(p.log.filter((r) => r.key === "GET /web/api/media/user/info/").length, 2);
});

test("30 days covers thirty days and the fans request asks for them", async () => {
  const p = page({}, 30);
  const states = await runToEnd(p, "douyin", 30);
  const done = states[states.length - 1];
  assert.equal(done.status, "complete");
  assert.equal(done.period, "2026-11-14 至 2026-12-13");
  assert.equal(done.snapshot.tables[0].rows.length, 30);
  const fansRequest = p.log.find((r) => r.key === "GET /janus/douyin/creator/data/overview/dashboard/fans");
  assert.equal(fansRequest.url.searchParams.get("recent_days"), "30");
});

test("no works adds the line of zero works", async () => {
  const p = page({
    "GET /web/api/creator/item/list": () => ({ status_code: 0, has_more: false, items: null }),
  });
  const done = (await runToEnd(p, "douyin", 7)).pop();
  assert.equal(done.status, "complete");
  assert.equal(done.snapshot.tables.length, 1);
  assert.match(done.snapshot.text, /\n发布数: 0$/);
});

const listCases = [
  ["repeated id", () => ({ status_code: 0, has_more: false, items: [work("a", LAST_DAY), work("a", LAST_DAY)] }), "sync_format", "duplicate"],
  ["items not a list", () => ({ status_code: 0, has_more: false, items: {} }), "sync_format", "list"],
  ["has_more not boolean", () => ({ status_code: 0, has_more: 1, items: [] }), "sync_format", "list"],
  ["unreadable create_time", () => ({ status_code: 0, has_more: false, items: [work("a", LAST_DAY, { create_time: "x" })] }), "sync_format", "date"],
  ["work before the period", () => ({ status_code: 0, has_more: false, items: [work("a", "2026-12-06")] }), "sync_format", "period"],
  ["work today", () => ({ status_code: 0, has_more: false, items: [work("a", "2026-12-14")] }), "sync_format", "period"],
  ["description a number", () => ({ status_code: 0, has_more: false, items: [work("a", LAST_DAY, { description: 5 })] }), "sync_format", "title"],
  ["empty id", () => ({ status_code: 0, has_more: false, items: [work("", LAST_DAY)] }), "sync_format", "id"],
  ["repeated cursor", () => ({ status_code: 0, has_more: true, max_cursor: "5", items: [work(String(Math.random()), LAST_DAY)] }), "sync_format", "cursor"],
  ["cursor not digits", () => ({ status_code: 0, has_more: true, max_cursor: "5a", items: [work("a", LAST_DAY)] }), "sync_format", "cursor"],
  ["more with an empty page", () => ({ status_code: 0, has_more: true, max_cursor: "5", items: [] }), "sync_format", "cursor"],
];

for (const [name, reply, status, reason] of listCases) {
  test("works list: " + name, async () => {
    const p = page({ "GET /web/api/creator/item/list": reply });
    const done = (await runToEnd(p, "douyin", 7)).pop();
    assert.equal(done.status, status);
    assert.equal(done.phase, "works");
    assert.equal(done.formatReason, reason);
  });
}

test("201 works is sync_limit", async () => {
  let cursor = 0;
  const p = page({
    "GET /web/api/creator/item/list": () => {
      const items = [];
      for (let i = 0; i < 10; i += 1) items.push(work("id" + cursor + "-" + i, LAST_DAY));
      cursor += 1;
      return { status_code: 0, has_more: cursor < 21, max_cursor: String(cursor), items: cursor === 21 ? items.slice(0, 1) : items };
    },
  });
  const done = (await runToEnd(p, "douyin", 7)).pop();
  assert.equal(done.status, "sync_limit");
  assert.equal(done.phase, "works");
});

test("200 works over 20 pages complete", async () => {
  let cursor = 0;
  const p = page({
    "GET /web/api/creator/item/list": () => {
      const items = [];
      for (let i = 0; i < 10; i += 1) items.push(work("id" + cursor + "-" + i, LAST_DAY));
      cursor += 1;
      return { status_code: 0, has_more: cursor < 20, max_cursor: String(cursor), items };
    },
  });
  const done = (await runToEnd(p, "douyin", 7)).pop();
  assert.equal(done.status, "complete");
  assert.equal(done.snapshot.tables[1].rows.length, 200);
});

test("more than 21 pages is sync_limit", async () => {
  let cursor = 0;
  const p = page({
    "GET /web/api/creator/item/list": () => {
      cursor += 1;
      return { status_code: 0, has_more: true, max_cursor: String(cursor), items: [work("id" + cursor, LAST_DAY)] };
    },
  });
  const done = (await runToEnd(p, "douyin", 7)).pop();
  assert.equal(done.status, "sync_limit");
  assert.equal(cursor, 21);
});

const requestCases = [
  ["HTTP 500 on the profile", { "GET /web/api/media/user/info/": () => ({ __status: 500 }) }, { status: "sync_failed", phase: "profile", httpStatus: 500 }],
  ["status_code 8 on the dashboard", { "POST /janus/douyin/creator/data/overview/dashboard": () => ({ status_code: 8 }) }, { status: "sync_failed", phase: "overview", responseCode: 8 }],
  ["status_code text", { "POST /janus/douyin/creator/data/overview/dashboard": () => ({ status_code: "8" }) }, { status: "sync_failed", phase: "overview", responseCode: null }],
  ["1,500,001-character reply", { "GET /web/api/media/user/info/": () => ({ __text: JSON.stringify({ status_code: 0, pad: "x".repeat(1500001 - 26) }) }) }, { status: "sync_limit", phase: "profile" }],
  ["reply not JSON", { "GET /web/api/media/user/info/": () => ({ __text: "<html>" }) }, { status: "sync_format", phase: "profile" }],
  ["profile without uid", { "GET /web/api/media/user/info/": () => profile("") }, { status: "sync_format", phase: "profile" }],
  ["blank nickname", { "GET /web/api/media/user/info/": () => profile("u", { nickname: "  " }) }, { status: "sync_format", phase: "profile" }],
  ["nickname of 101 characters", { "GET /web/api/media/user/info/": () => profile("u", { nickname: "名".repeat(101) }) }, { status: "sync_format", phase: "profile" }],
  ["no daily views", { "POST /janus/douyin/creator/data/overview/dashboard": () => ({ status_code: 0, metrics: [{ english_metric_name: "vv", metric_value: "1" }] }) }, { status: "sync_format", phase: "overview" }],
  ["metrics not a list", { "GET /janus/douyin/creator/data/overview/dashboard/fans": () => ({ status_code: 0, metrics: {} }) }, { status: "sync_format", phase: "overview" }],
  ["101 metrics", { "GET /janus/douyin/creator/data/overview/dashboard/fans": () => ({ status_code: 0, metrics: new Array(101).fill({}) }) }, { status: "sync_format", phase: "overview" }],
  ["32 trend points", { "POST /janus/douyin/creator/data/overview/dashboard": () => ({ status_code: 0, metrics: [{ english_metric_name: "vv", metric_value: "1", trends: new Array(32).fill({ date_time: "20261213", value: 1 }) }] }) }, { status: "sync_format", phase: "overview" }],
];

for (const [name, overrides, expected] of requestCases) {
  test("request: " + name, async () => {
    const done = (await runToEnd(page(overrides), "douyin", 7)).pop();
    for (const [key, value] of Object.entries(expected)) assert.equal(done[key], value, key);
  });
}

test("a different account on the identity check is login and deletes the slot", async () => {
  let calls = 0;
  const p = page({ "GET /web/api/media/user/info/": () => profile(++calls === 1 ? "u-1" : "u-2") });
  p.run("douyin", 7);
  await p.timers.advance(0);
  assert.equal(p.slot(), undefined);
  const again = p.run("douyin", 7);
  assert.deepEqual(again, { status: "running", phase: "profile" });
});

test("a fetch that never answers ends at 15 s", async () => {
  const p = page({ "GET /web/api/media/user/info/": () => new Promise(() => {}) });
  p.run("douyin", 7);
  await p.timers.advance(14999);
  assert.equal(p.run("douyin", 7).status, "running");
  await p.timers.advance(1);
  assert.deepEqual(p.run("douyin", 7), { status: "sync_failed", phase: "profile" });
});

test("page checks", async () => {
  const wrongOrigin = page({}, 7, "https://elsewhere.invalid/creator-micro/data-center/operation");
  assert.deepEqual(wrongOrigin.run("douyin", 7), { status: "unsupported" });

  const outside = page({}, 7, ORIGIN + "/login");
  outside.window.__tavrelinAnalyticsSync = { status: "running", phase: "works" };
  assert.deepEqual(outside.run("douyin", 7), { status: "login" });
  assert.equal(outside.slot(), undefined);

  const qr = page({}, 7, DATA_URL, "<body><p>扫码登录</p></body>");
  assert.deepEqual(qr.run("douyin", 7), { status: "login" });

  const other = page({}, 7, ORIGIN + "/creator-micro/home");
  assert.deepEqual(other.run("douyin", 7), { status: "running", phase: "page" });
  assert.deepEqual(other.navigations, [DATA_URL]);

  const held = page({}, 7, ORIGIN + "/creator-micro/home");
  held.window.__tavrelinAnalyticsSync = { status: "running", phase: "works" };
  assert.deepEqual(held.run("douyin", 7), { status: "running", phase: "works" });
  assert.deepEqual(held.navigations, []);

  const noFetch = makePage(DATA_URL);
  assert.deepEqual(noFetch.run("douyin", 7), { status: "running", phase: "page" });
  assert.equal(noFetch.slot(), undefined);
});

test("a reply of exactly 1,500,000 characters is read", async () => {
  const base = JSON.stringify(Object.assign(profile(), { pad: "" }));
  const text = JSON.stringify(Object.assign(profile(), { pad: "x".repeat(1500000 - base.length) }));
  assert.equal(text.length, 1500000);
  const done = (await runToEnd(page({ "GET /web/api/media/user/info/": () => ({ __text: text }) }), "douyin", 7)).pop();
  assert.equal(done.status, "complete");
});

const numberCases = [
  ["35", "35"],
  [35, "35"],
  ["-3", "-3"],
  ["1.50", "1.50"],
  ["1e5", null],
  [" 5", null],
  ["+1", null],
  ["1.", null],
  ["", null],
  [true, null],
  [null, null],
];

for (const [value, shown] of numberCases) {
  test("number text of " + JSON.stringify(value), async () => {
    const p = page({
      "POST /janus/douyin/creator/data/overview/dashboard": () => ({
        status_code: 0,
        metrics: [dashboard(7).metrics[0], { english_metric_name: "like", metric_value: value }],
      }),
    });
    const done = (await runToEnd(p, "douyin", 7)).pop();
    assert.equal(done.status, "complete");
    const line = done.snapshot.text.split("\n").find((text) => text.startsWith("点赞数: "));
    assert.equal(line, shown === null ? undefined : "点赞数: " + shown);
  });
}

const dayCases = [
  ["seconds", Math.floor(shanghaiMidnight("2026-12-10") / 1000), "2026-12-10"],
  ["seconds as text", String(Math.floor(shanghaiMidnight("2026-12-10") / 1000) + 86399), "2026-12-10"],
  ["milliseconds", shanghaiMidnight("2026-12-10") - 1, "2026-12-09"],
  ["date text", "2026-12-10", "2026-12-10"],
  ["date and time text", "2026-12-10 23:59:59", "2026-12-10"],
  ["eight digits", "20261210", "2026-12-10"],
  ["an impossible date", "2026-02-30", null],
  ["words", "yesterday", null],
];

for (const [name, createTime, day] of dayCases) {
  test("the day of a work's time: " + name, async () => {
    const p = page({
      "GET /web/api/creator/item/list": () => ({ status_code: 0, has_more: false, items: [work("a", LAST_DAY, { create_time: createTime })] }),
    });
    const done = (await runToEnd(p, "douyin", 7)).pop();
    if (day === null) {
      assert.equal(done.status, "sync_format");
      assert.equal(done.formatReason, "date");
    } else {
      assert.equal(done.status, "complete");
      assert.equal(done.snapshot.tables[1].rows[0][1], day);
    }
  });
}

test("covers: only https addresses without credentials of at most 2,048 characters", async () => {
  const addresses = [
    "https://p.example/a.jpg",
    "http://p.example/a.jpg",
    "https://user:pw@p.example/a.jpg",
    "https://p.example/" + "a".repeat(2048 - 18),
    "https://p.example/" + "a".repeat(2049 - 18),
    "not a url",
  ];
  const items = addresses.map((address, i) => work("c" + i, LAST_DAY, { cover: { url_list: [address] } }));
  const p = page({ "GET /web/api/creator/item/list": () => ({ status_code: 0, has_more: false, items }) });
  const done = (await runToEnd(p, "douyin", 7)).pop();
  assert.deepEqual(done.snapshot.tables[1].covers, [addresses[0], "", "", addresses[3], "", ""]);
});

test("titles are cut to 300 UTF-16 units", async () => {
  const long = "😀".repeat(200);
  const p = page({ "GET /web/api/creator/item/list": () => ({ status_code: 0, has_more: false, items: [work("a", LAST_DAY, { description: long })] }) });
  const done = (await runToEnd(p, "douyin", 7)).pop();
  assert.equal(done.snapshot.tables[1].rows[0][0], long.slice(0, 300));
});
