// Douyin creator centre: profile, overview and works of the signed-in account, read with the
// page's own fetch. `main(days)` is called with 7 or 30.

const DOUYIN_DATA_PATH = "/creator-micro/data-center/operation";
const DOUYIN_WORK_PAGES = 21;

// Label, the names the platform may give it, and how the value is shown.
const DOUYIN_METRICS = [
  ["发布数", ["publish_cnt", "publish_count", "item_cnt", "aweme_cnt"], ""],
  ["观看数", ["vv", "play_cnt"], ""],
  ["点赞数", ["like", "digg_cnt"], ""],
  ["评论数", ["comment", "comment_cnt"], ""],
  ["分享数", ["share", "share_count", "share_cnt"], ""],
  ["粉丝总数", ["total_fans_cnt", "fans_all"], ""],
  ["净涨粉", ["net_fans_cnt", "net_follow_fans"], ""],
  ["新增关注", ["increase_fans_cnt", "new_fans_cnt", "follow_fans_cnt"], ""],
  ["取消关注", ["cancel_fans_cnt", "unfollow_fans"], ""],
  ["5秒完播率", ["completion_rate_5s", "finish5s"], "percent"],
  ["2秒跳出率", ["bounce_rate_2s", "skip2s"], "percent"],
  ["封面点击率", ["cover_click_ratio"], "percent"],
  ["平均观看时长", ["average_play_duration", "play_avg_time", "avg_play_time", "avg_view_second"], "seconds"],
];

function douyinMetric(name) {
  for (const [label, names, unit] of DOUYIN_METRICS) {
    if (names.includes(name)) return { label, unit };
  }
  return null;
}

function douyinValue(value, unit) {
  const text = numberText(value);
  if (unit === "percent") return percentText(text);
  if (unit === "seconds") return secondsText(text);
  return text;
}

async function douyinRequest(method, path, params, headers) {
  const url = new URL(path, location.origin);
  const init = { method, credentials: "include", headers: Object.assign({}, headers) };
  if (method === "GET") {
    for (const [key, value] of Object.entries(params)) url.searchParams.set(key, String(value));
  } else {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(params);
  }
  const controller = new AbortController();
  init.signal = controller.signal;
  const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
  let response;
  let text;
  try {
    response = await fetch(url.href, init);
    if (!response.ok) fail("sync_failed", { httpStatus: response.status });
    text = await response.text();
  } catch (error) {
    if (error instanceof SyncError) throw error;
    fail("sync_failed");
  } finally {
    clearTimeout(timer);
  }
  if (text.length > REPLY_LIMIT) fail("sync_limit");
  let reply;
  try {
    reply = JSON.parse(text);
  } catch (_) {
    fail("sync_format");
  }
  if (!isObject(reply)) fail("sync_format");
  if (reply.status_code !== 0) {
    fail("sync_failed", { responseCode: Number.isInteger(reply.status_code) ? reply.status_code : null });
  }
  return reply;
}

async function douyinProfile() {
  const reply = await douyinRequest("GET", "/web/api/media/user/info/", {});
  const user = reply.user;
  if (!isObject(user)) fail("sync_format");
  const uid = user.uid;
  const validUid = (typeof uid === "string" && uid !== "") || (typeof uid === "number" && Number.isFinite(uid));
  const name = nameOf(user.nickname);
  if (!validUid || name === "") fail("sync_format");
  return { accountId: String(uid), name, favorited: user.total_favorited };
}

function douyinMetrics(reply, metrics, period) {
  const list = reply.metrics;
  if (!Array.isArray(list) || list.length > 100) fail("sync_format");
  for (const entry of list) {
    if (!isObject(entry)) continue;
    const metric = douyinMetric(entry.english_metric_name);
    if (!metric) continue;
    metrics.line(metric.label, douyinValue(entry.metric_value, metric.unit));
    if (entry.trends === undefined || entry.trends === null) continue;
    if (!Array.isArray(entry.trends) || entry.trends.length > 31) fail("sync_format");
    const values = new Map();
    for (const point of entry.trends) {
      if (!isObject(point)) continue;
      const day = dayOf(point.date_time, true);
      if (!inPeriod(period, day) || values.has(day)) continue;
      values.set(day, douyinValue(point.value, metric.unit));
    }
    metrics.daily(metric.label, values, period);
  }
}

