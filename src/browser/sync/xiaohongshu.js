// Xiaohongshu creator centre: profile, overview and notes of the signed-in account, read through
// the page's own request client. `main(days)` is called with 7 or 30.

const XHS_DATA_PATH = "/statistics/account/v2";
const XHS_PAGES = 20;
const XHS_CLIENT_MODULE = 11237;

// Value key, label, list key, unit appended to the value.
const XHS_METRICS = [
  ["implCount", "曝光数", "implCountList", ""],
  ["viewCount", "观看数", "viewList", ""],
  ["likeCount", "点赞数", "likeList", ""],
  ["commentCount", "评论数", "commentList", ""],
  ["collectCount", "收藏数", "collectList", ""],
  ["shareCount", "分享数", "shareList", ""],
  ["netRiseFansCount", "净涨粉", "netRiseFansCountList", ""],
  ["riseFansCount", "新增关注", "riseFansList", ""],
  ["lossFansCount", "取消关注", "lossFansCountList", ""],
  ["homeViewCount", "主页访客", "homeViewList", ""],
  ["publishNoteNum", "发布数", "publishNoteNumList", ""],
  ["coverClickRate", "封面点击率", "coverClickRateList", "%"],
  ["videoFullViewRate", "视频完播率", "videoFullViewRateList", "%"],
  ["avgViewTime", "平均观看时长", "avgViewTimeList", "秒"],
  ["viewTimeAvg", "观看总时长", "viewTimeList", "秒"],
  ["homeConversionRiseFansRate", "主页转粉率", "homeConversionRiseFansRateList", "%"],
];

// Note columns: key, header, how the value is shown.
const XHS_NOTE_COLUMNS = [
  ["impCount", "曝光", ""],
  ["readCount", "观看", ""],
  ["coverClickRate", "封面点击率", "percent"],
  ["likeCount", "点赞", ""],
  ["commentCount", "评论", ""],
  ["favCount", "收藏", ""],
  ["increaseFansCount", "涨粉", ""],
  ["shareCount", "分享", ""],
  ["viewTimeAvg", "人均观看时长", "seconds"],
  ["danmakuCount", "弹幕", ""],
];

function snakeCase(key) {
  return key.replace(/[A-Z]/g, (letter) => "_" + letter.toLowerCase());
}

// A key of a platform object, also looked up in its snake-case form.
function xhsField(object, key) {
  if (!isObject(object)) return undefined;
  if (object[key] !== undefined) return object[key];
  return object[snakeCase(key)];
}

function xhsSignedOut() {
  const path = location.pathname;
  if (path === "/login" || path.startsWith("/login/")) return true;
  const text = pageText();
  if (/APP\s*扫一扫登录/.test(text) || text.includes("APP扫码登录")) return true;
  const dashboard =
    Array.from(document.querySelectorAll("a[href]")).some((link) =>
      link.getAttribute("href").includes(XHS_DATA_PATH),
    ) ||
    text.includes("账号概览") ||
    text.includes("数据看板");
  if (dashboard) return false;
  return ["扫码登录", "短信登录", "验证码登录", "手机号登录", "账号密码登录"].some((sign) => text.includes(sign));
}

function xhsClient() {
  const chunks = window.webpackChunkugc;
  if (!Array.isArray(chunks)) return null;
  let client = null;
  const entry = [
    ["tavrelin-analytics-" + randomId()],
    {},
    (load) => {
      const loaded = load(XHS_CLIENT_MODULE);
      client = loaded ? loaded.LV : null;
    },
  ];
  try {
    chunks.push(entry);
  } catch (_) {
    client = null;
  } finally {
    const index = chunks.indexOf(entry);
    if (index >= 0) chunks.splice(index, 1);
  }
  return client && typeof client.get === "function" ? client : null;
}

function codeOf(value) {
  return Number.isInteger(value) ? value : null;
}

async function xhsGet(client, path, params) {
  let reply;
  try {
    reply = await withGiveUp(
      client.get(path, { params, transform: false, extractData: false, timeout: REQUEST_TIMEOUT_MS }),
    );
  } catch (error) {
    if (error instanceof SyncError) throw error;
    const fields = {};
    const response = error && typeof error === "object" ? error.response : undefined;
    if (response && typeof response === "object") {
      if (Number.isInteger(response.status) && response.status >= 100 && response.status <= 599) {
        fields.httpStatus = response.status;
      }
      if (isObject(response.data) && Number.isInteger(response.data.code)) fields.responseCode = response.data.code;
    }
    fail("sync_failed", fields);
  }
  if (!isObject(reply)) fail("sync_format");
  if (replyTooLong(reply)) fail("sync_limit");
  if (reply.success === false || (reply.code !== undefined && reply.code !== 0)) {
    fail("sync_failed", { responseCode: codeOf(reply.code) });
  }
  const data = reply.data;
  if (!isObject(data)) fail("sync_format");
  if (data.result !== undefined) {
    const result = data.result;
    if (!isObject(result) || typeof result.success !== "boolean" || !Number.isInteger(result.code)) fail("sync_format");
    if (!result.success || result.code !== 0) fail("sync_failed", { responseCode: result.code });
  }
  return data;
}

