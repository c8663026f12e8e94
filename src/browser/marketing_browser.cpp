/*
 * Carries out the page's marketing_browser requests on one embedded marketing web view per view id
 * and identity, working with the web view host and a local analytics service. read_request parses
 * the request and run dispatches it. Layout and Close act under the metadata lock alone, while the
 * other actions wait on the page lock and use the single LivePage the browser holds. Metadata
 * keeps a pending owner (the latest one asked for) and a displayed one. After each wait, desired()
 * is checked again, and "cancelled" is answered once a newer request has replaced the pending view
 * id.
 */
#include "src/browser/marketing_browser.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/log.h"
#include "core/fs/state_dir.h"
#include "core/net/local_service.h"
#include "core/net/url.h"
#include "core/text/text.h"
#include "src/browser/sync_scripts.h"
#include "src/service/sidecar_process.h"

namespace marketing_browser {

namespace {

namespace mw = marketing_webview;
using tavrelin_core::fail;
using tavrelin_core::SortedJson;

constexpr std::string_view kAnalyticsPath = "/v1/marketing/analytics";
constexpr std::string_view kLabelPrefix = "marketing-";

std::unexpected<BrowserError> error(std::string code, std::optional<std::string> detail = std::nullopt) {
    return std::unexpected(BrowserError{std::move(code), std::move(detail)});
}

struct ActionName {
    std::string_view text;
    Action action;
};
// read_request looks the action text up here. An unknown text is refused with all nine accepted
// names listed through unknown_variant.
constexpr ActionName kActions[] = {
    {"open", Action::Open},       {"layout", Action::Layout},         {"close", Action::Close},
    {"reload", Action::Reload},   {"capture", Action::Capture},       {"sync", Action::Sync},
    {"sync_periods", Action::SyncPeriods}, {"disconnect", Action::Disconnect}, {"sign_out", Action::SignOut},
};

// read_request reads action, view_id and identity with required readers and the other six keys
// with optional ones.
constexpr std::string_view kRequestKeys[] = {"action", "view_id", "identity", "platform", "bounds",
                                             "name",   "period",  "days",     "report"};
constexpr tavrelin_core::RecordForm kRequestForm{"struct Request", kRequestKeys, 3};
constexpr std::string_view kReportKeys[] = {"name", "tables"};
constexpr tavrelin_core::RecordForm kReportForm{"struct Report", kReportKeys, 2};
// A Connection comes from the service's reply to native-open or native-sign-out. A reply missing
// any of the four keys fails and is answered browser.
constexpr std::string_view kConnectionKeys[] = {"connection_id", "profile_id", "url", "domains"};
constexpr tavrelin_core::RecordForm kConnectionForm{"struct Connection", kConnectionKeys, 4};

// An empty text gives true. parses_as_uuid calls this only with exactly 32 characters.
bool all_hex(std::string_view text) {
    for (char c : text)
        if (!tavrelin_core::is_hex_digit(c)) return false;
    return true;
}

// Whether the metadata lock may be trusted; a poisoned one is answered "browser".
template <class Fn>
auto with_metadata(MarketingBrowser& browser, Fn fn) -> BrowserResult<decltype(fn(std::declval<Metadata&>()))> {
    // The answer type wraps fn's own result, so Metadata::owns gives BrowserResult<bool> and begin
    // gives a BrowserResult of an optional Owner.
    return browser.metadata.with_lock_or<BrowserResult<decltype(fn(std::declval<Metadata&>()))>>(error("browser"), fn);
}

bool desired(MarketingBrowser& browser, std::string const& view_id) {
    // An unusable lock counts as not desired, so callers answer cancelled instead of going on.
    return browser.metadata.with_lock_or(false, [&](Metadata& m) { return m.desired(view_id); });
}

// The label uses the view id exactly as sent, so a braced id and its bare form name different
// views.
std::string label_of(std::string const& view_id) { return std::string(kLabelPrefix) + view_id; }

// Closes the view of `view_id` when it exists.
BrowserResult<void> close_view(shell::WebViewHost& host, std::string const& view_id) {
    auto label = label_of(view_id);
    // A view that does not exist counts as closed, so a second close of the same id still
    // succeeds.
    if (!host.webview_exists(label)) return {};
    if (!host.close(label)) return error("browser");
    return {};
}

// A failure of the platform view: its code, or the reason its store was refused as the detail of
// "browser".
BrowserError from_code(std::string const& code) {
    // The two shared codes pass through unchanged. Any other text, such as a store's refusal
    // reason, becomes browser with that text as its detail.
    if (code == mw::kBoundsError || code == mw::kBrowserError) return BrowserError{code, std::nullopt};
    return BrowserError{std::string(mw::kBrowserError), code};
}

// The plain success answer, and the same with the state of a synchronisation.
Json plain_success() { return Json{{"ok", true}}; }
Json sync_answer(std::string const& status) { return Json{{"ok", true}, {"sync", status}}; }

// A value of the page or of the report, as the service gets it (keys in ascending byte order).
SortedJson sorted(Json const& value) { return SortedJson(value); }

class LoopbackTransport final : public AnalyticsTransport {
public:
    // Each post creates its own LocalServiceClient with a 20-second timeout from the stored port
    // and token.
    LoopbackTransport(std::uint16_t port, std::string token) : m_port(port), m_token(std::move(token)) {}

