#include "src/browser/marketing_webview.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "build_config.h"
#include "core/base/log.h"
#include "core/base/random.h"
#include "core/runtime/one_answer.h"
#include "core/text/text.h"
#include "src/browser/web_store.h"

namespace marketing_webview {

namespace {

using tavrelin_core::fail;
using tavrelin_core::net::Url;

std::unexpected<std::string> code(std::string_view text) { return std::unexpected(std::string(text)); }

bool usable(Bounds const& b) {
    return std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.width) && std::isfinite(b.height) &&
           b.width >= 0 && b.height >= 0;
}

constexpr std::string_view kBoundsKeys[] = {"x", "y", "width", "height"};
constexpr tavrelin_core::RecordForm kBoundsForm{
    .name = "struct Bounds", .keys = kBoundsKeys, .required = 4, .longer = "fewer elements in array"};

// The extension as the path's last component gives it: the text after its last ".", none when
// the name has no "." other than a leading one.
std::optional<std::string> extension_of(std::filesystem::path const& path) {
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// The Douyin captcha page: https on port 443, no credentials, its exact host and path.
bool is_captcha_page(Url const& url, PlatformHosts const& hosts) {
    return url.scheme == "https" && !url.has_credentials() && url.effective_port() == 443 && url.host &&
           url.host_kind == tavrelin_core::net::HostKind::Domain && *url.host == hosts.douyin_captcha_host &&
           url.path == "/verifycenter/captcha/v2";
}

bool navigation_handler(std::string const& text, std::vector<std::string> const& domains, PlatformHosts const& hosts) {
    auto url = tavrelin_core::net::parse_url(text);
    if (!url) return false;
    if (navigation_allowed(*url, domains)) return true;
    for (auto const& domain : domains)
        if (domain == hosts.douyin_domain) return is_captcha_page(*url, hosts);
    return false;
}

std::optional<std::string> download_handler(std::string const& source_text, std::string const& proposed_text,
                                            std::vector<std::string> const& domains) {
    // 1. The source to judge: a blob URL by the address of the page that made it.
    auto source = tavrelin_core::net::parse_url(source_text);
    if (source && source->scheme == "blob") source = tavrelin_core::net::parse_url(source->path);
    // 2. Only spreadsheets.
    std::filesystem::path proposed(proposed_text);
    auto extension = extension_of(proposed);
    if (!extension || !tavrelin_core::is_valid_utf8(*extension)) return std::nullopt;
    auto lowered = tavrelin_core::ascii_lower(*extension);
    if (lowered != "xlsx" && lowered != "csv") return std::nullopt;
    // 3. From the platform's own https pages.
    if (!source || source->scheme != "https" || !navigation_allowed(*source, domains)) return std::nullopt;
    // 4. A name and a parent folder.
    auto name = proposed.filename();
    auto parent = proposed.parent_path();
    if (name.empty() || parent.empty()) return std::nullopt;
    // 5. A new folder one level down, so reports never overwrite one another.
    auto folder = parent / (std::string(kReportFolderPrefix) + tavrelin_core::uuid_hyphenated(tavrelin_core::uuid_v4()));
    if (::mkdir(folder.c_str(), 0777) != 0) return std::nullopt;
    // 6. The download goes there.
    return (folder / name).string();
}

}  // namespace

Result<Bounds> read_bounds(Json const& value) {
    // Keys given twice never reach here: the arguments are read refusing duplicates.
    auto record = TRY(tavrelin_core::Record::read(value, kBoundsForm));
    Bounds bounds;
    bounds.x = TRY(record.number("x", "f64"));
    bounds.y = TRY(record.number("y", "f64"));
    bounds.width = TRY(record.number("width", "f64"));
    bounds.height = TRY(record.number("height", "f64"));
    return bounds;
}

PlatformHosts const& built_platform_hosts() {
    static PlatformHosts const hosts{TAVRELIN_DOUYIN_DOMAIN, TAVRELIN_DOUYIN_CAPTCHA_HOST};
    return hosts;
}

bool navigation_allowed(Url const& url, std::vector<std::string> const& domains) {
    if (url.href() == "about:blank") return true;
    if (url.scheme != "https" || url.has_credentials() || url.effective_port() != 443 || !url.host || url.host->empty())
        return false;
    std::string const& host = *url.host;
    for (auto const& entry : domains) {
        // Hosts are read in their ASCII form, lower-cased: every entry is compared in that form too.
        // An entry that has none names no host.
        auto ascii = tavrelin_core::net::domain_to_ascii(entry);
        if (!ascii) continue;
        std::string const& domain = *ascii;
        if (host == domain) return true;
        if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
            return true;
    }
    return false;
}

std::optional<std::array<std::uint8_t, 16>> store_identifier(std::string_view profile_id) {
    if (profile_id.size() != 64) return std::nullopt;
    using tavrelin_core::hex_digit_value;
    for (char c : profile_id)
        if (hex_digit_value(c) < 0) return std::nullopt;
    std::array<std::uint8_t, 16> id{};
    for (std::size_t i = 0; i < 16; ++i)
        id[i] = static_cast<std::uint8_t>(hex_digit_value(profile_id[2 * i]) << 4 |
                                          hex_digit_value(profile_id[2 * i + 1]));
    return id;
}

namespace {

// The loads a page's new-window requests ask of its view. The host's calls wait for the main
// thread, where the request came from, so they run on the blocking pool, on one thread per view at
// most: requests that come faster than they load are folded into the latest, which is the address
// the view ends on anyway.
class NewWindowLoads : public std::enable_shared_from_this<NewWindowLoads> {
public:
    void load(shell::WebViewHost& host, tavrelin_core::Executor& executor, std::string const& label, std::string url) {
        {
            std::lock_guard lock(m_mutex);
            m_next = std::move(url);
            if (m_loading) return;
            m_loading = true;
        }
        executor.spawn_blocking([self = shared_from_this(), &host, label] {
            for (;;) {
                std::string target;
                {
                    std::lock_guard lock(self->m_mutex);
                    if (!self->m_next) {
                        self->m_loading = false;
                        return;
                    }
                    target = std::exchange(self->m_next, std::nullopt).value();
                }
                if (!host.webview_exists(label)) continue;
                if (!host.load_uri(label, target)) tavrelin_core::error_line("Could not open the platform login page");
            }
        });
    }

private:
    std::mutex m_mutex;
    std::optional<std::string> m_next;
    bool m_loading = false;
};

}  // namespace

shell::ChildViewHandlers make_handlers(Environment const& env, std::string const& label,
                                       std::vector<std::string> const& domains, Page const& page) {
    shell::ChildViewHandlers handlers;
    handlers.on_load = [loaded = page.loaded, notifier = page.notifier](shell::LoadEvent event) {
        if (event == shell::LoadEvent::Started) {
            loaded->store(false);
        } else {
            loaded->store(true);
            notifier->notify();
        }
    };
    handlers.on_navigation = [domains, hosts = env.hosts](std::string const& url) {
        return navigation_handler(url, domains, hosts);
    };
    handlers.on_new_window = [host = &env.host, executor = &env.executor, label, domains,
                              loads = std::make_shared<NewWindowLoads>()](std::string const& text) {
        // The window itself is refused by the host; an allowed address opens in the same view.
        auto url = tavrelin_core::net::parse_url(text);
        if (!url || !navigation_allowed(*url, domains)) return;
        loads->load(*host, *executor, label, text);
    };
    handlers.on_download = [domains](std::string const& source, std::string const& proposed) {
        return download_handler(source, proposed, domains);
    };
    handlers.on_download_finished = [](bool succeeded) {
        if (!succeeded) tavrelin_core::error_line("The platform report could not be downloaded");
    };
    return handlers;
}

Result<Page> create(Environment const& env, std::string const& label, Url const& first_url, std::string_view profile_id,
                    std::filesystem::path const& data_folder, std::vector<std::string> domains, Bounds const& bounds) {
    // 1. The rectangle.
    if (!usable(bounds)) return code(kBoundsError);
    // 2. The profile id and the store identifier it gives.
    auto store_id = store_identifier(profile_id);
    if (!store_id) return code(kBrowserError);
    // 3. The view's description, each handler with its own copy of what it needs.
    Page page{label, std::make_shared<std::atomic<bool>>(false), std::make_shared<tavrelin_core::Notifier>(env.executor)};
    shell::ChildViewSpec child{.label = label,
                              .url = first_url.href(),
                              .data_dir = data_folder.string(),
                              .store_id = *store_id,
                              .handlers = make_handlers(env, label, domains, page)};
    // 4. The main window.
    if (!env.host.window_exists(kMainLabel)) return code(kBrowserError);
    // 5. The main web view keeps filling the window under the child.
    if (env.host.webview_exists(kMainLabel) && !env.host.set_autoresize(kMainLabel)) return code(kBrowserError);
    // The store holds the platform's session cookies: its folders are private, made before the web
    // view first touches them, and hold nothing that leads outside (the profile's folder and
    // "marketing-webview" are ours).
    if (auto prepared = web_store::prepare(data_folder, 2); !prepared) return std::unexpected(prepared.error());
    // 6. The child view, at least 1 by 1.
    if (!env.host.add_child_view(kMainLabel, std::move(child), bounds.x, bounds.y, std::max(bounds.width, kMinimumSide),
                                 std::max(bounds.height, kMinimumSide)))
        return code(kBrowserError);
    // 7. Placed; a view that cannot be placed goes again.
    if (auto placed = place(env, label, bounds); !placed) {
        (void)env.host.close(label);
        return std::unexpected(placed.error());
    }
    return page;
}

Result<void> place(Environment const& env, std::string const& label, std::optional<Bounds> const& bounds) {
    if (!bounds) {
        if (!env.host.hide(label)) return code(kBrowserError);
        return {};
    }
    if (!usable(*bounds)) return code(kBoundsError);
    if (!env.host.window_exists(kMainLabel)) return code(kBrowserError);
    auto inner = env.host.inner_size(kMainLabel);
    if (!inner || !(inner->scale > 0)) return code(kBrowserError);
    double const W = inner->width / inner->scale;
    double const H = inner->height / inner->scale;
    double const x = std::clamp(bounds->x, 0.0, W);
    double const y = std::clamp(bounds->y, 0.0, H);
    double const w = std::min(bounds->width, W - x);
    double const h = std::min(bounds->height, H - y);
    if (w < kMinimumSide || h < kMinimumSide) {
        if (!env.host.hide(label)) return code(kBrowserError);
        return {};
    }
    if (!env.host.set_position(label, x, y)) return code(kBrowserError);
    if (!env.host.set_size(label, w, h)) return code(kBrowserError);
    if (!env.host.show(label)) return code(kBrowserError);
    return {};
}

Result<Json> evaluate(Environment const& env, std::string const& label, std::string const& script, ScriptWorld world) {
    // The first answer of the script counts; later ones are dropped.
    tavrelin_core::OneAnswer<std::optional<std::string>> answer;
    shell::ScriptRun run{.world = world == ScriptWorld::Isolated ? std::string(kIsolatedWorld) : std::string(),
                         .max_json_units = kMaxScriptResultBytes};
    auto handed = env.host.evaluate(label, script, run,
                                    [to = answer.sender()](std::optional<std::string> json) { to.send(std::move(json)); });
    if (!handed) return code(kBrowserError);
    auto answered = answer.wait_until(*env.clock, env.clock->now() + kWait);
    if (!answered || !*answered) return code(kBrowserError);
    std::string text = std::move(**answered);
    if (text.size() > kMaxScriptResultBytes) return code(kBrowserError);
    auto value = tavrelin_core::parse_json(text, tavrelin_core::Duplicates::Keep);
    if (!value) return code(kBrowserError);
    return *value;
}

Result<void> ready(Environment const& env, Page const& page) {
    auto const deadline = env.clock->now() + kWait;
    while (!page.loaded->load()) {
        if (!page.notifier->wait_until(*env.clock, deadline)) return code(kBrowserError);
    }
    return {};
}

Result<void> clear_login(Environment const& env, std::string const& label) {
    // The whole erasure, clearing and polling, has one deadline.
    auto const deadline = env.clock->now() + kWait;
    using Count = tavrelin_core::OneAnswer<Result<std::size_t>>;
    // Starts one request of the host and waits for its answer until the deadline.
    auto ask = [&](auto&& start) -> Result<std::size_t> {
        Count answer;
        if (!start(answer.sender())) return code(kBrowserError);
        auto answered = answer.wait_until(*env.clock, deadline);
        if (!answered) return code(kBrowserError);
        return std::move(*answered);
    };
    auto cleared = ask([&](Count::Sender to) {
        return env.host.clear_data(label, [to](Result<void> result) {
            to.send(result ? Result<std::size_t>(0) : Result<std::size_t>(code(kBrowserError)));
        });
    });
    if (!cleared) return code(kBrowserError);
    while (true) {
        auto count = ask([&](Count::Sender to) {
            return env.host.cookie_count(label, [to](Result<std::size_t> result) { to.send(std::move(result)); });
        });
        if (!count) return code(kBrowserError);
        if (*count == 0) return {};
        env.clock->sleep_until(std::min(env.clock->now() + kCookiePoll, deadline));
        if (env.clock->now() >= deadline) return code(kBrowserError);
    }
}

}  // namespace marketing_webview
