"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { makePage, runToEnd, readToEnd, hostsOf, daysBefore } = require("./harness.js");

const HOSTS = hostsOf("jd");
const DATA_URL = "https://" + HOSTS.data + "/szweb/view/tradeAnalysis/tradeSummary.html";
const SHOP_LINK = '<body><a href="https://' + HOSTS.mall + '/index-12345.html">店铺</a></body>';
const PERIOD = daysBefore("2026-12-13", 7);

const AMOUNT = "jdr_sch_trade_deal_ord_ord_amt_sz_trade_deal_snapshot";
const RATE = "fo_jdr_sch_shop_deal_rate";
const VISITORS = "jdr_sch_traffic_enter_shop__browse_page_cnt_shop_last_src";
const PRODUCT_RATE = "fo_jdr_sch_industry_deal_rate";

const ok = (data, extra = {}) => Object.assign({ header: { code: 0 }, body: Object.assign({ data }, extra) });

function identities(pin = "pin-1") {
  return ok([
    { shopId: 999, pin: "other", bizName: "别家" },
    { shopId: "12345", pin, bizName: " 京东小店 ", userIdentityType: 2 },
  ]);
}

function product(id, extra = {}) {
  return Object.assign({ sku_id: id, name: " 商品" + id + " ", [AMOUNT]: "12.5", [PRODUCT_RATE]: "0.25" }, extra);
}

function routes(overrides) {
  return Object.assign(
    {
      "/api/common/getUserIdentities.ajax": () => identities(),
      "/api/lowcode/tradeSummary/summary/getSummary.ajax": () => ok([{ [AMOUNT]: "1000.5", [RATE]: "0.0312", [VISITORS]: 300 }]),
      "/api/lowcode/tradeSummary/summary/getTrend.ajax": () =>
        ok([{ trend: { categories: PERIOD, series: [{ name: AMOUNT, data: [1, 2, 3, 4, 5, 6, 7] }, { name: "other", data: [0, 0, 0, 0, 0, 0, 0] }] } }]),
      "/api/lowcode/productDetail/table/productTable.ajax": () =>
        ok([product("100"), product(200), { $summary: true, name: "合计" }], { size: 2 }),
    },
    overrides,
  );
}

function client(table, log) {
  const answer = (request, options) => {
    log.push({ method: options.method, request: JSON.parse(JSON.stringify(request)) });
    return table[request.url](request);
  };
  return {
    get: function get(request) {
      const options = { withCredentials: true, method: "get" };
      return answer(request, options);
    },
    post: function post(request) {
      const options = { withCredentials: true, method: "post" };
      return answer(request, options);
    },
    plain: function plain() {
      return "/api/common/getUserIdentities.ajax";
    },
  };
}

function install(window, modules) {
  const loader = (id) => modules[id].exports;
  loader.m = {};
  for (const [id, module] of Object.entries(modules)) loader.m[id] = module.factory;
  const list = [];
  list.push = function push(entry) {
    Array.prototype.push.call(this, entry);
    entry[2](loader);
    return this.length;
  };
  window.webpackChunksz_2024 = list;
}

function requestModule(table, log) {
  return {
    factory: function factory() {
      return "/api/common/getUserIdentities.ajax";
    },
    exports: client(table, log),
  };
}

function page(overrides = {}, url = DATA_URL, html = SHOP_LINK, modules) {
  const log = [];
  const table = routes(overrides);
  const made = makePage(url, html, (window) => {
    install(window, modules || { 7: requestModule(table, log), 8: { factory: () => 0, exports: {} } });
  });
  made.log = log;
  return made;
}

test("first run answers running/profile and later runs complete", async () => {
  const p = page();
  const states = await runToEnd(p, "jd");
  assert.deepEqual(states[0], { status: "running", phase: "profile" });
  const done = states[states.length - 1];
  assert.equal(done.status, "complete");
  assert.equal(done.accountId, undefined);
  assert.equal(done.name, "京东小店");
  assert.equal(done.period, "2026-12-07 至 2026-12-13");
  assert.equal(done.snapshot.url, DATA_URL);
  assert.equal(done.snapshot.text, ["成交金额: 1000.5", "成交转化率: 3.12%", "访客数: 300", "有表现商品数: 2"].join("\n"));
  const [amounts, products] = done.snapshot.tables;
  assert.deepEqual(amounts.headers, ["日期", "成交金额"]);
  assert.deepEqual(amounts.rows[6], ["2026-12-13", "7"]);
  assert.deepEqual(products.headers, ["商品ID", "商品名称", "成交金额", "成交订单数", "成交客户数", "成交商品件数", "客单价", "成交转化率", "访客数", "浏览量"]);
  assert.deepEqual(products.rows, [
    ["100", "商品100", "12.5", "", "", "", "", "25.00%", "", ""],
    ["200", "商品200", "12.5", "", "", "", "", "25.00%", "", ""],
  ]);
  assert.equal(p.window.webpackChunksz_2024.length, 0);
  const summary = p.log.find((r) => r.request.url.endsWith("getSummary.ajax"));
  assert.equal(summary.method, "post");
  assert.equal(summary.request.timeout, 15000);
  const params = summary.request.params;
  assert.deepEqual(
    [params.realtime, params.interval, params.dateType, params.startDate, params.endDate, params.compareStartDate, params.compareEndDate, params.compareType, params.channel],
    [false, "DAY", "d7", "2026-12-07", "2026-12-13", "2026-11-30", "2026-12-06", "hb", "all"],
  );
  assert.equal(params.indicators.length, 12);
  const trend = p.log.find((r) => r.request.url.endsWith("getTrend.ajax"));
  assert.equal(trend.request.params.trendType, "segment");
  const table = p.log.find((r) => r.request.url.endsWith("productTable.ajax"));
  assert.equal(table.request.params.proType, "sku");
  assert.equal(table.request.params.onlyAttention, false);
  assert.equal(table.request.params.indicators.length, 8);
  assert.equal(p.log.filter((r) => r.request.url === "/api/common/getUserIdentities.ajax" && r.method === "get").length, 2);
});