    Result<Reply> post(std::string const& identity, std::string const& body, std::size_t limit) override {
        using namespace tavrelin_core::net;
        auto client = TRY(LocalServiceClient::create(m_port, m_token, std::chrono::seconds(20)));
        auto response = client.post_json(kAnalyticsPath, identity, body);
        // A failed request, a body over `limit` and a body that broke off each become a fixed
        // message, so no text from the service is passed on with them.
        if (!response) return fail("the request failed");
        auto status = (*response)->status();
        auto read = read_body(**response, limit);
        if (!read) return fail(read.error() == BodyProblem::TooLarge ? "the reply is too large" : "the reply broke off");
        return Reply{status, std::string(read->begin(), read->end())};
    }

private:
    std::uint16_t m_port;
    std::string m_token;  // secret: never logged or shown
};

}  // namespace

Json BrowserError::to_json() const {
    Json out = {{"code", code}};
    // detail is left out, not written as null, when there is none.
    if (detail) out["detail"] = *detail;
    return out;
}

bool parses_as_uuid(std::string_view text) {
    // Either the urn:uuid: prefix or one pair of braces is removed, not both. Only the layout is
    // checked: 32 hex digits, or 36 characters with hyphens at 8, 13, 18 and 23. Version and
    // variant digits are not checked. For example a braced 38-character id drops to 36 and is then
    // checked position by position.
    if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
    else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
    if (text.size() == 32) return all_hex(text);
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !tavrelin_core::is_hex_digit(text[i])) return false;
    }
    return true;
}

Result<Request> read_request(Json const& value) {
    auto record = TRY(tavrelin_core::Record::read(value, kRequestForm));
    Request request;
    auto action = TRY(record.text("action"));
    auto known = std::ranges::find(kActions, action, &ActionName::text);
    if (known == std::end(kActions)) {
        std::vector<std::string_view> names;
        for (auto const& entry : kActions) names.push_back(entry.text);
        return fail(tavrelin_core::unknown_variant(action, names));
    }
    request.action = known->action;
    request.view_id = TRY(record.text("view_id"));
    request.identity = TRY(record.text("identity"));
    request.platform = TRY(record.optional_text("platform"));
    // bounds, when present, go through the web view module's own reader, and its reason fails the
    // whole request.
    if (auto const* bounds = record.optional("bounds")) request.bounds = TRY(mw::read_bounds(*bounds));
    request.name = TRY(record.optional_text("name"));
    request.period = TRY(record.optional_text("period"));
    // A days value above the u32 maximum fails with u32 named in the reason. An absent days leaves
    // request.days empty.
    if (auto days = TRY(record.optional_unsigned("days", std::numeric_limits<std::uint32_t>::max(), "u32")))
        request.days = static_cast<std::uint32_t>(*days);
    if (auto const* report = record.optional("report")) request.report = TRY(read_report(*report));
    return request;
}

Result<Report> read_report(Json const& value) {
    auto record = TRY(tavrelin_core::Record::read(value, kReportForm));
    // tables may be any JSON value. Its size is checked only when a capture posts it.
    return Report{TRY(record.text("name")), record.required("tables")};
}

