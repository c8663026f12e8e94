"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { makePage, runToEnd, hostsOf, shanghaiMidnight } = require("./harness.js");

const ORIGIN = "https://" + hostsOf("channels").origin;
const PAGE_URL = ORIGIN + "/platform/statistic/post";
const STATISTIC = ORIGIN + "/micro/statistic/cgi-bin/mmfinderassistant-bin/statistic/";
const LAST_DAY = "2026-12-13";

function ok(data) {
  return { errCode: 0, data };
}

function auth(account = "finder-1") {
  return ok({ finderUser: { finderUsername: account, nickname: " 视频号 ", fansCount: 77 } });
}

function series(days, start) {
  return Array.from({ length: days }, (_, i) => start + i);
}

function post(id, day, extra = {}) {
  return Object.assign(
    {
      objectId: id,
      createTime: Math.floor(shanghaiMidnight(day) / 1000) + 60,
      readCount: 30,
      likeCount: 3,
      favCount: 2,
      commentCount: 1,
      forwardAggregationCount: 0,
      desc: { description: "视频" + id, media: [{ coverUrl: "https://c.example/" + id + ".jpg" }] },
    },
    extra,
  );
}

function routes(days, overrides = {}) {
  return Object.assign(
    {
      auth: () => auth(),
      new_post_total_data: () =>
        ok({ totalData: { browse: series(days, 10), like: series(days, 1).map(String), comment: null } }),
      fans_trend: () => ok({ add: series(days, 2), netAdd: series(days, 1), reduce: series(days, 1).fill(1), total: series(days, 100) }),
      post_list: (params) =>
        params.currentPage === 1
          ? ok({ list: [post("p1", "2026-12-07")], totalCount: 2 })
          : ok({ list: [post("p2", LAST_DAY, { desc: { description: "无封面" } })], totalCount: 2 }),
    },
    overrides,
  );
}

function page(overrides = {}, days = 7, url = PAGE_URL, signedIn = true) {
  const log = [];
  const table = routes(days, overrides);
  const made = makePage(url, undefined, (window) => {
    const service = {
      getAuthData: () => Promise.resolve(table.auth()),
      post: (address, params, options) => {
        log.push({ address, params: JSON.parse(JSON.stringify(params)), options: JSON.parse(JSON.stringify(options)) });
        const name = address.slice(STATISTIC.length);
        return Promise.resolve(table[name](params));
      },
    };
    window.$shareData = {
      stores: { userStore: signedIn ? { finder: { nickname: "视频号" } } : { finder: null } },
      getUserService: () => service,
    };
  });
  made.log = log;
  return made;
}

test("first run answers running/profile and later runs complete (7 days)", async () => {
  const p = page();
  const states = await runToEnd(p, "channels", 7);
  assert.deepEqual(states[0], { status: "running", phase: "profile" });
  const done = states[states.length - 1];
  assert.equal(done.status, "complete");
  assert.equal(done.accountId, "finder-1");
  assert.equal(done.name, "视频号");
  assert.equal(done.period, "2026-12-07 至 2026-12-13");
  assert.equal(done.snapshot.url, PAGE_URL);
  assert.equal(
    done.snapshot.text,
    ["观看数: 91", "点赞数: 28", "新增关注: 35", "净涨粉: 28", "取消关注: 7", "粉丝总数: 106", "发布数: 2"].join("\n"),
  );
  const labels = done.snapshot.tables.map((t) => t.headers[1]);
  assert.deepEqual(labels, ["观看数", "点赞数", "新增关注", "净涨粉", "取消关注", "粉丝总数", "发布时间"]);
  assert.deepEqual(done.snapshot.tables[0].rows[0], ["2026-12-07", "10"]);
  assert.deepEqual(done.snapshot.tables[0].rows[6], ["2026-12-13", "16"]);
  const works = done.snapshot.tables[6];
  assert.deepEqual(works.headers, ["作品名称", "发布时间", "观看", "点赞", "收藏", "评论", "分享"]);
  assert.deepEqual(works.rows, [
    ["视频p1", "2026-12-07", "30", "3", "2", "1", "0"],
    ["无封面", "2026-12-13", "30", "3", "2", "1", "0"],
  ]);
  assert.deepEqual(works.covers, ["https://c.example/p1.jpg", ""]);

  const overview = p.log.find((r) => r.address === STATISTIC + "new_post_total_data");
  assert.deepEqual(overview.params, {
    interval: 3,
    startTs: String(shanghaiMidnight("2026-12-07") / 1000),
    endTs: String(shanghaiMidnight(LAST_DAY) / 1000),
  });
  assert.deepEqual(overview.options, { timeout: 15000, retry: 0 });
  const list = p.log.filter((r) => r.address === STATISTIC + "post_list");
  assert.deepEqual(list[0].params, {
    pageSize: 10,
    currentPage: 1,
    sort: 0,
    order: 0,
    startTime: shanghaiMidnight("2026-12-07") / 1000,
    endTime: shanghaiMidnight("2026-12-14") / 1000 - 1,
  });
  assert.equal(list[1].params.currentPage, 2);
});

test("30 days, fans total from the profile, no works", async () => {
  const p = page(
    {
      fans_trend: () => ok({}),
      post_list: () => ok({ list: [], totalCount: 0 }),
    },
    30,
  );
  const done = (await runToEnd(p, "channels", 30)).pop();
  assert.equal(done.status, "complete");
  assert.equal(done.period, "2026-11-14 至 2026-12-13");
  assert.equal(done.snapshot.text, ["观看数: 735", "点赞数: 465", "粉丝总数: 77", "发布数: 0"].join("\n"));
  assert.equal(done.snapshot.tables.length, 2);
});