const failing = (code, errors) => () => Object.assign({ header: { code }, body: { data: [] } }, errors ? { errors } : {});
const IDS = "/api/common/getUserIdentities.ajax";
const SUMMARY = "/api/lowcode/tradeSummary/summary/getSummary.ajax";
const TREND = "/api/lowcode/tradeSummary/summary/getTrend.ajax";
const PRODUCTS = "/api/lowcode/productDetail/table/productTable.ajax";

function manyProducts(count, extra = {}) {
  return () => ok(Array.from({ length: count }, (_, i) => product(String(i))), Object.assign({ size: count }, extra));
}

const cases = [
  ["header code 50303", { [SUMMARY]: failing(50303) }, { status: "login", phase: "overview", responseCode: 50303 }],
  ["header code 40001", { [IDS]: failing(40001) }, { status: "login", phase: "profile", responseCode: 40001 }],
  ["header code 40004", { [SUMMARY]: failing(40004) }, { status: "sync_access", phase: "overview", responseCode: 40004 }],
  ["an error's code 20001", { [SUMMARY]: failing(0, [{ code: 20001 }]) }, { status: "sync_access", responseCode: 0 }],
  ["another header code", { [SUMMARY]: failing(77) }, { status: "sync_failed", phase: "overview", responseCode: 77 }],
  ["header code text", { [SUMMARY]: failing("E1") }, { status: "sync_failed", responseCode: null }],
  ["errors not a list", { [SUMMARY]: () => Object.assign(ok([]), { errors: {} }) }, { status: "sync_format", phase: "overview" }],
  ["data not a list", { [SUMMARY]: () => ({ header: { code: 0 }, body: { data: {} } }) }, { status: "sync_format" }],
  ["thrown 401", { [SUMMARY]: () => Promise.reject({ status: 401 }) }, { status: "login", httpStatus: 401 }],
  ["thrown 403", { [SUMMARY]: () => Promise.reject({ status: 403 }) }, { status: "sync_access", httpStatus: 403 }],
  ["thrown 502", { [SUMMARY]: () => Promise.reject({ response: { status: 502 } }) }, { status: "sync_failed", httpStatus: 502 }],
  ["no identity for the shop", { [IDS]: () => ok([{ shopId: 1, pin: "p", bizName: "x" }]) }, { status: "sync_access", phase: "profile" }],
  ["identity without pin", { [IDS]: () => ok([{ shopId: 12345, pin: "", bizName: "x" }]) }, { status: "sync_access", phase: "profile" }],
  ["two summary entries", { [SUMMARY]: () => ok([{}, {}]) }, { status: "sync_format", phase: "overview" }],
  ["summary value not number text", { [SUMMARY]: () => ok([{ [AMOUNT]: "1,000" }]) }, { status: "sync_format", phase: "overview" }],
  ["a percent above 1", { [SUMMARY]: () => ok([{ [RATE]: "1.2" }]) }, { status: "sync_format", phase: "overview" }],
  ["trend categories out of order", { [TREND]: () => ok([{ trend: { categories: PERIOD.slice().reverse(), series: [] } }]) }, { status: "sync_format" }],
  ["a series of six values", { [TREND]: () => ok([{ trend: { categories: [], series: [{ name: AMOUNT, data: [1, 2, 3, 4, 5, 6] }] } }]) }, { status: "sync_format" }],
  ["a code named twice", { [TREND]: () => ok([{ trend: { categories: [], series: [{ name: AMOUNT, data: [1, 2, 3, 4, 5, 6, 7] }, { name: AMOUNT, data: [1, 2, 3, 4, 5, 6, 7] }] } }]) }, { status: "sync_format" }],
  ["a 1,500,001-character reply", { [SUMMARY]: () => ok([], { pad: "x".repeat(1500001 - JSON.stringify(ok([], { pad: "" })).length) }) }, { status: "sync_limit", phase: "overview" }],
  ["201 products", { [PRODUCTS]: manyProducts(201) }, { status: "sync_limit", phase: "works" }],
  ["size over 201", { [PRODUCTS]: manyProducts(3, { size: 202 }) }, { status: "sync_limit", phase: "works" }],
  ["size not matching", { [PRODUCTS]: manyProducts(3, { size: 5 }) }, { status: "sync_format", phase: "works" }],
  ["repeated sku", { [PRODUCTS]: () => ok([product("1"), product(1)], { size: 2 }) }, { status: "sync_format", formatReason: "duplicate" }],
  ["sku not digits", { [PRODUCTS]: () => ok([product("1a")], { size: 1 }) }, { status: "sync_format", formatReason: "id" }],
  ["sku of 65 digits", { [PRODUCTS]: () => ok([product("1".repeat(65))], { size: 1 }) }, { status: "sync_format", formatReason: "id" }],
  ["blank name", { [PRODUCTS]: () => ok([product("1", { name: " " })], { size: 1 }) }, { status: "sync_format", formatReason: "title" }],
  ["a product with children", { [PRODUCTS]: () => ok([product("1", { children: [] })], { size: 1 }) }, { status: "sync_format", phase: "works" }],
];

