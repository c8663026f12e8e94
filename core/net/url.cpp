/*
 * Parses absolute URLs into Url values the way browsers read them, and serialises them back.
 * parse_url() trims the text, takes the scheme, and cuts off the fragment and query. It then
 * splits the authority with split_authority(), which uses GUri for the host and port, and judges
 * the host with parse_host(). parse_host() chooses IPv6, opaque, IPv4 or domain handling.
 * special_path() resolves dot segments, and encode() applies each part's percent-encode set.
 * href() and web_origin() rebuild text from the parsed fields; web_origin() and file_url_path()
 * call parse_url() themselves.
 */
#include "core/net/url.h"

#include <arpa/inet.h>
#include <glib.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/text/text.h"

namespace tavrelin_core::net {

namespace {

constexpr std::array<std::string_view, 6> kSpecialSchemes = {"http", "https", "ws", "wss", "ftp", "file"};

// The percent-encode sets of the URL standard, for bytes below 0x80 (every byte from 0x80 on, and
// every C0 control, is always encoded; the UTF-8 text is encoded byte by byte).
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes below 0x20 and above 0x7E are in every set, so C0Control adds nothing beyond them. Each
// other set adds its own printable characters: a space in a path is encoded while ':' stays.
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    auto among = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
        case EncodeSet::C0Control: return false;
        case EncodeSet::Fragment: return among(" \"<>`");
        case EncodeSet::Query: return among(" \"#<>");
        case EncodeSet::SpecialQuery: return among(" \"#<>'");
        case EncodeSet::Path: return among(" \"#<>?`{}");
        case EncodeSet::Userinfo: return among(" \"#<>?`{}/:;=@[\\]^|");
    }
    return true;
}

// Works byte by byte, so a two-byte UTF-8 character becomes two escapes. Each encoded byte is
// written as '%' followed by hex_upper of that single byte.
std::string encode(std::string_view text, EncodeSet set) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (in_set(c, set)) {
            out += '%';
            out += hex_upper({&c, 1});
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// ---- hosts ----

// One part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    // "0x" switches to hexadecimal and any other leading zero to octal. "0x1A" gives 26 and "017"
    // gives 15. "0" alone stays decimal 0, and "08" fails because 8 is not an octal digit.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (unsigned char c : part) {
        unsigned digit;
        if (radix == 16 && is_hex_digit(c)) digit = static_cast<unsigned>(hex_digit_value(c));
        else if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        else return std::nullopt;
        value = value * radix + digit;
        // Clamping at 2^32 stops a long digit string from overflowing uint64, and the clamped
        // value still fails every later range check.
        if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // large enough to fail; no overflow
    }
    return value;
}

