"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { makePage, readToEnd, hostsOf, daysBefore } = require("./harness.js");

const ORIGIN = "https://" + hostsOf("pinduoduo").merchant;
const DATA_URL = ORIGIN + "/sycm/evaluation/overview";
const PERIOD = daysBefore("2026-12-13", 7);
const LAST = "2026-12-13";

const MALL = "/earth/api/mallInfo/commonMallInfo";
const PAGE_READY = "/sydney/api/mallInfo/queryMallDataPageReadyTime";
const FLOW_READY = "/sydney/api/mallFlow/queryMallFlowOverViewReadyTime";
const TRADE = "/sydney/api/mallTrade/queryMallTradeList";
const FLOW_LIST = "/sydney/api/mallFlow/queryMallFlowOverViewList";
const FLOW = "/sydney/api/mallFlow/queryMallFlowOverView";
const GOODS = "/sydney/api/goodsDataShow/queryGoodsDetailVOList";

function goods(id, extra = {}) {
  return Object.assign({ goodsId: id, goodsName: " 好物" + id + " ", payOrdrAmt: "10.5", payOrdrGoodsQty: 2, goodsVcr: "0.5" }, extra);
}

function routes(overrides) {
  return Object.assign(
    {
      [MALL]: () => ({ mall_id: 8800, mall_name: " 拼店 " }),
      [PAGE_READY]: () => LAST,
      [FLOW_READY]: () => ({ readyTime: LAST }),
      [TRADE]: () => ({
        dayList: PERIOD.map((stateDate, i) => ({ stateDate, payOrdrAmt: String(100 + i), payOrdrCnt: 2, payOrdrUsrCnt: 1 })),
      }),
      [FLOW_LIST]: () => ({
        list: [{ statDate: "2026-11-01", uv: 99 }].concat(PERIOD.map((statDate) => ({ statDate, uv: 10, pv: 20, payOrdrAmt: "1" }))),
      }),
      [FLOW]: () => ({ payUvRto: "0.1" }),
      [GOODS]: (params) =>
        params.pageNum === 1 ? { totalNum: 2, goodsDetailList: [goods("11")] } : { totalNum: 2, goodsDetailList: [goods(22)] },
    },
    overrides,
  );
}

function page(overrides = {}, url = DATA_URL, withClient = true) {
  const log = [];
  const table = routes(overrides);
  const made = makePage(url, undefined, (window) => {
    if (!withClient) return;
    const answer = (method) => (path, params, options) => {
      log.push({ method, path, params: JSON.parse(JSON.stringify(params)), options: JSON.parse(JSON.stringify(options)) });
      return Promise.resolve(table[path](params));
    };
    window.__mms = { fetch: { get: answer("get"), post: answer("post") } };
  });
  made.log = log;
  return made;
}

test("first run answers running/profile and the reading completes", async () => {
  const p = page();
  const first = p.run("pinduoduo");
  assert.deepEqual(first, { status: "running", phase: "profile" });
  await p.timers.advance(0);
  const done = p.run("pinduoduo");
  assert.equal(done.status, "complete");
  assert.equal(done.accountId, undefined);
  assert.equal(done.name, "拼店");
  assert.equal(done.period, "2026-12-07 至 2026-12-13");
  assert.equal(done.snapshot.url, DATA_URL);
  assert.equal(
    done.snapshot.text,
    ["成交金额: 721", "成交订单数: 14", "成交转化率: 10.00%", "浏览量: 140", "成交商品件数: 4", "有表现商品数: 2"].join("\n"),
  );
  const labels = done.snapshot.tables.map((t) => t.headers[1]);
  assert.deepEqual(labels, ["成交金额", "成交订单数", "成交买家数", "访客数", "浏览量", "商品名称"]);
  assert.deepEqual(done.snapshot.tables[0].rows[0], ["2026-12-07", "100"]);
  const products = done.snapshot.tables[5];
  assert.deepEqual(products.headers, ["商品ID", "商品名称", "成交金额", "成交订单数", "成交买家数", "成交商品件数", "访客数", "浏览量", "成交转化率", "收藏数"]);
  assert.deepEqual(products.rows, [
    ["11", "好物11", "10.5", "", "", "2", "", "", "50.00%", ""],
    ["22", "好物22", "10.5", "", "", "2", "", "", "50.00%", ""],
  ]);
  const trade = p.log.find((r) => r.path === TRADE);
  assert.deepEqual(trade.params, { queryType: 7, queryDate: LAST, startDate: "2026-12-07", endDate: LAST });
  assert.equal(trade.options.timeout, 15000);
  assert.equal(p.log.find((r) => r.path === FLOW).options.spiderFont, true);
  assert.deepEqual(p.log.find((r) => r.path === FLOW_LIST).params, { beginDate: "2026-12-07", endDate: LAST });
  const list = p.log.filter((r) => r.path === GOODS);
  assert.deepEqual(list[0].params, { queryType: 7, queryDate: LAST, startDate: "2026-12-07", endDate: LAST, sortCol: 0, sortType: 1, pageNum: 1, pageSize: 100, goodsId: "" });
  assert.equal(list[1].params.pageNum, 2);
  assert.equal(p.log.filter((r) => r.path === MALL && r.method === "get").length, 2);
});