Result<Connection> read_connection(Json const& value) {
    auto record = TRY(tavrelin_core::Record::read(value, kConnectionForm));
    Connection connection;
    connection.connection_id = TRY(record.text("connection_id"));
    connection.profile_id = TRY(record.text("profile_id"));
    connection.url = TRY(record.text("url"));
    connection.domains = TRY(record.texts("domains"));
    return connection;
}

std::optional<Owner> Metadata::begin(Owner owner) {
    // The earlier pending owner is simply replaced, which is how a newer open cancels an older
    // one. The displayed owner is taken out and returned so run can close its view.
    pending = std::move(owner);
    return std::exchange(displayed, std::nullopt);
}

bool Metadata::display(Owner const& owner) {
    // Only the owner still pending becomes displayed. pending stays set, so desired() keeps
    // answering true for that view.
    if (pending != owner) return false;
    displayed = owner;
    return true;
}

bool Metadata::close(std::string const& view_id) {
    // pending is cleared for this view too. true means a displayed view was dropped, and only then
    // does run close the platform view.
    if (pending && pending->view_id == view_id) pending.reset();
    if (displayed && displayed->view_id == view_id) {
        displayed.reset();
        return true;
    }
    return false;
}

bool Metadata::owns(std::string const& view_id, std::string const& identity) const {
    // Both view id and identity must match the displayed owner; a pending owner alone is not
    // enough for Layout.
    return displayed && displayed->view_id == view_id && displayed->identity == identity;
}

bool Metadata::desired(std::string const& view_id) const { return pending && pending->view_id == view_id; }

std::shared_ptr<AnalyticsTransport> loopback_transport(std::uint16_t port, std::string token) {
    return std::make_shared<LoopbackTransport>(port, std::move(token));
}

BrowserResult<Json> api(AnalyticsTransport& transport, std::string const& identity, SortedJson const& body) {
    // Only capture-periods bodies take kPeriodsReplyLimit; every other action takes kReplyLimit.
    bool const periods = body.value("action", "") == "capture-periods";
    auto reply = transport.post(identity, tavrelin_core::to_json_text(body), periods ? kPeriodsReplyLimit : kReplyLimit);
    if (!reply) return error("browser");
    auto parsed = tavrelin_core::parse_json(reply->body, tavrelin_core::Duplicates::Keep);
    // A reply that is not JSON answers browser, even with a 2xx status.
    if (!parsed) return error("browser");
    if (reply->status >= 200 && reply->status <= 299) return *parsed;
    // Outside 2xx the reply's code member decides. For example access with status 503 gives
    // company_unavailable, while periods or snapshot give sync_failed only for capture-periods. A
    // missing or unknown code gives browser.
    auto const code = tavrelin_core::text_member(*parsed, "code").value_or("");
    if (code == "access") return error(reply->status == 503 ? "company_unavailable" : "access");
    if (code == "reopen") return error("reopen");
    if (code == "periods" || code == "snapshot") return error(periods ? "sync_failed" : "browser");
    if (code == "no_metrics") return error("no_metrics");
    return error("browser");
}

