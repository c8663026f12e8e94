// WeChat Channels: profile, overview and works of the signed-in account, read through the page's
// own user service. `main(days)` is called with 7 or 30.

const CHANNELS_STATISTIC_PATH = "/micro/statistic/cgi-bin/mmfinderassistant-bin/statistic/";
const CHANNELS_DATA_PATH = "/platform/statistic/post";
const CHANNELS_PAGES = 20;

function channelsSignedIn() {
  const shared = window.$shareData;
  if (!shared || typeof shared !== "object") return false;
  const stores = shared.stores;
  const userStore = stores && typeof stores === "object" ? stores.userStore : undefined;
  return isObject(userStore) && isObject(userStore.finder);
}

function channelsReply(reply) {
  if (!isObject(reply)) fail("sync_format");
  if (replyTooLong(reply)) fail("sync_limit");
  if (reply.errCode !== 0) {
    fail("sync_failed", { responseCode: Number.isInteger(reply.errCode) ? reply.errCode : null });
  }
  if (!isObject(reply.data)) fail("sync_format");
  return reply.data;
}

async function channelsCall(call) {
  let reply;
  try {
    reply = await withGiveUp(call());
  } catch (error) {
    if (error instanceof SyncError) throw error;
    fail("sync_failed");
  }
  return channelsReply(reply);
}

function channelsPost(service, name, params) {
  return channelsCall(() =>
    service.post(location.origin + CHANNELS_STATISTIC_PATH + name, params, { timeout: REQUEST_TIMEOUT_MS, retry: 0 }),
  );
}

async function channelsProfile(service) {
  const data = await channelsCall(() => service.getAuthData());
  const user = data.finderUser;
  if (!isObject(user)) fail("sync_format");
  const account = user.finderUsername;
  const name = nameOf(user.nickname);
  if (typeof account !== "string" || account === "" || name === "") fail("sync_format");
  return { accountId: account, name, fansCount: user.fansCount };
}

// A series of one numeric entry per day of the period, the first entry being the first day.
function channelsSeries(values, period) {
  if (!Array.isArray(values) || values.length !== period.days) fail("sync_format");
  const texts = values.map((value) => numberText(value));
  if (texts.includes("")) fail("sync_format");
  return texts;
}

function channelsAddSeries(metrics, label, values, period, withLine) {
  if (values === undefined || values === null) return null;
  const texts = channelsSeries(values, period);
  metrics.daily(label, new Map(period.list.map((day, i) => [day, texts[i]])), period);
  if (withLine) metrics.line(label, decimalText(texts.reduce((sum, text) => sum + Number(text), 0)));
  return texts;
}

async function channelsWorks(service, period) {
  const rows = [];
  const covers = [];
  const ids = new Set();
  let total = null;
  for (let page = 1; page <= CHANNELS_PAGES; page += 1) {
    const data = await channelsPost(service, "post_list", {
      pageSize: 10,
      currentPage: page,
      sort: 0,
      order: 0,
      startTime: period.firstMs / 1000,
      endTime: Math.floor((period.todayMs - 1) / 1000),
    });
    if (!Array.isArray(data.list)) failFormat("list");
    const count = data.totalCount;
    if (!Number.isInteger(count) || count < 0 || (total !== null && count !== total)) failFormat("list");
    total = count;
    if (total > ITEM_LIMIT) fail("sync_limit");
    if (rows.length === total) break;
    if (data.list.length === 0) fail("sync_limit");
    for (const item of data.list) {
      if (!isObject(item)) failFormat("item");
      const id = item.objectId;
      if (!((typeof id === "string" && id !== "") || (typeof id === "number" && Number.isFinite(id)))) failFormat("id");
      if (ids.has(String(id))) failFormat("duplicate");
      ids.add(String(id));
      const day = dayOf(item.createTime);
      if (day === "") failFormat("date");
      if (!inPeriod(period, day)) failFormat("period");
      const desc = isObject(item.desc) ? item.desc : {};
      if (typeof desc.description !== "string") failFormat("title");
      rows.push([
        cut(desc.description, 300),
        day,
        numberText(item.readCount),
        numberText(item.likeCount),
        numberText(item.favCount),
        numberText(item.commentCount),
        numberText(item.forwardAggregationCount),
      ]);
      const media = Array.isArray(desc.media) && isObject(desc.media[0]) ? desc.media[0] : {};
      covers.push(cover(media.coverUrl));
    }
    if (rows.length > total) fail("sync_limit");
    if (rows.length === total) return { rows, covers };
  }
  if (total !== null && rows.length === total) return { rows, covers };
  fail("sync_limit");
}

async function channelsRead(days, service, state) {
  const period = periodOf(days);
  const profile = await channelsProfile(service);
  state.phase = "overview";
  const range = {
    interval: 3,
    startTs: String(period.firstMs / 1000),
    endTs: String((period.todayMs - DAY_MS) / 1000),
  };
  const metrics = new Metrics();
  const posts = await channelsPost(service, "new_post_total_data", range);
  const totals = posts.totalData;
  if (!isObject(totals) || !Array.isArray(totals.browse)) fail("sync_format");
  for (const [key, label] of [["browse", "观看数"], ["like", "点赞数"], ["fav", "收藏数"], ["comment", "评论数"], ["forwardAggregation", "分享数"]]) {
    channelsAddSeries(metrics, label, totals[key], period, true);
  }
  const fansData = await channelsPost(service, "fans_trend", range);
  const fans = isObject(fansData.totalData) ? fansData.totalData : fansData;
  for (const [key, label] of [["add", "新增关注"], ["netAdd", "净涨粉"], ["reduce", "取消关注"]]) {
    channelsAddSeries(metrics, label, fans[key], period, true);
  }
  const total = channelsAddSeries(metrics, "粉丝总数", fans.total, period, false);
  metrics.line("粉丝总数", total ? total[total.length - 1] : numberText(profile.fansCount));
  state.phase = "works";
  const works = await channelsWorks(service, period);
  const tables = metrics.tables.slice();
  if (works.rows.length > 0) {
    tables.push(table(["作品名称", "发布时间", "观看", "点赞", "收藏", "评论", "分享"], works.rows, works.covers));
  }
  metrics.line("发布数", String(works.rows.length));
  return sameAccountResult(state, profile, () => channelsProfile(service), {
    period: period.text,
    url: location.origin + CHANNELS_DATA_PATH,
    lines: metrics.lines,
    tables,
  });
}

function main(days) {
  return runFrame({
    check() {
      if (location.protocol !== "https:" || location.host !== HOSTS.origin) return { status: "unsupported" };
      if (location.pathname.includes("login") || !channelsSignedIn()) {
        deleteSlot();
        return { status: "login" };
      }
      return null;
    },
    client() {
      const shared = window.$shareData;
      if (typeof shared.getUserService !== "function") return null;
      let service;
      try {
        service = shared.getUserService();
      } catch (_) {
        return null;
      }
      if (!service || typeof service.getAuthData !== "function" || typeof service.post !== "function") return null;
      return service;
    },
    read(service, state) {
      return channelsRead(days, service, state);
    },
  });
}