test("without overview totals the average order and the conversion are computed", async () => {
  const p = page({ [FLOW]: () => ({ payOrdrUsrCnt: 4, uv: "20" }) });
  const { state } = await readToEnd(p, "pinduoduo");
  assert.equal(state.status, "complete");
  assert.match(state.snapshot.text, /^成交金额: 721\n成交订单数: 14\n成交买家数: 4\n客单价: 180.25\n成交转化率: 20.00%\n访客数: 20\n浏览量: 140\n/);
});

test("visitors and buyers all zero give zero totals", async () => {
  const p = page({
    [TRADE]: () => ({ dayList: PERIOD.map((stateDate) => ({ stateDate, payOrdrUsrCnt: 0 })) }),
    [FLOW_LIST]: () => ({ list: PERIOD.map((statDate) => ({ statDate, uv: "0" })) }),
    [FLOW]: () => ({}),
  });
  const { state } = await readToEnd(p, "pinduoduo");
  assert.equal(state.status, "complete");
  assert.equal(state.snapshot.text, ["成交买家数: 0", "访客数: 0", "成交商品件数: 4", "有表现商品数: 2"].join("\n"));
});

function manyGoods(total, perPage = 100) {
  return (params) => {
    const list = [];
    for (let i = (params.pageNum - 1) * perPage; i < Math.min(params.pageNum * perPage, total); i += 1) list.push(goods(String(i + 1)));
    return { totalNum: total, goodsDetailList: list };
  };
}