// An empty host gives one empty part, and a trailing dot gives a final empty part ("a.b." gives a,
// b, ""), so the result is never empty.
std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = host.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(host.substr(start));
            break;
        }
        parts.push_back(host.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

// Whether the host's last label is a number, which makes the whole host an IPv4 address.
bool ends_in_number(std::string_view host) {
    // One trailing dot is ignored, as in "1.2.3.4.". A host that is only empty is not a number.
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    // An all-decimal label counts even when ipv4_number would refuse it, so "a.09" goes to
    // parse_ipv4 and fails there instead of becoming a domain.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = ipv4_number(part);
        if (!number) return fail("invalid IPv4 address");
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail("invalid IPv4 address");
    std::uint64_t last_limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= last_limit) return fail("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    // Each earlier number fills one byte from the top. Numbers 192, 168, 257 give 192<<24 +
    // 168<<16 + 257, written 192.168.1.1.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// "[...]" with the address written as the URL standard serialises it: lower-case hexadecimal
// without leading zeros, the first longest run of two or more zero pieces written "::".
Result<std::string> parse_ipv6(std::string_view inside) {
    std::string text(inside);
    std::array<unsigned char, 16> bytes{};
    // A '%' zone identifier is refused first. inet_pton then does the actual parse into 16 bytes,
    // from which the eight pieces are rebuilt.
    if (text.find('%') != std::string::npos || ::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1)
        return fail("invalid IPv6 address");
    std::array<unsigned, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
    // best_length starts at 1, so only runs of two or more zero pieces qualify. The strict > keeps
    // the first of equal runs: 1:0:0:2:0:0:3:4 is written [1::2:0:0:3:4].
    int best_start = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            // At the start, the run needs both colons; elsewhere the previous piece already wrote
            // one. A run reaching the end leaves the pair last, as in [1::], and all zeros give
            // [::].
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        char piece[8];
        std::snprintf(piece, sizeof piece, "%x", pieces[i]);
        out += piece;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

bool forbidden_host_char(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
           c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// Domains refuse more than opaque hosts: every C0 control, '%' and DEL as well.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F; }

struct Host {
    std::string text;
    HostKind kind;
};

bool has_punycode_label(std::string_view lowered) {
    for (auto label : split_dots(lowered))
        if (label.starts_with("xn--")) return true;
    return false;
}

Result<Host> parse_host(std::string_view raw, bool special, bool bracketed) {
    // A non-special host is refused for any forbidden character. Anything else it holds is kept,
    // with controls and non-ASCII bytes percent-encoded.
    if (bracketed) return Host{TRY(parse_ipv6(raw)), HostKind::Ipv6};
    if (!special) {
        for (unsigned char c : raw)
            if (forbidden_host_char(c)) return fail("invalid host");
        return Host{encode(raw, EncodeSet::C0Control), HostKind::Opaque};
    }
    // Special hosts are percent-decoded before IDNA conversion, so "ex%61mple.com" becomes
    // example.com. The forbidden-character check then runs on the converted text.
    std::string domain = TRY(domain_to_ascii(percent_decode(raw)));
    for (unsigned char c : domain)
        if (forbidden_domain_char(c)) return fail("invalid host");
    // A numeric last label sends the whole host to IPv4, which normalises forms such as "0x7f.1"
    // to 127.0.0.1.
    if (ends_in_number(domain)) return Host{TRY(parse_ipv4(domain)), HostKind::Ipv4};
    return Host{domain, HostKind::Domain};
}

// ---- paths ----

bool single_dot(std::string_view segment) { return segment == "." || ascii_lower(segment) == "%2e"; }
// Compares after lower-casing, so ".%2E" counts the same as "..".
bool double_dot(std::string_view segment) {
    auto s = ascii_lower(segment);
    return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// The path of a special URL from the text after its authority (backslashes already slashes).
std::string special_path(std::string_view text) {
    // One leading slash is dropped. A trailing ".." or "." leaves an empty last segment, which
    // keeps the trailing slash: "/a/b/.." gives "/a/". ".." at the root pops nothing. Empty text
    // gives "/".
    if (!text.empty() && text.front() == '/') text.remove_prefix(1);
    std::vector<std::string> segments;
    while (true) {
        auto slash = text.find('/');
        bool last = slash == std::string_view::npos;
        auto segment = text.substr(0, slash);
        if (double_dot(segment)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(encode(segment, EncodeSet::Path));
        }
        if (last) break;
        text.remove_prefix(slash + 1);
    }
    std::string path;
    for (auto const& segment : segments) path += "/" + segment;
    return path;
}

// The path of a non-special URL with an authority: dot segments resolved the same way.
std::string authority_path(std::string_view text) {
    // An empty path stays empty here, where special_path would give "/".
    if (text.empty()) return "";
    return special_path(text);
}

bool valid_utf8(std::string_view text) {
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// Splits "user:pass@host:port" with GUri. Every "@" but the last belongs to the user information,
// as browsers read it, so the others are escaped before GUri (which splits at the first) sees them.
struct Authority {
    std::string username;
    std::optional<std::string> password;
    std::string host;
    bool bracketed = false;
    std::optional<std::uint16_t> port;
};

Result<Authority> split_authority(std::string_view scheme, std::string_view authority) {
    std::string text(authority);
    // Splitting at the last '@' puts any earlier '@' in the userinfo, where encode() escapes it.
    // GUri is given only the text after the last '@'.
    auto last_at = text.rfind('@');
    std::string userinfo, hostport = text;
    if (last_at != std::string::npos) {
        userinfo = text.substr(0, last_at);
        hostport = text.substr(last_at + 1);
    }
    Authority out;
    if (last_at != std::string::npos) {
        // Only the first ':' separates the user from the password; later colons are encoded into
        // the password. An empty password is dropped, so "u:@h" has a username and no password.
        auto colon = userinfo.find(':');
        out.username = encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
        if (colon != std::string::npos) {
            auto password = encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
            if (!password.empty()) out.password = password;
        }
    }
    // GUri reads the host and port; a lone "%" or another byte it refuses in a host refuses the URL.
    std::string for_guri = std::string(scheme) + "://" + hostport;
    gchar* host = nullptr;
    gint port = -1;
    GError* error = nullptr;
    gboolean split = g_uri_split_network(for_guri.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS),
                                         nullptr, &host, &port, &error);
    if (!split) {
        // The refusal becomes "invalid port" or "invalid host", chosen by the text of GLib's
        // message.
        std::string reason = error && std::strstr(error->message, "ort") ? "invalid port" : "invalid host";
        g_clear_error(&error);
        return fail(reason);
    }
    out.host = host ? host : "";
    g_free(host);
    // For a bracketed host, GUri's host is replaced by the text between '[' and the first ']', and
    // parse_ipv6 judges that text.
    out.bracketed = !hostport.empty() && hostport.front() == '[';
    if (out.bracketed) {
        // GUri gives the address without brackets; only the brackets' content is judged.
        auto close = hostport.find(']');
        if (close == std::string::npos) return fail("invalid host");
        out.host = hostport.substr(1, close - 1);
    }
    // GUri leaves port at -1 when none is written, so port then stays none.
    if (port >= 0) out.port = static_cast<std::uint16_t>(port);
    return out;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
    for (auto special : kSpecialSchemes)
        if (scheme == special) return true;
    return false;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::optional<std::uint16_t> Url::effective_port() const { return port ? port : default_port(scheme); }

std::string Url::host_name() const {
    if (!host) return "";
    // IPv6 hosts are stored with brackets, so the first and last characters are cut off.
    if (host_kind == HostKind::Ipv6) return host->substr(1, host->size() - 2);
    return *host;
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (has_credentials()) {
            out += username;
            if (password) out += ":" + *password;
            out += "@";
        }
        out += *host;
        // Appended in two steps: GCC 12 warns (-Wrestrict, falsely) on ":" + std::to_string(...).
        if (port) out.append(":").append(std::to_string(*port));
    } else if (!opaque_path && path.starts_with("//")) {
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::string web_origin(Url const& url, std::string_view app_scheme) {
    auto const& scheme = url.scheme;
    bool const app = !app_scheme.empty() && scheme == app_scheme;
    if (scheme == "blob") {
        // The opaque path of a blob URL is parsed as a URL of its own. A nested blob therefore
        // gives "null", since its inner scheme is neither web nor the app scheme.
        auto inner = parse_url(url.path);
        if (!inner) return "null";
        bool const web = inner->scheme == "http" || inner->scheme == "https";
        bool const inner_app = !app_scheme.empty() && inner->scheme == app_scheme;
        return web || inner_app ? web_origin(*inner, app_scheme) : "null";
    }
    bool const tuple = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
    if (!tuple && !app) return "null";
    // URLs without a host have an opaque origin, and so does an app URL whose host is empty.
    if (!url.host || (app && url.host->empty())) return "null";
    // Only the app scheme's host is lower-cased here. Special hosts were already lower-cased or
    // normalised by parse_url, and a default port was already dropped.
    std::string out = scheme + "://" + (app ? ascii_lower(*url.host) : *url.host);
    // Appended in two steps: GCC 12 warns (-Wrestrict, falsely) on ":" + std::to_string(...).
    if (url.port) out.append(":").append(std::to_string(*url.port));
    return out;
}

std::string web_origin(std::string_view text, std::string_view app_scheme) {
    auto url = parse_url(text);
    return url ? web_origin(*url, app_scheme) : "null";
}

bool has_https_scheme(std::string_view url) {
    auto const colon = url.find(':');
    // Text without any ':' has no scheme and gives false.
    return colon != std::string_view::npos && equal_ignoring_ascii_case(url.substr(0, colon), "https");
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' needs two hex digits after it inside the text, so a "%4" at the end or a "%zz"
        // stays as written.
        if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
            out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<std::string> file_url_path(std::string_view text) {
    auto url = parse_url(text);
    // A "localhost" host is read as the empty one.
    if (!url || url->scheme != "file" || url->host.value_or("") != "") return std::nullopt;
    auto path = percent_decode(url->path);
    // Dot segments were resolved by parse_url before decoding, so only the NUL byte is checked
    // here.
    if (path.find('\0') != std::string::npos) return std::nullopt;  // no path holds a NUL byte
    return path;
}

Result<std::string> domain_to_ascii(std::string_view name) {
    // A NUL is refused before the C-string call, which would otherwise stop at it and judge only
    // part of the name.
    if (name.find('\0') != std::string_view::npos) return fail("invalid host");
    std::string lowered = ascii_lower(name);
    bool const ascii = std::ranges::all_of(lowered, [](unsigned char c) { return c < 0x80; });
    if (lowered.empty()) return fail("empty host");
    // Pure-ASCII names without xn-- labels skip libidn2 and are only lower-cased: "Example.COM"
    // gives "example.com".
    if (ascii && !has_punycode_label(lowered)) return lowered;
    // UTS #46 non-transitional, as browsers read names; a punycode label is decoded and must read
    // back the same (libidn2 does this round trip by default). Text that is not UTF-8 fails here.
    char* converted = nullptr;
    int const status = idn2_to_ascii_8z(lowered.c_str(), &converted, IDN2_NONTRANSITIONAL);
    // The converted text is read only on success, and it is freed before the status is judged.
    std::string out = status == IDN2_OK && converted ? converted : "";
    idn2_free(converted);
    if (status != IDN2_OK) return fail("invalid international host");
    if (out.empty()) return fail("empty host");
    return ascii_lower(out);
}

Result<Url> parse_url(std::string_view input) {
    // Validation runs on the untrimmed text, so invalid bytes anywhere refuse the URL.
    if (!valid_utf8(input)) return fail("invalid UTF-8");
    // Browsers drop C0 controls and spaces around the text and tabs and line breaks inside it.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string text;
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text += c;

    // Scheme.
    if (text.empty() || !is_ascii_alpha(text[0])) return fail("relative URL without a base");
    std::size_t colon = 1;
    // A scheme is a letter followed by letters, digits, '+', '-' or '.', ending at a ':'. Text
    // such as "example.com/x" has no scheme and is refused.
    while (colon < text.size() &&
           (is_ascii_alphanumeric(text[colon]) || text[colon] == '+' || text[colon] == '-' || text[colon] == '.'))
        ++colon;
    if (colon >= text.size() || text[colon] != ':') return fail("relative URL without a base");
    Url url;
    url.scheme = ascii_lower(std::string_view(text).substr(0, colon));
    std::string rest = text.substr(colon + 1);
    bool special = is_special_scheme(url.scheme);

    // Fragment and query come off the end first; in special URLs a backslash before them is a slash.
    if (auto hash = rest.find('#'); hash != std::string::npos) {
        url.fragment = encode(std::string_view(rest).substr(hash + 1), EncodeSet::Fragment);
        rest.resize(hash);
    }
    std::optional<std::string> raw_query;
    if (auto question = rest.find('?'); question != std::string::npos) {
        raw_query = rest.substr(question + 1);
        rest.resize(question);
    }
    // Special schemes also encode the apostrophe in the query.
    if (raw_query) url.query = encode(*raw_query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    // Backslashes become slashes only after the query and fragment are cut off, so those keep
    // theirs.
    if (special)
        for (auto& c : rest)
            if (c == '\\') c = '/';

    std::string_view remaining = rest;
    bool has_authority = false;
    if (special && url.scheme != "file") {
        // Any run of slashes (even none) leads to the authority.
        while (!remaining.empty() && remaining.front() == '/') remaining.remove_prefix(1);
        has_authority = true;
    } else if (remaining.starts_with("//")) {
        remaining.remove_prefix(2);
        has_authority = true;
    }

    if (!has_authority) {
        // A file URL without "//" still gets an empty host and a resolved path.
        if (url.scheme == "file") {
            url.host = "";
            url.path = special_path(remaining);
        } else if (remaining.starts_with("/")) {
            url.path = authority_path(remaining);
        } else {
            // Any other scheme without a leading slash has an opaque path, encoded only for
            // controls and non-ASCII bytes, as in mailto: or blob: URLs.
            url.opaque_path = true;
            url.path = encode(remaining, EncodeSet::C0Control);
        }
        return url;
    }

    auto authority_end = remaining.find('/');
    auto authority = remaining.substr(0, authority_end);
    auto path_text = authority_end == std::string_view::npos ? std::string_view{} : remaining.substr(authority_end);

    if (url.scheme == "file") {
        url.host = "";
        if (!authority.empty()) {
            bool bracketed = authority.front() == '[';
            // File hosts skip split_authority, so no userinfo or port is read. An ASCII ':' or '@'
            // fails in parse_host as a forbidden host character.
            auto host = TRY(parse_host(bracketed ? authority.substr(1, authority.size() - 2) : authority, true, bracketed));
            // localhost is stored as the empty host while host_kind keeps its parsed kind.
            if (host.text != "localhost") url.host = host.text;
            url.host_kind = host.kind;
        }
        url.path = special_path(path_text);
        return url;
    }
    if (special && authority.empty()) return fail("empty host");
    if (!special && authority.empty()) {
        url.host = "";
        url.path = authority_path(path_text);
        return url;
    }
    auto parts = TRY(split_authority(url.scheme, authority));
    // An authority such as "u@" leaves an empty host, which special schemes refuse.
    if (special && parts.host.empty() && !parts.bracketed) return fail("empty host");
    auto host = TRY(parse_host(parts.host, special, parts.bracketed));
    url.username = std::move(parts.username);
    url.password = std::move(parts.password);
    url.host = std::move(host.text);
    url.host_kind = host.kind;
    if (parts.port && parts.port != default_port(url.scheme)) url.port = parts.port;
    url.path = special ? special_path(path_text) : authority_path(path_text);
    return url;
}

}  // namespace tavrelin_core::net
