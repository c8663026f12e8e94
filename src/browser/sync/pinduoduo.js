// Pinduoduo merchant centre: profile, overview and products of the signed-in shop, read through
// the page's own request client. Always seven days.

const PDD_DATA_PATH = "/sycm/evaluation/overview";
const PDD_PAGES = 20;
const PDD_COUNTS = ["成交订单数", "成交买家数", "访客数", "浏览量", "成交商品件数", "收藏数"];

// Key, label, shown as a percent of a fraction.
const PDD_METRICS = [
  ["payOrdrAmt", "成交金额", false],
  ["payOrdrCnt", "成交订单数", false],
  ["payOrdrUsrCnt", "成交买家数", false],
  ["payOrdrAup", "客单价", false],
  ["payUvRto", "成交转化率", true],
  ["sucRfOrdrAmt1d", "退款金额", false],
  ["uv", "访客数", false],
  ["pv", "浏览量", false],
];

const PDD_PRODUCT_COLUMNS = [
  ["payOrdrAmt", "成交金额", false],
  ["payOrdrCnt", "成交订单数", false],
  ["payOrdrUsrCnt", "成交买家数", false],
  ["payOrdrGoodsQty", "成交商品件数", false],
  ["goodsUv", "访客数", false],
  ["goodsPv", "浏览量", false],
  ["goodsVcr", "成交转化率", true],
  ["goodsFavCnt", "收藏数", false],
];

// A value of `label`: non-negative number text, whole for counts, a percent at most 1 (shown as a
// percent); absent is empty text; anything else is "sync_format".
function pddValue(value, label, percent) {
  if (value === undefined || value === null) return "";
  const text = numberText(value);
  if (text === "" || Number(text) < 0) fail("sync_format");
  if (PDD_COUNTS.includes(label) && !Number.isInteger(Number(text))) fail("sync_format");
  if (!percent) return text;
  if (Number(text) > 1) fail("sync_format");
  return percentText(text);
}

function pddMallId(value) {
  const text = typeof value === "string" ? value : Number.isSafeInteger(value) && value >= 0 ? String(value) : "";
  return /^\d{1,64}$/.test(text) ? text : "";
}

async function pddRequest(client, method, path, params, options) {
  let reply;
  try {
    reply = await withGiveUp(client[method](path, params, Object.assign({ timeout: REQUEST_TIMEOUT_MS }, options)));
  } catch (error) {
    if (error instanceof SyncError) throw error;
    const fields = {};
    const known = error && typeof error === "object" ? error : {};
    const status = known.status !== undefined ? known.status : isObject(known.response) ? known.response.status : undefined;
    if (typeof known.errorCode === "number" && Number.isInteger(known.errorCode)) fields.responseCode = known.errorCode;
    if (status === 401) fail("login", fields);
    if (status === 403) fail("sync_access", fields);
    fail("sync_failed", fields);
  }
  if (reply === undefined || reply === null) fail("sync_format");
  if (replyTooLong(reply)) fail("sync_limit");
  if (isObject(reply) && reply.delayData === 1) fail("sync_format");
  return reply;
}

async function pddProfile(client) {
  const reply = await pddRequest(client, "get", "/earth/api/mallInfo/commonMallInfo", {});
  if (!isObject(reply)) fail("sync_format");
  const id = pddMallId(reply.mall_id);
  const name = nameOf(reply.mall_name);
  if (id === "" || name === "") fail("sync_format");
  return { id, name };
}

// The day a readiness reply names: the reply itself, or its `readyTime`.
function pddReadyDay(reply) {
  return dayOf(isObject(reply) ? reply.readyTime : reply);
}

// Rows keyed by the day in `field`: days outside the period are skipped, a day twice is "sync_format".
function pddRows(rows, field, limit, period, strict) {
  if (!Array.isArray(rows) || rows.length > limit) fail("sync_format");
  const byDay = new Map();
  for (const row of rows) {
    if (!isObject(row) || row.delayData === 1) fail("sync_format");
    const day = dayOf(row[field]);
    if (!inPeriod(period, day)) {
      if (strict) fail("sync_format");
      continue;
    }
    if (byDay.has(day)) fail("sync_format");
    byDay.set(day, row);
  }
  return byDay;
}

function pddList(reply) {
  if (Array.isArray(reply)) return reply;
  return isObject(reply) ? reply.list : undefined;
}