const cases = [
  ["mall id not digits", { [MALL]: () => ({ mall_id: "x1", mall_name: "a" }) }, { status: "sync_format", phase: "profile" }],
  ["no reply", { [MALL]: () => null }, { status: "sync_format", phase: "profile" }],
  ["thrown 401", { [MALL]: () => Promise.reject({ status: 401 }) }, { status: "login", phase: "profile" }],
  ["thrown 403 with a code", { [TRADE]: () => Promise.reject({ status: 403, errorCode: 54001 }) }, { status: "sync_access", phase: "overview", responseCode: 54001 }],
  ["thrown 500", { [TRADE]: () => Promise.reject({ status: 500 }) }, { status: "sync_failed", phase: "overview" }],
  ["data not ready", { [PAGE_READY]: () => "2026-12-12" }, { status: "sync_failed", phase: "overview" }],
  ["delayed data", { [FLOW]: () => ({ delayData: 1 }) }, { status: "sync_format", phase: "overview" }],
  ["a trade row outside the period", { [TRADE]: () => ({ dayList: [{ stateDate: "2026-12-14" }] }) }, { status: "sync_format", phase: "overview" }],
  ["eight trade rows", { [TRADE]: () => ({ dayList: PERIOD.concat([LAST]).map((stateDate) => ({ stateDate })) }) }, { status: "sync_format", phase: "overview" }],
  ["a flow day twice", { [FLOW_LIST]: () => ({ list: [{ statDate: LAST }, { statDate: LAST }] }) }, { status: "sync_format", phase: "overview" }],
  ["32 flow rows", { [FLOW_LIST]: () => ({ list: new Array(32).fill({ statDate: "2026-11-01" }) }) }, { status: "sync_format", phase: "overview" }],
  ["a fractional count", { [TRADE]: () => ({ dayList: [{ stateDate: LAST, payOrdrCnt: "1.5" }] }) }, { status: "sync_format", phase: "overview" }],
  ["a negative amount", { [FLOW]: () => ({ payOrdrAmt: "-1" }) }, { status: "sync_format", phase: "overview" }],
  ["a percent above 1", { [FLOW]: () => ({ payUvRto: "1.5" }) }, { status: "sync_format", phase: "overview" }],
  ["a 1,500,001-character reply", { [FLOW]: () => ({ pad: "x".repeat(1500001 - JSON.stringify({ pad: "" }).length) }) }, { status: "sync_limit", phase: "overview" }],
  ["totalNum changes", { [GOODS]: (p) => ({ totalNum: p.pageNum + 5, goodsDetailList: [goods(String(p.pageNum))] }) }, { status: "sync_format", phase: "works" }],
  ["101 goods on a page", { [GOODS]: () => ({ totalNum: 150, goodsDetailList: new Array(101).fill(goods("1")) }) }, { status: "sync_format", phase: "works" }],
  ["201 goods", { [GOODS]: manyGoods(201) }, { status: "sync_limit", phase: "works" }],
  ["more than 20 pages", { [GOODS]: manyGoods(200, 9) }, { status: "sync_limit", phase: "works" }],
  ["repeated goods id", { [GOODS]: () => ({ totalNum: 2, goodsDetailList: [goods("1"), goods(1)] }) }, { status: "sync_format", formatReason: "duplicate" }],
  ["blank goods name", { [GOODS]: () => ({ totalNum: 1, goodsDetailList: [goods("1", { goodsName: "" })] }) }, { status: "sync_format", formatReason: "title" }],
];

for (const [name, overrides, expected] of cases) {
  test(name, async () => {
    const { state, kept } = await readToEnd(page(overrides), "pinduoduo");
    for (const [key, value] of Object.entries(expected)) assert.equal(state[key], value, key);
    assert.equal(kept, state.status !== "login");
  });
}

test("200 goods over two pages complete", async () => {
  const { state } = await readToEnd(page({ [GOODS]: manyGoods(200) }), "pinduoduo");
  assert.equal(state.status, "complete");
  assert.match(state.snapshot.text, /成交商品件数: 400\n有表现商品数: 200$/);
});

test("another mall on the identity check is login", async () => {
  let calls = 0;
  const { state, kept } = await readToEnd(page({ [MALL]: () => ({ mall_id: String(++calls), mall_name: "a" }) }), "pinduoduo");
  assert.equal(state.status, "login");
  assert.equal(state.phase, "identity");
  assert.equal(kept, false);
});

test("a client that never answers gives up at 16 s", async () => {
  const p = page({ [MALL]: () => new Promise(() => {}) });
  p.run("pinduoduo");
  await p.timers.advance(15999);
  assert.equal(p.run("pinduoduo").status, "running");
  await p.timers.advance(1);
  assert.deepEqual(p.run("pinduoduo"), { status: "sync_failed", phase: "profile" });
});

test("page checks", () => {
  assert.deepEqual(page({}, "https://elsewhere.invalid/sycm/evaluation/overview").run("pinduoduo"), { status: "login" });
  assert.deepEqual(page({}, ORIGIN + "/Login/").run("pinduoduo"), { status: "login" });
  assert.deepEqual(page({}, ORIGIN + "/passport/x").run("pinduoduo"), { status: "login" });
  const home = page({}, ORIGIN + "/home");
  home.window.__tavrelinAnalyticsSync = { status: "running", phase: "works" };
  assert.deepEqual(home.run("pinduoduo"), { status: "running", phase: "page" });
  assert.deepEqual(home.navigations, [DATA_URL]);
  const held = page();
  held.window.__tavrelinAnalyticsSync = { status: "running", phase: "works" };
  assert.deepEqual(held.run("pinduoduo"), { status: "running", phase: "works" });
  const noClient = page({}, DATA_URL, false);
  assert.deepEqual(noClient.run("pinduoduo"), { status: "running", phase: "page" });
  assert.equal(noClient.slot(), undefined);
});