for (const [name, overrides, expected] of cases) {
  test(name, async () => {
    const { state, kept } = await readToEnd(page(overrides), "jd");
    for (const [key, value] of Object.entries(expected)) assert.equal(state[key], value, key);
    assert.equal(kept, state.status !== "login");
  });
}

test("200 products complete", async () => {
  const done = (await runToEnd(page({ [PRODUCTS]: manyProducts(200) }), "jd")).pop();
  assert.equal(done.status, "complete");
  assert.match(done.snapshot.text, /有表现商品数: 200$/);
});

test("another pin on the identity check is login and deletes the slot", async () => {
  let calls = 0;
  const p = page({ [IDS]: () => identities(++calls === 1 ? "a" : "b") });
  p.run("jd");
  await p.timers.advance(0);
  assert.equal(p.slot(), undefined);
});

test("a client that never answers gives up at 16 s", async () => {
  const p = page({ [IDS]: () => new Promise(() => {}) });
  p.run("jd");
  await p.timers.advance(15999);
  assert.equal(p.run("jd").status, "running");
  await p.timers.advance(1);
  assert.deepEqual(p.run("jd"), { status: "sync_failed", phase: "profile" });
});

const pageCases = [
  ["another origin", "https://elsewhere.invalid/x", { status: "login" }, []],
  ["a passport path", "https://" + HOSTS.shop + "/Passport/x", { status: "login" }, []],
  ["a no-access path", "https://" + HOSTS.analytics + "/noAuth/index.html", { status: "sync_access", phase: "profile" }, []],
  ["the shop back office goes to the data page", "https://" + HOSTS.shop + "/home", { status: "running", phase: "page" }, [DATA_URL]],
  ["the data page with a query", DATA_URL + "?a=1#b", { status: "running", phase: "profile" }, []],
];

for (const [name, url, expected, navigations] of pageCases) {
  test("page check: " + name, () => {
    const p = page({}, url);
    p.window.__tavrelinAnalyticsSync = expected.phase === "profile" && expected.status === "running" ? undefined : { status: "running", phase: "works" };
    assert.deepEqual(p.run("jd"), expected);
    assert.deepEqual(p.navigations, navigations);
    if (expected.status === "sync_access") assert.deepEqual(p.slot(), { status: "running", phase: "works" });
  });
}

test("page check: the shop link and the client", () => {
  const noShop = page({}, DATA_URL, "<body></body>");
  assert.deepEqual(noShop.run("jd"), { status: "running", phase: "page" });
  const wrongLink = page({}, DATA_URL, '<body><a href="https://elsewhere.invalid/?' + HOSTS.mall + '/index-1.html">x</a></body>');
  assert.deepEqual(wrongLink.run("jd"), { status: "running", phase: "page" });
  const noModule = page({}, DATA_URL, SHOP_LINK, { 8: { factory: () => 0, exports: {} } });
  assert.deepEqual(noModule.run("jd"), { status: "running", phase: "page" });
  const log = [];
  const table = routes({});
  const two = page({}, DATA_URL, SHOP_LINK, { 1: requestModule(table, log), 2: requestModule(table, log) });
  assert.deepEqual(two.run("jd"), { status: "sync_format", phase: "page" });
  const doubled = requestModule(table, log);
  doubled.exports.get2 = doubled.exports.get;
  assert.deepEqual(page({}, DATA_URL, SHOP_LINK, { 1: doubled }).run("jd"), { status: "sync_format", phase: "page" });
  assert.equal(two.slot(), undefined);
});
