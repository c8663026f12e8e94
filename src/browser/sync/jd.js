// Jingdong shop analytics: profile, overview and products of the signed-in shop, read through the
// page's own request functions. Always seven days.

const JD_DATA_PATH = "/szweb/view/tradeAnalysis/tradeSummary.html";
const JD_IDENTITIES = "/api/common/getUserIdentities.ajax";
const JD_LOGIN_CODES = [40001, 40002, 40003, 50300, 50303];
const JD_ACCESS_CODES = [20001, 20002, 40004, 40005];

// Indicator code, label, shown as a percent of a fraction.
const JD_INDICATORS = [
  ["jdr_sch_trade_deal_ord_ord_amt_sz_trade_deal_snapshot", "成交金额", false],
  ["jdr_sch_trade_deal_ord_ord_qtty_sz_trade_deal_snapshot", "成交订单数", false],
  ["jdr_sch_user_deal_ord_user_cnt_sz_user_deal_snapshot", "成交客户数", false],
  ["jdr_sch_trade_deal_ord_sku_qtty_sz_trade_deal_snapshot", "成交商品件数", false],
  ["fo_jdr_sch_trade_deal_ord_amt_user_sz_trade_deal_snapshot", "客单价", false],
  ["fo_jdr_sch_shop_deal_rate", "成交转化率", true],
  ["jdr_sch_traffic_enter_shop__browse_page_cnt_shop_last_src", "访客数", false],
  ["jdr_sch_traffic_enter_shop__browse_page_qtty_shop_last_src", "浏览量", false],
  ["jdr_sch_sku_add_cart_sku_sku_piece_shopping_cart", "加购商品件数", false],
  ["jdr_sch_sku_add_cart_sku_user_qtty_product_user_cart_add_minus_sz_bsg_shoppingcart@increase", "加购客户数", false],
  ["fo_jdr_sch_add_cart_user_uv_rate@increase", "加购转化率", true],
  ["fo_jdr_sch_traffic_enter_shop__browse_page_avg_duration_shop_last_src", "店铺平均停留时长", false],
];

const JD_PRODUCT_INDICATORS = JD_INDICATORS.slice(0, 5).concat([
  ["fo_jdr_sch_industry_deal_rate", "成交转化率", true],
  ["jdr_sch_traffic_brow_sku__page_cnt_traffic_plat_item_di_sz_bsg", "访客数", false],
  ["jdr_sch_traffic_brow_sku__page_qtty_traffic_plat_item_di_sz_bsg", "浏览量", false],
]);

// A value: number text, a percent from 0 to 1 shown as a percent; absent is empty text.
function jdValue(value, percent) {
  if (value === undefined || value === null) return "";
  const text = numberText(value);
  if (text === "") fail("sync_format");
  if (!percent) return text;
  if (Number(text) < 0 || Number(text) > 1) fail("sync_format");
  return percentText(text);
}

function jdShopId() {
  const marker = HOSTS.mall + "/index-";
  const link = Array.from(document.querySelectorAll("a[href]")).find((a) => a.getAttribute("href").includes(marker));
  if (!link) return null;
  let url;
  try {
    url = new URL(link.getAttribute("href"), location.href);
  } catch (_) {
    return null;
  }
  const match = /^\/index-(\d+)\.html$/.exec(url.pathname);
  return url.host === HOSTS.mall && match ? match[1] : null;
}

