#include "src/exports/pickers.h"

#include <sys/stat.h>

#include "core/text/text.h"
#include "src/exports/export_support.h"

namespace pickers {
namespace {

using commands::CommandContext;
using commands::CommandResult;
using tavrelin_core::Json;

std::unexpected<Json> error(std::string text) { return std::unexpected(Json(std::move(text))); }

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The parts of an absolute URL that the link check looks at, read as a URL parser reads them.
struct UrlParts {
    std::string scheme;  // lower case
    bool has_user = false;
    bool has_password = false;
    bool has_host = false;
};

// Host code points that make a host invalid (the space and controls are refused before).
bool valid_host(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') return host.size() > 2 && host.back() == ']' &&
                                   host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") ==
                                       std::string_view::npos;
    return host.find_first_of("#%/:<>?@[\\]^|") == std::string_view::npos;
}

std::optional<UrlParts> parse_url(std::string_view text) {
    if (text.empty() || !ascii_alpha(text.front())) return std::nullopt;
    auto const colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    for (char c : text.substr(0, colon))
        if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    UrlParts parts{lowered(text.substr(0, colon))};
    std::string_view rest = text.substr(colon + 1);
    bool const special = parts.scheme == "http" || parts.scheme == "https";
    std::string_view authority;
    if (special) {
        // Slashes and backslashes after a special scheme all lead to the authority.
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
        authority = rest.substr(0, rest.find_first_of("/\\?#"));
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        authority = rest.substr(0, rest.find_first_of("/?#"));
    } else {
        return parts;  // an opaque path (mailto:…)
    }
    if (auto const at = authority.rfind('@'); at != std::string_view::npos) {
        auto const userinfo = authority.substr(0, at);
        auto const split = userinfo.find(':');
        parts.has_user = !userinfo.substr(0, split).empty();
        parts.has_password = split != std::string_view::npos && !userinfo.substr(split + 1).empty();
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    if (auto const bracket = host.rfind(']'), port_colon = host.rfind(':');
        port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
        auto const port = host.substr(port_colon + 1);
        for (char c : port)
            if (!ascii_digit(c)) return std::nullopt;
        if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return std::nullopt;
        host = host.substr(0, port_colon);
    }
    if (special && !valid_host(host)) return std::nullopt;
    parts.has_host = !host.empty();
    return parts;
}

std::optional<std::string> location_text(std::filesystem::path const& location) {
    return tavrelin_core::path_text(location);
}

}  // namespace

tavrelin_core::Result<void> validate_external_url(std::string_view url) {
    auto refused = [] { return tavrelin_core::fail(std::string(kLinkRefused)); };
    for (char c : url) {
        auto const u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return refused();
    }
    auto parts = parse_url(url);
    if (!parts) return refused();
    if (parts->scheme != "http" && parts->scheme != "https" && parts->scheme != "mailto") return refused();
    if (parts->has_user || parts->has_password) return refused();
    if (parts->scheme != "mailto" && !parts->has_host) return refused();
    return {};
}

CommandResult pick_folder(CommandContext& context) {
    auto* dialogs = context.app().dialogs();
    if (!dialogs) return Json(nullptr);
    auto picked = dialogs->open_and_wait({.title = {}, .start = {}, .filters = {}, .folders = true, .multiple = false,
                                          .standalone = true});
    if (!picked || !*picked || (**picked).empty()) return Json(nullptr);
    return Json(*location_text((**picked).front()));
}

CommandResult pick_material_files(CommandContext& context) {
    auto* dialogs = context.app().dialogs();
    if (!dialogs) return Json(nullptr);
    auto picked = dialogs->open_and_wait({.title = {}, .start = {}, .filters = {}, .folders = false, .multiple = true,
                                          .standalone = true});
    if (!picked || !*picked || (**picked).empty()) return Json(nullptr);
    Json files = Json::array();
    for (auto const& location : **picked) files.push_back(*location_text(location));
    return files;
}

CommandResult open_project_directory(CommandContext& context) {
    auto const& path = context.text("path");
    struct stat metadata {};
    if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &metadata) != 0 || !S_ISDIR(metadata.st_mode))
        return error("Choose an existing directory.");
    auto opened = tavrelin_core::open_and_wait(*exports::services().opener, {.target = path, .reveal = false});
    if (!opened) return error(opened.error());
    return Json(nullptr);
}

CommandResult open_external_url(CommandContext& context) {
    auto const& url = context.text("url");
    if (auto valid = validate_external_url(url); !valid) return error(valid.error());
    auto* opener = exports::services().opener;
    auto opened = exports::or_failed(
        [&]() -> tavrelin_core::Result<bool> {
            return tavrelin_core::open_and_wait(*opener, {.target = url, .reveal = false}).has_value();
        },
        "Could not launch the default browser");
    if (!opened) return error(opened.error());
    if (!*opened) return error("Could not open the default browser");
    return Json(nullptr);
}

}  // namespace pickers