namespace {

// capture, once the live page is found: the page is read first, then the report's limits are
// checked; nothing is posted when either fails.
BrowserResult<Json> capture(MarketingBrowser& browser, mw::Environment const& env, LivePage& page,
                            Request const& request, AnalyticsTransport& transport) {
    // The service's native-check for this platform and connection must succeed before the page is
    // touched.
    TRY(api(transport, request.identity,
            SortedJson{{"action", "native-check"}, {"platform", page.platform},
                       {"connection_id", page.connection.connection_id}}));
    // Each wait, on the service or on the page, is followed by desired(). A close of this view, or
    // a newer request for another view, turns this capture into cancelled.
    if (!desired(browser, request.view_id)) return error("cancelled");
    if (!mw::ready(env, page.webview)) return error("browser");
    // The capture reads only the document: it runs apart from the page's scripts, whose built-ins
    // it could not trust.
    auto result = mw::evaluate(env, page.webview.label, std::string(sync_scripts::capture_script()), mw::ScriptWorld::Isolated);
    if (!result || !result->is_object()) return error("browser");
    // The captured value must be an object whose url, text and title are strings. Its other
    // members pass through unchecked.
    for (char const* key : {"url", "text", "title"})
        if (auto const* found = tavrelin_core::find_member(*result, key); !found || !found->is_string()) return error("browser");
    if (!desired(browser, request.view_id)) return error("cancelled");
    Json snapshot = std::move(*result);
    if (request.report) {
        auto const& report = *request.report;
        // An empty name, a name over kReportNameMaxBytes, or tables whose JSON text exceeds
        // kReportTablesMaxBytes all fail as browser, and nothing more is posted.
        if (report.name.empty() || report.name.size() > kReportNameMaxBytes) return error("browser");
        if (tavrelin_core::to_json_text(report.tables).size() > kReportTablesMaxBytes) return error("browser");
        snapshot["tables"] = report.tables;
        snapshot["reportName"] = report.name;
    }
    // An absent name or period is sent as JSON null rather than left out.
    auto text_or_null = [](std::optional<std::string> const& text) { return text ? SortedJson(*text) : SortedJson(nullptr); };
    return api(transport, request.identity,
               SortedJson{{"action", "capture"},
                          {"platform", page.platform},
                          {"connection_id", page.connection.connection_id},
                          {"name", text_or_null(request.name)},
                          {"period", text_or_null(request.period)},
                          {"snapshot", sorted(snapshot)}});
}

// sync and sync_periods, once the live page is found: run the platform's script once and act on
// the state it reports.
BrowserResult<Json> synchronize(MarketingBrowser& browser, mw::Environment const& env, LivePage& page,
                                Request const& request, AnalyticsTransport& transport) {
    bool const periods = request.action == Action::SyncPeriods;
    std::optional<std::uint32_t> days;
    // For sync_periods the request's days is ignored: an empty batch uses kDefaultDays and a batch
    // already holding a state uses kLongDays. A plain sync first drops any batch and passes the
    // request's days, which may be none.
    if (periods) {
        if (!sync_scripts::takes_days(page.platform)) return error("unsupported");
        days = page.batch.empty() ? kDefaultDays : kLongDays;
    } else {
        page.batch.clear();
        days = request.days;
    }
    // An error from building the script passes up unchanged.
    auto script = TRY(synchronization_script(page.platform, days, browser.scripts));
    if (!mw::ready(env, page.webview)) return error("browser");
    auto evaluated = mw::evaluate(env, page.webview.label, script);
    if (!evaluated) return error("browser");
    Json const state = std::move(*evaluated);
    if (!desired(browser, request.view_id)) return error("cancelled");

    // running and login answer ok with that status, and login also drops the batch. ready ends
    // there only for one platform. sync_limit and sync_access become errors of the same name.
    // sync_store_unavailable keeps the batch. Any other status than complete fails as sync_failed.
    auto const status = tavrelin_core::text_member(state, "status").value_or("");
    if (status == "running") return sync_answer(status);
    if (status == "login") {
        page.batch.clear();
        return sync_answer(status);
    }
    if (status == "ready" && page.platform == "taobao") return sync_answer(status);
    if (status == "sync_limit" || status == "sync_access") {
        page.batch.clear();
        return error(status);
    }
    if (status == "sync_store_unavailable") return error(status);
    if (status != "complete") {
        page.batch.clear();
        auto detail = failure_detail(state);
        // Only the part before the first '/' is logged; for example detail a/b logs a. The page
        // gets the whole detail.
        auto const phase = detail.substr(0, detail.find('/'));
        tavrelin_core::error_line("Marketing synchronization could not complete: " + phase);
        return error("sync_failed", detail);
    }

    // Complete: the page forgets the state before its result goes to the service.
    if (!mw::evaluate(env, page.webview.label, "delete window.__tavrelinAnalyticsSync, true")) return error("browser");
    if (!desired(browser, request.view_id)) return error("cancelled");
    // A plain sync posts one capture built from the script's final state.
    if (!periods) {
        auto payload = capture_payload(state);
        return api(transport, request.identity,
                   SortedJson{{"action", "capture"},
                              {"platform", page.platform},
                              {"connection_id", page.connection.connection_id},
                              {"name", sorted(payload["name"])},
                              {"period", sorted(payload["period"])},
                              {"snapshot", sorted(payload["snapshot"])}});
    }
    // Until accept yields a pair, the page is answered running. With a pair, both states are
    // posted together in one capture-periods call.
    auto pair = TRY(page.batch.accept(state));
    if (!pair) return sync_answer("running");
    return api(transport, request.identity,
               SortedJson{{"action", "capture-periods"},
                          {"platform", page.platform},
                          {"connection_id", page.connection.connection_id},
                          {"captures", SortedJson::array({sorted(capture_payload(pair->first)),
                                                          sorted(capture_payload(pair->second))})}});
}

}  // namespace