function jdMethodOf(text) {
  if (!text.includes("withCredentials")) return "";
  if (/\bmethod\s*:\s*["']get["']/.test(text)) return "get";
  if (/\bmethod\s*:\s*["']post["']/.test(text)) return "post";
  return "";
}

// The page's request functions: the one module whose factory reads the identities endpoint and
// exports exactly one credentialed "get" and one "post" function.
function jdClient() {
  const chunks = window.webpackChunksz_2024;
  if (!Array.isArray(chunks)) return null;
  let loader = null;
  const entry = [["tavrelin-jd-" + randomId()], {}, (load) => {
    loader = load;
  }];
  try {
    chunks.push(entry);
  } catch (_) {
    loader = null;
  } finally {
    const index = chunks.indexOf(entry);
    if (index >= 0) chunks.splice(index, 1);
  }
  if (typeof loader !== "function" || !loader.m || typeof loader.m !== "object") return null;
  const pairs = [];
  try {
    for (const id of Object.keys(loader.m)) {
      const factory = loader.m[id];
      if (typeof factory !== "function" || !Function.prototype.toString.call(factory).includes(JD_IDENTITIES)) continue;
      const exports = loader(id);
      if (!exports || (typeof exports !== "object" && typeof exports !== "function")) continue;
      const found = { get: [], post: [] };
      for (const key of Object.keys(exports)) {
        const value = exports[key];
        if (typeof value !== "function") continue;
        const method = jdMethodOf(Function.prototype.toString.call(value));
        if (method) found[method].push(value);
      }
      if (found.get.length > 1 || found.post.length > 1) fail("sync_format");
      if (found.get.length === 1 && found.post.length === 1) pairs.push({ get: found.get[0], post: found.post[0] });
    }
  } catch (_) {
    fail("sync_format");
  }
  if (pairs.length > 1) fail("sync_format");
  return pairs.length === 1 ? pairs[0] : null;
}

function jdCodeList(reply) {
  const codes = [];
  for (const error of reply.errors || []) {
    if (isObject(error)) codes.push(error.code);
  }
  return codes;
}

// One request; answers the reply's `body` (whose `data` is a list).
async function jdRequest(client, method, path, params) {
  const request = { url: path, timeout: REQUEST_TIMEOUT_MS };
  if (params) request.params = params;
  let reply;
  try {
    reply = await withGiveUp(client[method](request));
  } catch (error) {
    if (error instanceof SyncError) throw error;
    const fields = {};
    let status = error && typeof error === "object" ? error.status : undefined;
    if (status === undefined && error && isObject(error.response)) status = error.response.status;
    if (Number.isInteger(status) && status >= 0) fields.httpStatus = status;
    if (status === 401) fail("login", fields);
    if (status === 403) fail("sync_access", fields);
    fail("sync_failed", fields);
  }
  if (!isObject(reply)) fail("sync_format");
  if (replyTooLong(reply)) fail("sync_limit");
  if (reply.errors !== undefined && reply.errors !== null && !Array.isArray(reply.errors)) fail("sync_format");
  const code = isObject(reply.header) ? reply.header.code : undefined;
  const headerFailed = code !== undefined && code !== null && code !== 0 && code !== "0";
  if (headerFailed || (Array.isArray(reply.errors) && reply.errors.length > 0)) {
    const fields = { responseCode: Number.isInteger(code) ? code : typeof code === "string" && /^-?\d+$/.test(code) ? Number(code) : null };
    if (JD_LOGIN_CODES.includes(Number(code))) fail("login", fields);
    if ([Number(code)].concat(jdCodeList(reply).map(Number)).some((c) => JD_ACCESS_CODES.includes(c))) {
      fail("sync_access", fields);
    }
    fail("sync_failed", fields);
  }
  if (!isObject(reply.body) || !Array.isArray(reply.body.data)) fail("sync_format");
  return reply.body;
}

async function jdProfile(client, shopId) {
  const body = await jdRequest(client, "get", JD_IDENTITIES);
  const entry = body.data.find((item) => isObject(item) && String(item.shopId) === shopId);
  if (!entry || typeof entry.pin !== "string" || entry.pin === "") fail("sync_access");
  const name = nameOf(entry.bizName);
  if (name === "") fail("sync_access");
  return { shopId, pin: entry.pin, identity: entry.userIdentityType, name };
}

function jdRange(period) {
  // The seven days before the period, for the platform's comparison figures.
  const before = [];
  for (let i = 7; i >= 1; i -= 1) before.push(shanghaiDayOfMs(period.firstMs - i * DAY_MS));
  return {
    realtime: false,
    interval: "DAY",
    dateType: "d7",
    startDate: period.first,
    endDate: period.last,
    compareStartDate: before[0],
    compareEndDate: before[6],
    compareType: "hb",
    channel: "all",
  };
}

async function jdOverview(client, range, period, metrics) {
  const codes = JD_INDICATORS.map((indicator) => indicator[0]);
  const summary = await jdRequest(client, "post", "/api/lowcode/tradeSummary/summary/getSummary.ajax", Object.assign({ indicators: codes }, range));
  if (summary.data.length > 1) fail("sync_format");
  const totals = summary.data[0];
  if (totals !== undefined && !isObject(totals)) fail("sync_format");
  for (const [code, label, percent] of JD_INDICATORS) {
    if (totals) metrics.line(label, jdValue(totals[code], percent));
  }
  const trend = await jdRequest(
    client,
    "post",
    "/api/lowcode/tradeSummary/summary/getTrend.ajax",
    Object.assign({ indicators: codes, trendType: "segment" }, range),
  );
  if (trend.data.length > 1) fail("sync_format");
  if (trend.data.length === 0) return;
  const entry = trend.data[0];
  if (!isObject(entry) || !isObject(entry.trend)) fail("sync_format");
  const categories = entry.trend.categories;
  const series = entry.trend.series;
  if (!Array.isArray(categories) || !Array.isArray(series)) fail("sync_format");
  if (categories.length !== 0 && (categories.length !== 7 || categories.some((day, i) => dayOf(day) !== period.list[i]))) {
    fail("sync_format");
  }
  const named = new Set();
  for (const line of series) {
    if (!isObject(line) || typeof line.name !== "string" || named.has(line.name)) fail("sync_format");
    named.add(line.name);
    if (!Array.isArray(line.data) || line.data.length !== 7) fail("sync_format");
    const indicator = JD_INDICATORS.find((item) => item[0] === line.name);
    if (!indicator) continue;
    const values = new Map(period.list.map((day, i) => [day, jdValue(line.data[i], indicator[2])]));
    metrics.daily(indicator[1], values, period);
  }
}

async function jdProducts(client, range) {
  const body = await jdRequest(
    client,
    "post",
    "/api/lowcode/productDetail/table/productTable.ajax",
    Object.assign({ proType: "sku", onlyAttention: false, indicators: JD_PRODUCT_INDICATORS.map((item) => item[0]) }, range),
  );
  const entries = body.data;
  const products = entries.filter((entry) => !(isObject(entry) && entry.$summary));
  const size = body.size;
  if (entries.length > ITEM_LIMIT + 1 || products.length > ITEM_LIMIT || (Number.isInteger(size) && size > ITEM_LIMIT + 1)) {
    fail("sync_limit");
  }
  if (!Number.isInteger(size) || size < 0 || (size !== products.length && size !== entries.length)) fail("sync_format");
  const rows = [];
  const ids = new Set();
  for (const product of products) {
    if (!isObject(product)) failFormat("item");
    const id = product.sku_id;
    const idText = typeof id === "string" ? id : Number.isSafeInteger(id) && id >= 0 ? String(id) : "";
    if (!/^\d{1,64}$/.test(idText)) failFormat("id");
    if (ids.has(idText)) failFormat("duplicate");
    ids.add(idText);
    if (typeof product.name !== "string" || product.name.trim() === "") failFormat("title");
    if (product.children !== undefined && product.children !== null) failFormat("item");
    const row = [idText, cut(product.name.trim(), 300)];
    for (const [code, , percent] of JD_PRODUCT_INDICATORS) row.push(jdValue(product[code], percent));
    rows.push(row);
  }
  return rows;
}

async function jdRead(client, state, shopId) {
  const period = periodOf(7);
  const profile = await jdProfile(client, shopId);
  state.phase = "overview";
  const range = jdRange(period);
  const metrics = new Metrics();
  await jdOverview(client, range, period, metrics);
  state.phase = "works";
  const rows = await jdProducts(client, range);
  const tables = metrics.tables.slice();
  if (rows.length > 0) {
    tables.push(table(["商品ID", "商品名称"].concat(JD_PRODUCT_INDICATORS.map((item) => item[1])), rows));
  }
  metrics.line("有表现商品数", String(rows.length));
  state.phase = "identity";
  const again = await jdProfile(client, shopId);
  if (again.pin !== profile.pin || again.identity !== profile.identity) fail("login");
  return {
    name: profile.name,
    period: period.text,
    url: "https://" + HOSTS.data + JD_DATA_PATH,
    lines: metrics.lines,
    tables,
  };
}

function main() {
  let shopId = null;
  return runFrame({
    check() {
      const origins = [HOSTS.shop, HOSTS.analytics, HOSTS.data].map((host) => "https://" + host);
      if (!origins.includes(location.origin)) return { status: "login" };
      const path = location.pathname;
      if (/login|passport/i.test(path)) return { status: "login" };
      if (path.includes("/noAuth/")) return { status: "sync_access", phase: "profile" };
      const dataPage = "https://" + HOSTS.data + JD_DATA_PATH;
      if (location.origin + path !== dataPage) {
        location.assign(dataPage);
        return { status: "running", phase: "page" };
      }
      return null;
    },
    afterSlot() {
      shopId = jdShopId();
      return shopId ? null : { status: "running", phase: "page" };
    },
    client: jdClient,
    read(client, state) {
      return jdRead(client, state, shopId);
    },
    keeps: ["sync_access"],
  });
}