function manyPosts(total, perPage = 10) {
  return (params) => {
    const start = (params.currentPage - 1) * perPage;
    const list = [];
    for (let i = start; i < Math.min(start + perPage, total); i += 1) list.push(post("id" + i, LAST_DAY));
    return ok({ list, totalCount: total });
  };
}

const cases = [
  ["a series one entry short", { new_post_total_data: () => ok({ totalData: { browse: series(6, 1) } }) }, { status: "sync_format", phase: "overview" }],
  ["a series with text", { fans_trend: () => ok({ add: series(6, 1).concat(["x"]) }) }, { status: "sync_format", phase: "overview" }],
  ["browse missing", { new_post_total_data: () => ok({ totalData: {} }) }, { status: "sync_format", phase: "overview" }],
  ["errCode on the overview", { new_post_total_data: () => ({ errCode: 300334 }) }, { status: "sync_failed", phase: "overview", responseCode: 300334 }],
  ["errCode text", { fans_trend: () => ({ errCode: "1" }) }, { status: "sync_failed", phase: "overview", responseCode: null }],
  ["data not an object", { post_list: () => ({ errCode: 0, data: [] }) }, { status: "sync_format", phase: "works" }],
  ["a 1,500,001-character reply", { post_list: () => ok({ pad: "x".repeat(1500001 - JSON.stringify(ok({ pad: "" })).length) }) }, { status: "sync_limit", phase: "works" }],
  ["profile without account", { auth: () => ok({ finderUser: { finderUsername: "", nickname: "x" } }) }, { status: "sync_format", phase: "profile" }],
  ["repeated id", { post_list: () => ok({ list: [post("a", LAST_DAY), post("a", LAST_DAY)], totalCount: 2 }) }, { status: "sync_format", phase: "works", formatReason: "duplicate" }],
  ["work outside the period", { post_list: () => ok({ list: [post("a", "2026-12-14")], totalCount: 1 }) }, { status: "sync_format", phase: "works", formatReason: "period" }],
  ["description missing", { post_list: () => ok({ list: [post("a", LAST_DAY, { desc: {} })], totalCount: 1 }) }, { status: "sync_format", phase: "works", formatReason: "title" }],
  ["totalCount changes", { post_list: (p) => ok({ list: [post("a" + p.currentPage, LAST_DAY)], totalCount: 2 + p.currentPage }) }, { status: "sync_format", phase: "works" }],
  ["totalCount negative", { post_list: () => ok({ list: [], totalCount: -1 }) }, { status: "sync_format", phase: "works" }],
  ["empty page before the total", { post_list: () => ok({ list: [], totalCount: 3 }) }, { status: "sync_limit", phase: "works" }],
  ["more than the total", { post_list: () => ok({ list: [post("a", LAST_DAY), post("b", LAST_DAY)], totalCount: 1 }) }, { status: "sync_limit", phase: "works" }],
  ["201 works", { post_list: manyPosts(201) }, { status: "sync_limit", phase: "works" }],
  ["20 pages without the total", { post_list: manyPosts(200, 9) }, { status: "sync_limit", phase: "works" }],
];

for (const [name, overrides, expected] of cases) {
  test(name, async () => {
    const done = (await runToEnd(page(overrides), "channels", 7)).pop();
    for (const [key, value] of Object.entries(expected)) assert.equal(done[key], value, key);
  });
}

test("200 works over 20 pages complete", async () => {
  const done = (await runToEnd(page({ post_list: manyPosts(200) }), "channels", 7)).pop();
  assert.equal(done.status, "complete");
  assert.match(done.snapshot.text, /发布数: 200$/);
});

test("another account on the identity check is login and deletes the slot", async () => {
  let calls = 0;
  const p = page({ auth: () => auth(++calls === 1 ? "a" : "b") });
  p.run("channels", 7);
  await p.timers.advance(0);
  assert.equal(p.slot(), undefined);
});

test("a service that never answers gives up at 16 s", async () => {
  const p = page({ new_post_total_data: () => new Promise(() => {}) });
  p.run("channels", 7);
  await p.timers.advance(15999);
  assert.equal(p.run("channels", 7).status, "running");
  await p.timers.advance(1);
  assert.deepEqual(p.run("channels", 7), { status: "sync_failed", phase: "overview" });
});

test("page checks", () => {
  assert.deepEqual(page({}, 7, "https://elsewhere.invalid/platform").run("channels", 7), { status: "unsupported" });

  const loginPath = page({}, 7, ORIGIN + "/login.html");
  loginPath.window.__tavrelinAnalyticsSync = { status: "running", phase: "works" };
  assert.deepEqual(loginPath.run("channels", 7), { status: "login" });
  assert.equal(loginPath.slot(), undefined);

  const noUser = page({}, 7, PAGE_URL, false);
  noUser.window.__tavrelinAnalyticsSync = { status: "running", phase: "works" };
  assert.deepEqual(noUser.run("channels", 7), { status: "login" });
  assert.equal(noUser.slot(), undefined);

  const held = page();
  held.window.__tavrelinAnalyticsSync = { status: "running", phase: "works" };
  assert.deepEqual(held.run("channels", 7), { status: "running", phase: "works" });

  const noService = makePage(PAGE_URL, undefined, (window) => {
    window.$shareData = { stores: { userStore: { finder: {} } } };
  });
  assert.deepEqual(noService.run("channels", 7), { status: "running", phase: "page" });
  assert.equal(noService.slot(), undefined);
});
