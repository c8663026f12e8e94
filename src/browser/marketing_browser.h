// The platform browser command, `marketing_browser`: opens, places, reloads, closes, disconnects
// and signs out of the one platform view, captures its page or runs the platform's
// synchronisation script in it, and tells the local service of each through
// POST /v1/marketing/analytics.
//
// Two locks: the metadata lock (owners, held only for one Metadata operation) and the page lock
// (a FIFO lock held for a whole open, reload, capture, sync, disconnect or sign-out, so those run one after the
// other in the order they asked). layout and close take only the metadata lock and are answered
// at once; a close, or the owner change of a newer open, makes a running action answer
// "cancelled" at its next checkpoint. Lock order: page lock, then metadata lock inside it.
//
// Threads: the command blocks its thread while it waits (page lock, service, page loads), so its
// row runs on the blocking pool, in its row's lane; layout and close, which never take the page
// lock, run in a lane of their own (prompt()) and answer at once whatever waits in the other. It
// never runs on the main thread, whose work it waits for.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/guarded.h"
#include "core/base/result.h"
#include "core/runtime/async_mutex.h"
#include "core/runtime/clock.h"
#include "core/text/json.h"
#include "src/bridge/commands.h"
#include "src/browser/marketing_webview.h"

namespace marketing_browser {

using tavrelin_core::Json;
using tavrelin_core::Result;

// The error value of the command: a code and an optional detail.
struct BrowserError {
    std::string code;
    std::optional<std::string> detail;
    [[nodiscard]] Json to_json() const;
};
template <class T>
using BrowserResult = std::expected<T, BrowserError>;

// A report file's tables that a capture sends instead of the page's: an object with both keys
// (others ignored) or an array of the two. Their limits are checked at capture time.
struct Report {
    std::string name;
    Json tables;
};
[[nodiscard]] Result<Report> read_report(Json const& value);

enum class Action { Open, Layout, Close, Reload, Capture, Sync, SyncPeriods, Disconnect, SignOut };

struct Request {
    Action action = Action::Open;
    std::string view_id;  // as sent
    std::string identity;
    std::optional<std::string> platform;
    std::optional<marketing_webview::Bounds> bounds;
    std::optional<std::string> name;
    std::optional<std::string> period;
    std::optional<std::uint32_t> days;
    std::optional<Report> report;
};

// Reads the request record: an object (unknown keys ignored) or an array of its nine members in
// order. The error is the reader's reason.
[[nodiscard]] Result<Request> read_request(Json const& value);

// Whether the text is a UUID in one of the usual forms: hyphenated, 32 bare hexadecimal digits,
// in braces, or as a "urn:uuid:" URN.
[[nodiscard]] bool parses_as_uuid(std::string_view text);

// The service's answer to "native-open" and "native-sign-out": an object, or an array of four.
struct Connection {
    std::string connection_id;
    std::string profile_id;
    std::string url;
    std::vector<std::string> domains;
};
[[nodiscard]] Result<Connection> read_connection(Json const& value);

struct Owner {
    std::string view_id;
    std::string identity;
    bool operator==(Owner const&) const = default;
};

// Who asked for the view last (pending) and whose view is shown (displayed).
struct Metadata {
    std::optional<Owner> pending;
    std::optional<Owner> displayed;