BrowserResult<Json> run(MarketingBrowser& browser, shell::App& app, Request const& request,
                        AnalyticsTransport& transport) {
    // Entry (the caller guard admits the main view only): a view id that reads as a UUID, before
    // any lock.
    if (!parses_as_uuid(request.view_id)) return error("access");
    auto* host = app.web_views();
    if (!host) return error("browser");
    mw::Environment env{*host, app.executor(), browser.clock, browser.hosts};
    auto const label = label_of(request.view_id);
    Owner const owner{request.view_id, request.identity};

    // Layout and Close do not take the page lock, so they answer while another action waits on it.
    // These are the actions prompt picks out.
    switch (request.action) {
        case Action::Layout: {
            auto owns = TRY(with_metadata(browser, [&](Metadata& m) { return m.owns(request.view_id, request.identity); }));
            if (!owns) return error("cancelled");
            // A view whose window has gone answers reopen, so the page opens it again.
            if (!host->webview_exists(label)) return error("reopen");
            if (auto placed = mw::place(env, label, request.bounds); !placed) return std::unexpected(from_code(placed.error()));
            return plain_success();
        }
        case Action::Close: {
            // The owner leaves the metadata first. The platform view is closed only when it was
            // displayed, and the answer is ok otherwise.
            auto had = TRY(with_metadata(browser, [&](Metadata& m) { return m.close(request.view_id); }));
            if (had) TRY(close_view(*host, request.view_id));
            return plain_success();
        }
        default:
            break;
    }

    // Open, disconnect and sign_out become the pending owner before waiting. The previously
    // displayed view is closed at once, so a request for another view that is waiting or running
    // then sees cancelled.
    bool const changes_owner =
        request.action == Action::Open || request.action == Action::Disconnect || request.action == Action::SignOut;
    if (changes_owner) {
        auto previous = TRY(with_metadata(browser, [&](Metadata& m) { return m.begin(owner); }));
        if (previous) TRY(close_view(*host, previous->view_id));
    }
    // One page action runs at a time from here on, and the check after the wait drops a request
    // that lost its turn to a newer one.
    auto held = browser.page_lock.lock_and_wait();
    if (!desired(browser, request.view_id)) return error("cancelled");

    if (!changes_owner) {
        auto& page = browser.page;
        // Reload, capture and sync need the live page to match the view id and identity, and its
        // window to still exist; otherwise the page is asked to reopen.
        if (!page || page->view_id != request.view_id || page->identity != request.identity ||
            !host->webview_exists(label))
            return error("reopen");
        if (request.action == Action::Reload) {
            TRY(api(transport, request.identity,
                    SortedJson{{"action", "native-check"},
                               {"platform", page->platform},
                               {"connection_id", page->connection.connection_id}}));
            if (!desired(browser, request.view_id)) return error("cancelled");
            page->batch.clear();
            if (!mw::ready(env, page->webview)) return error("browser");
            // The loaded flag is cleared before the reload, so the ready() after it does not see
            // the previous load's flag.
            page->webview.loaded->store(false);
            if (!host->reload(label)) return error("browser");
            if (!mw::ready(env, page->webview)) return error("browser");
            return plain_success();
        }
        if (request.action == Action::Capture) return capture(browser, env, *page, request, transport);
        return synchronize(browser, env, *page, request, transport);
    }

    // open, disconnect, sign_out.
    TRY(close_view(*host, request.view_id));
    browser.page.reset();
    // platform is required only for these three actions.
    if (!request.platform) return error("browser");
    // For example bounds of 0 by 0, or no bounds at all, send reconnect false.
    bool const reconnect = request.bounds && request.bounds->width >= 1 && request.bounds->height >= 1;
    auto reply = TRY(api(transport, request.identity,
                         SortedJson{{"action", request.action == Action::SignOut ? "native-sign-out" : "native-open"},
                                    {"platform", *request.platform},
                                    {"reconnect", reconnect}}));
    auto connection = read_connection(reply);
    if (!connection) return error("browser");
    auto url = tavrelin_core::net::parse_url(connection->url);
    if (!url) return error("browser");
    // The URL must be https and allowed by the connection's own domain list. Failing this is
    // answered cancelled, like a superseded request.
    if (!mw::navigation_allowed(*url, connection->domains) || url->scheme != "https" ||
        !desired(browser, request.view_id))
        return error("cancelled");
    // Open loads the service's URL. Disconnect and sign_out make the view on about:blank, only to
    // reach its store.
    auto first = request.action == Action::Open ? *url : tavrelin_core::net::parse_url("about:blank").value();
    // Each profile id gets its own store folder under the state directory.
    auto folder = tavrelin_core::state_dir_for(tavrelin_core::kProfile) / "marketing-webview" / connection->profile_id;
    auto page = mw::create(env, label, first, connection->profile_id, folder, connection->domains,
                           request.bounds.value_or(mw::Bounds{0, 0, 1, 1}));
    if (!page) return std::unexpected(from_code(page.error()));
    // A newer request may have replaced the pending owner while the view was made. In that case
    // the new view is closed and the answer is cancelled.
    auto displayed = TRY(with_metadata(browser, [&](Metadata& m) { return m.display(owner); }));
    if (!displayed) {
        TRY(close_view(*host, request.view_id));
        return error("cancelled");
    }
    if (request.action == Action::Open) {
        browser.page = LivePage{*page, request.view_id, request.identity, *request.platform, *connection, {}};
        return plain_success();
    }
    // disconnect and sign_out: the new view only erases the sign-in of its store.
    if (!host->hide(label)) return error("browser");
    // Clearing, closing and removing from the metadata all run before any result is checked, so
    // the view is closed even when clearing fails. The first failure among metadata, clearing and
    // closing is then answered.
    auto cleared = mw::clear_login(env, label);
    auto closed = close_view(*host, request.view_id);
    bool const removed = browser.metadata.with_lock_or(false, [&](Metadata& m) {
        m.close(request.view_id);
        return true;
    });
    if (!removed) return error("browser");
    if (!cleared) return error("browser");
    if (!closed) return std::unexpected(closed.error());
    // The service is told sign-out or disconnect only after the store's sign-in is cleared.
    return api(transport, request.identity,
               SortedJson{{"action", request.action == Action::SignOut ? "sign-out" : "disconnect"},
                          {"platform", *request.platform},
                          {"connection_id", connection->connection_id}});
}

