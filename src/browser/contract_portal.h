// The contract portal: an outside contract-management web application shown in a window of its
// own ("contract-portal"), confined to the origins its entry allows. The page's description (a
// ContractPortalEntry from the local service) is checked here; plain http is allowed only to
// private and loopback addresses.
//
//     auto checked = TRY(contract_portal::validate_contract_portal_entry(entry));
//     contract_portal::contract_navigation_allowed(url, checked.origins);
//
// Threads: the rules are plain functions; the command runs as a task and does its window work on
// the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/net/url.h"
#include "core/text/json.h"
#include "src/bridge/commands.h"

namespace contract_portal {

using tavrelin_core::Json;
using tavrelin_core::Result;

inline constexpr std::string_view kLabel = "contract-portal";
inline constexpr std::string_view kTitle = "tavrelin-fwh · Contract Management";
inline constexpr int kWidth = 1280, kHeight = 820, kMinWidth = 900, kMinHeight = 600;
inline constexpr std::size_t kMaxAllowedOrigins = 16;
// The event the main page gets once the portal window has gone: closed by its own close button, or
// destroyed with the main window's close or the quit.
inline constexpr std::string_view kClosedEvent = "contract-portal-closed";

struct ContractPortalEntry {
    std::uint16_t schema_version = 0;
    std::string kind;
    std::string url;
    std::string auth_mode;
    std::vector<std::string> allowed_origins;
};

// Reads the argument record: unknown keys ignored; the error is the reader's reason.
[[nodiscard]] Result<ContractPortalEntry> read_entry(Json const& value);

struct CheckedEntry {
    tavrelin_core::net::Url start;
    std::string origin;              // the start URL's origin text
    std::set<std::string> origins;   // the allowed-origin set, the start origin among them
};

[[nodiscard]] Result<CheckedEntry> validate_contract_portal_entry(ContractPortalEntry const& entry);
// The URL's origin text, once it passes the portal's checks (a bare origin: nothing after "/").
[[nodiscard]] Result<std::string> managed_web_origin(tavrelin_core::net::Url const& url, bool bare_origin);
// Whether plain http may go to the URL's host: localhost, 127/8, 10/8, 172.16/12, 192.168/16,
// ::1, fc00::/7, fe80::/10.
[[nodiscard]] bool private_http_host(tavrelin_core::net::Url const& url);
// http(s) URLs whose origin is in the set, blob URLs by their inner origin; nothing else.
[[nodiscard]] bool contract_navigation_allowed(std::string_view url, std::set<std::string> const& origins);
// The window's download policy: the navigation rule on the download's source URL.
[[nodiscard]] bool contract_download_allowed(std::string_view url, std::set<std::string> const& origins);

// The folder of the portal's own web data store, in the state directory.
[[nodiscard]] std::filesystem::path portal_data_folder();

// Command `open_contract_portal` (argument `entry`).
[[nodiscard]] commands::CommandResult open_contract_portal(commands::CommandContext& context);

}  // namespace contract_portal