    // Makes `owner` pending and forgets the displayed owner, whom it returns.
    std::optional<Owner> begin(Owner owner);
    // The pending owner becomes displayed too; false when `owner` is no longer pending.
    bool display(Owner const& owner);
    // Forgets the pending and displayed owners of `view_id`; true when the displayed one had it.
    bool close(std::string const& view_id);
    [[nodiscard]] bool owns(std::string const& view_id, std::string const& identity) const;
    [[nodiscard]] bool desired(std::string const& view_id) const;
};

// The local service's analytics endpoint: one POST per call, on a new client.
class AnalyticsTransport {
public:
    struct Reply {
        int status = 0;
        std::string body;
    };
    virtual ~AnalyticsTransport() = default;
    // Sends `body` with the identity as the user header (also when empty). Fails when the request
    // cannot be made, fails or times out, or the reply body is longer than `limit`.
    [[nodiscard]] virtual Result<Reply> post(std::string const& identity, std::string const& body, std::size_t limit) = 0;
};

// The transport on the loopback client: http://127.0.0.1:{port}, the token, no proxy, no
// redirects, 20 seconds for the whole exchange.
[[nodiscard]] std::shared_ptr<AnalyticsTransport> loopback_transport(std::uint16_t port, std::string token);

inline constexpr std::size_t kReplyLimit = 512'000;
inline constexpr std::size_t kPeriodsReplyLimit = 1'024'000;

// Posts `body` (written compact, keys in ascending byte order) and maps a non-2xx reply's code.
[[nodiscard]] BrowserResult<Json> api(AnalyticsTransport& transport, std::string const& identity,
                                      tavrelin_core::SortedJson const& body);

// ---- synchronisation ----

// Where the synchronisation scripts come from: the script text of a platform key, none when the
// program has no script for it.
using ScriptSource = std::function<std::optional<std::string_view>(std::string_view platform_key)>;
[[nodiscard]] ScriptSource built_scripts();

inline constexpr std::uint32_t kDefaultDays = 7;
inline constexpr std::uint32_t kLongDays = 30;

// The text to evaluate for a synchronisation of `platform_key` over `days` (7 when absent), or
// "unsupported".
[[nodiscard]] BrowserResult<std::string> synchronization_script(std::string_view platform_key,
                                                                std::optional<std::uint32_t> days,
                                                                ScriptSource const& source = built_scripts());

// The 7-day result of a periods synchronisation, waiting for its 30-day partner.
class PeriodBatch {
public:
    struct Pair {
        Json first;   // the held (7-day) state
        Json second;  // the new (30-day) state
    };
    // Holds a completed state (none: held) or gives the pair; "sync_failed" when a state has no
    // account or the two accounts differ (the batch is then empty).
    [[nodiscard]] BrowserResult<std::optional<Pair>> accept(Json state);
    void clear() { m_held.reset(); }
    [[nodiscard]] bool empty() const { return !m_held; }

private:
    std::optional<Json> m_held;
};

// The period capture of a completed state: exactly `name`, `period` and `snapshot`, null when
// the state lacks one.
[[nodiscard]] Json capture_payload(Json const& state);

// The detail of a failing state: "phase/kind/http/code".
[[nodiscard]] std::string failure_detail(Json const& state);

inline constexpr std::size_t kReportNameMaxBytes = 600;
inline constexpr std::size_t kReportTablesMaxBytes = 200'000;

// The live platform view as the page slot keeps it.
struct LivePage {
    marketing_webview::Page webview;
    std::string view_id;
    std::string identity;
    std::string platform;
    Connection connection;
    PeriodBatch batch;  // empty when the page is stored
};

// The shared state of the platform browser, registered at start-up with no owners and an empty
// page slot.
class MarketingBrowser {
public:
    static constexpr std::string_view kStateName = "Marketing browser";

    // Test seams: the clock of the waits, the platform hosts, the transport (none: the loopback
    // transport of the running service) and the state folder (none: the program's).
    std::shared_ptr<tavrelin_core::Clock> clock = tavrelin_core::steady_clock();
    marketing_webview::PlatformHosts hosts = marketing_webview::built_platform_hosts();
    std::shared_ptr<AnalyticsTransport> transport;
    ScriptSource scripts = built_scripts();

    explicit MarketingBrowser(tavrelin_core::Executor& executor) : page_lock(executor) {}

    tavrelin_core::Guarded<Metadata> metadata;
    // Taken with lock_and_wait(): callers get it in the order they asked, each on its own thread.
    tavrelin_core::AsyncMutex page_lock;
    std::optional<LivePage> page;  // only under page_lock
};

// The command, argument `request`.
[[nodiscard]] commands::CommandResult marketing_browser(commands::CommandContext& context);
// Its prompt calls (commands::Prompt): layout and close, which wait neither on the service nor on
// the page lock, so they never queue behind opens waiting on a silent service.
[[nodiscard]] bool prompt(Json const& args);

// The command's work once the request is read, for tests that drive it without the table.
[[nodiscard]] BrowserResult<Json> run(MarketingBrowser& browser, shell::App& app, Request const& request,
                                      AnalyticsTransport& transport);

}  // namespace marketing_browser