async function xhsProfile(client) {
  const data = await xhsGet(client, "/api/galaxy/creator/home/personal_info", {});
  let account = xhsField(data, "redNum");
  if (account === undefined) account = data.red_num;
  const valid = (typeof account === "string" && account !== "") || (typeof account === "number" && Number.isFinite(account));
  if (!valid) fail("sync_format");
  const nickname = xhsField(data, "nickname");
  let fans = xhsField(data, "fansCount");
  if (numberText(fans) === "") fans = xhsField(data, "fans");
  return {
    accountId: String(account),
    name: nameOf(nickname !== undefined && nickname !== null ? nickname : xhsField(data, "name")),
    fans: numberText(fans),
    faved: numberText(xhsField(data, "favedCount")),
  };
}

function xhsOverview(data, days, period, metrics) {
  const figures = xhsField(data, days === 30 ? "thirty" : "seven");
  if (!isObject(figures)) fail("sync_format");
  const begin = dayOf(xhsField(figures, "beginTime"));
  const end = dayOf(xhsField(figures, "endTime"));
  if (begin === "" || end === "" || (Date.parse(end) - Date.parse(begin)) / DAY_MS + 1 !== days) fail("sync_format");
  for (const [valueKey, label, listKey, unit] of XHS_METRICS) {
    const value = numberText(xhsField(figures, valueKey));
    metrics.line(label, value === "" ? "" : value + unit);
    const list = xhsField(figures, listKey);
    if (list === undefined || list === null) continue;
    if (!Array.isArray(list) || list.length > 31) fail("sync_format");
    const values = new Map();
    for (const item of list) {
      const day = dayOf(xhsField(item, "date"));
      const count = numberText(xhsField(item, "count"));
      if (!inPeriod(period, day) || values.has(day) || count === "") continue;
      values.set(day, count + unit);
    }
    metrics.daily(label, values, period);
  }
  if (!metrics.hasDaily("观看数")) fail("sync_format");
  return numberText(xhsField(figures, "publishNoteNum"));
}

async function xhsNotes(client, period, published) {
  const rows = [];
  const covers = [];
  for (let page = 1; page <= XHS_PAGES; page += 1) {
    const data = await xhsGet(client, "/api/galaxy/creator/datacenter/note/analyze/list", {
      page_num: page,
      page_size: 10,
      type: 0,
      post_begin_time: period.firstMs,
      post_end_time: period.todayMs - 1000,
    });
    let list = data.noteInfos !== undefined ? data.noteInfos : data.note_infos;
    const total = data.total;
    if (page === 1 && published === "0" && (list === undefined || list === null) && total === undefined) {
      if (Object.keys(data).every((key) => key === "result") && data.result !== undefined) return { rows, covers };
    }
    if (!Number.isInteger(total) || total < 0) failFormat("list");
    if (total > ITEM_LIMIT) fail("sync_limit");
    if (list === null && total === 0) list = [];
    if (!Array.isArray(list) || list.length > 10 || rows.length + list.length > total) failFormat("list");
    if (rows.length === total) return { rows, covers };
    if (list.length === 0) failFormat("list");
    for (const note of list) {
      if (!isObject(note)) failFormat("item");
      const title = xhsField(note, "title");
      if (typeof title !== "string") failFormat("title");
      const day = dayOf(xhsField(note, "postTime"));
      if (day === "") failFormat("date");
      if (!inPeriod(period, day)) failFormat("period");
      const row = [cut(title, 300), day];
      for (const [key, , shown] of XHS_NOTE_COLUMNS) {
        const text = numberText(xhsField(note, key));
        row.push(shown === "percent" ? percentText(text) : shown === "seconds" ? secondsText(text) : text);
      }
      rows.push(row);
      covers.push(cover(xhsField(note, "coverUrl")));
    }
    if (rows.length === total) return { rows, covers };
  }
  failFormat("list");
}

async function xhsRead(days, client, state) {
  const period = periodOf(days);
  const profile = await xhsProfile(client);
  state.phase = "overview";
  const metrics = new Metrics();
  const base = await xhsGet(client, "/api/galaxy/v2/creator/datacenter/account/base", {});
  const published = xhsOverview(base, days, period, metrics);
  if (profile.name === "") fail("sync_format");
  metrics.line("粉丝总数", profile.fans);
  metrics.line("获赞与收藏", profile.faved);
  state.phase = "works";
  const notes = await xhsNotes(client, period, published);
  const tables = metrics.tables.slice();
  if (notes.rows.length > 0) {
    const headers = ["作品名称", "发布时间"].concat(XHS_NOTE_COLUMNS.map((column) => column[1]));
    tables.push(table(headers, notes.rows, notes.covers));
  }
  return sameAccountResult(state, profile, () => xhsProfile(client), {
    period: period.text,
    url: location.origin + XHS_DATA_PATH,
    lines: metrics.lines,
    tables,
  });
}

function main(days) {
  return runFrame({
    check() {
      if (location.protocol !== "https:" || location.host !== HOSTS.creator) return { status: "unsupported" };
      if (xhsSignedOut()) {
        deleteSlot();
        return { status: "login" };
      }
      return null;
    },
    client: xhsClient,
    read(client, state) {
      return xhsRead(days, client, state);
    },
  });
}