async function douyinWorks(period) {
  const rows = [];
  const covers = [];
  const ids = new Set();
  const cursors = new Set();
  let cursor = null;
  for (let page = 1; page <= DOUYIN_WORK_PAGES; page += 1) {
    const params = {
      start_time: String(period.firstMs),
      end_time: String(period.todayMs - 1000),
      count: 10,
      order_by: 1,
      fields: "metrics,review,visibility",
      need_cooperation: true,
      need_long_article: true,
    };
    if (cursor !== null) params.max_cursor = cursor;
    const reply = await douyinRequest("GET", "/web/api/creator/item/list", params, { "agw-js-conv": "str" });
    if (typeof reply.has_more !== "boolean") failFormat("list");
    let items = reply.items;
    if (items === null && reply.has_more === false) items = [];
    if (!Array.isArray(items)) failFormat("list");
    for (const item of items) {
      if (!isObject(item)) failFormat("item");
      const day = dayOf(item.create_time, true);
      if (day === "") failFormat("date");
      if (!inPeriod(period, day)) failFormat("period");
      const description = item.description;
      if (description !== undefined && description !== null && typeof description !== "string") failFormat("title");
      const id = item.id;
      const validId = (typeof id === "string" && id !== "") || (typeof id === "number" && Number.isFinite(id));
      if (!validId) failFormat("id");
      if (ids.has(String(id))) failFormat("duplicate");
      ids.add(String(id));
      if (ids.size > ITEM_LIMIT) fail("sync_limit");
      const title = typeof description === "string" && description.trim() !== "" ? description : "无标题";
      const counts = isObject(item.metrics) ? item.metrics : {};
      rows.push([
        cut(title, 300),
        day,
        numberText(counts.view_count),
        numberText(counts.like_count),
        numberText(counts.comment_count),
        numberText(counts.share_count),
      ]);
      const urls = isObject(item.cover) && Array.isArray(item.cover.url_list) ? item.cover.url_list : [];
      covers.push(cover(urls[0]));
    }
    if (!reply.has_more) return { rows, covers };
    const next = reply.max_cursor;
    if (items.length === 0 || typeof next !== "string" || !/^\d+$/.test(next) || cursors.has(next)) {
      failFormat("cursor");
    }
    cursors.add(next);
    cursor = next;
  }
  fail("sync_limit");
}

async function douyinRead(days, state) {
  const period = periodOf(days);
  const profile = await douyinProfile();
  state.phase = "overview";
  const metrics = new Metrics();
  douyinMetrics(
    await douyinRequest("POST", "/janus/douyin/creator/data/overview/dashboard", { recent_days: days }),
    metrics,
    period,
  );
  douyinMetrics(
    await douyinRequest("GET", "/janus/douyin/creator/data/overview/dashboard/fans", { recent_days: days }),
    metrics,
    period,
  );
  if (!metrics.hasDaily("观看数") || metrics.lines.length === 0) fail("sync_format");
  metrics.line("累计获赞", numberText(profile.favorited));
  state.phase = "works";
  const works = await douyinWorks(period);
  const tables = metrics.tables.slice();
  if (works.rows.length > 0) {
    tables.push(table(["作品名称", "发布时间", "观看", "点赞", "评论", "分享"], works.rows, works.covers));
  } else if (!metrics.has("发布数")) {
    metrics.line("发布数", "0");
  }
  return sameAccountResult(state, profile, () => douyinProfile(), {
    period: period.text,
    url: location.origin + DOUYIN_DATA_PATH,
    lines: metrics.lines,
    tables,
  });
}

function main(days) {
  return runFrame({
    check() {
      if (location.protocol !== "https:" || location.host !== HOSTS.creator) return { status: "unsupported" };
      const path = location.pathname;
      const text = pageText();
      if (!path.startsWith("/creator-micro/") || text.includes("验证码登录") || text.includes("扫码登录")) {
        deleteSlot();
        return { status: "login" };
      }
      return null;
    },
    afterSlot() {
      if (location.pathname === DOUYIN_DATA_PATH) return null;
      location.assign(location.origin + DOUYIN_DATA_PATH);
      return { status: "running", phase: "page" };
    },
    client() {
      return typeof window.fetch === "function" ? window.fetch : null;
    },
    read(_, state) {
      return douyinRead(days, state);
    },
  });
}