commands::CommandResult marketing_browser(commands::CommandContext& context) {
    // The request may be an object or an array of its members. A refused request is answered as
    // text through invalid_arg.
    auto request = read_request(context.object_or_array("request"));
    if (!request) return commands::error_answer(context.invalid_arg("request", request.error()));
    auto browser = context.require<MarketingBrowser>();
    // A missing state answers the structured browser error rather than require's text.
    if (!browser) return std::unexpected(BrowserError{"browser", std::nullopt}.to_json());
    // A transport set on the state is used as it is. Otherwise this call makes a loopback client
    // from the sidecar's port and token.
    std::shared_ptr<AnalyticsTransport> transport = (*browser)->transport;
    if (!transport) {
        auto server = context.require<sidecar_process::ServerProcess>();
        if (!server) return std::unexpected(BrowserError{"browser", std::nullopt}.to_json());
        transport = loopback_transport((*server)->port, (*server)->api_token);
    }
    auto result = run(**browser, context.app(), *request, *transport);
    if (!result) return std::unexpected(result.error().to_json());
    return *result;
}

// Looks at the arguments as sent: the action is the request object's action member, or the first
// member of a request array. Only layout and close count as prompt.
bool prompt(Json const& args) {
    Json const* request = tavrelin_core::find_member(args, "request");
    Json const* action = nullptr;
    if (request && request->is_object()) action = tavrelin_core::find_member(*request, "action");
    else if (request && request->is_array() && !request->empty()) action = &request->front();
    return action && action->is_string() && (*action == "layout" || *action == "close");
}

}  // namespace marketing_browser