async function pddOverview(client, range, period, metrics) {
  const dates = { beginDate: period.first, endDate: period.last };
  const [pageReady, flowReady, trade, flowList, overview] = await Promise.all([
    pddRequest(client, "post", "/sydney/api/mallInfo/queryMallDataPageReadyTime", {}),
    pddRequest(client, "post", "/sydney/api/mallFlow/queryMallFlowOverViewReadyTime", {}),
    pddRequest(client, "post", "/sydney/api/mallTrade/queryMallTradeList", range),
    pddRequest(client, "post", "/sydney/api/mallFlow/queryMallFlowOverViewList", dates),
    pddRequest(client, "post", "/sydney/api/mallFlow/queryMallFlowOverView", dates, { spiderFont: true }),
  ]);
  if (pddReadyDay(pageReady) !== period.last || pddReadyDay(flowReady) !== period.last) fail("sync_failed");
  if (!isObject(trade)) fail("sync_format");
  const tradeRows = pddRows(trade.dayList, "stateDate", 7, period, true);
  const flowRows = pddRows(pddList(flowList), "statDate", 31, period, false);
  if (!isObject(overview)) fail("sync_format");
  // Daily values as number text (checked as counts or amounts), totals as they are shown.
  const totals = new Map();
  const daily = new Map();
  for (const [key, label, percent] of PDD_METRICS) {
    const values = new Map();
    for (const day of period.list) {
      const tradeRow = tradeRows.get(day);
      const row = tradeRow && tradeRow[key] !== undefined && tradeRow[key] !== null ? tradeRow : flowRows.get(day);
      const text = row ? pddValue(row[key], label, false) : "";
      if (text !== "") values.set(day, text);
    }
    daily.set(key, values);
    const shown = new Map([...values].map(([day, text]) => [day, percent ? pddValue(text, label, true) : text]));
    metrics.daily(label, shown, period);
    const total = pddValue(overview[key], label, percent);
    if (total !== "") totals.set(key, total);
  }
  const allDays = (key) => period.list.every((day) => daily.get(key).has(day));
  const sum = (key) => period.list.reduce((acc, day) => acc + Number(daily.get(key).get(day)), 0);
  for (const key of ["payOrdrAmt", "payOrdrCnt", "sucRfOrdrAmt1d", "pv"]) {
    if (!totals.has(key) && allDays(key)) totals.set(key, decimalText(sum(key)));
  }
  for (const key of ["uv", "payOrdrUsrCnt"]) {
    if (!totals.has(key) && allDays(key) && sum(key) === 0) totals.set(key, "0");
  }
  const amount = totals.has("payOrdrAmt") ? Number(totals.get("payOrdrAmt")) : null;
  const buyers = totals.has("payOrdrUsrCnt") ? Number(totals.get("payOrdrUsrCnt")) : null;
  const visitors = totals.has("uv") ? Number(totals.get("uv")) : null;
  if (!totals.has("payOrdrAup") && amount !== null && buyers) totals.set("payOrdrAup", decimalText(amount / buyers));
  if (!totals.has("payUvRto") && buyers !== null && visitors) totals.set("payUvRto", percentText(String(buyers / visitors)));
  for (const [key, label] of PDD_METRICS) {
    if (totals.has(key)) metrics.line(label, totals.get(key));
  }
}

async function pddProducts(client, range) {
  const rows = [];
  const ids = new Set();
  let total = null;
  let quantities = 0;
  let everyQuantity = true;
  for (let page = 1; ; page += 1) {
    if (page > PDD_PAGES) fail("sync_limit");
    const reply = await pddRequest(
      client,
      "post",
      "/sydney/api/goodsDataShow/queryGoodsDetailVOList",
      Object.assign({}, range, { sortCol: 0, sortType: 1, pageNum: page, pageSize: 100, goodsId: "" }),
    );
    if (!isObject(reply)) fail("sync_format");
    const count = reply.totalNum;
    if (!Number.isInteger(count) || count < 0 || (total !== null && count !== total)) failFormat("list");
    total = count;
    const list = reply.goodsDetailList;
    if (!Array.isArray(list) || list.length > 100) failFormat("list");
    if (rows.length + list.length > ITEM_LIMIT) fail("sync_limit");
    for (const product of list) {
      if (!isObject(product)) failFormat("item");
      const id = pddMallId(product.goodsId);
      if (id === "") failFormat("id");
      if (ids.has(id)) failFormat("duplicate");
      ids.add(id);
      if (typeof product.goodsName !== "string" || product.goodsName.trim() === "") failFormat("title");
      const row = [id, cut(product.goodsName.trim(), 300)];
      for (const [key, label, percent] of PDD_PRODUCT_COLUMNS) row.push(pddValue(product[key], label, percent));
      const quantity = pddValue(product.payOrdrGoodsQty, "成交商品件数", false);
      if (quantity === "") everyQuantity = false;
      else quantities += Number(quantity);
      rows.push(row);
    }
    if (rows.length > total) failFormat("list");
    if (rows.length === total) break;
    if (list.length === 0) failFormat("list");
  }
  return { rows, quantity: everyQuantity && rows.length > 0 ? String(quantities) : "" };
}

async function pddRead(client, state) {
  const period = periodOf(7);
  const profile = await pddProfile(client);
  state.phase = "overview";
  const range = { queryType: 7, queryDate: period.last, startDate: period.first, endDate: period.last };
  const metrics = new Metrics();
  await pddOverview(client, range, period, metrics);
  state.phase = "works";
  const products = await pddProducts(client, range);
  metrics.line("成交商品件数", products.quantity);
  const tables = metrics.tables.slice();
  if (products.rows.length > 0) {
    tables.push(table(["商品ID", "商品名称"].concat(PDD_PRODUCT_COLUMNS.map((column) => column[1])), products.rows));
  }
  metrics.line("有表现商品数", String(products.rows.length));
  state.phase = "identity";
  const again = await pddProfile(client);
  if (again.id !== profile.id) fail("login");
  return {
    name: profile.name,
    period: period.text,
    url: location.origin + PDD_DATA_PATH,
    lines: metrics.lines,
    tables,
  };
}

function main() {
  return runFrame({
    check() {
      if (location.origin !== "https://" + HOSTS.merchant || /login|passport/i.test(location.pathname)) {
        return { status: "login" };
      }
      if (location.pathname !== PDD_DATA_PATH) {
        location.assign(location.origin + PDD_DATA_PATH);
        return { status: "running", phase: "page" };
      }
      return null;
    },
    client() {
      const mms = window.__mms;
      const client = mms && typeof mms === "object" ? mms.fetch : null;
      if (!client || typeof client.get !== "function" || typeof client.post !== "function") return null;
      return client;
    },
    read(client, state) {
      return pddRead(client, state);
    },
    keeps: ["sync_access"],
  });
}
