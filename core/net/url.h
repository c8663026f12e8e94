// Absolute URLs read the way browsers read them, for the rules that judge page addresses: the
// scheme and a domain host lower-cased, the scheme's default port dropped, IPv4 hosts in their
// numeric forms and IPv6 hosts written canonically, dot segments removed from the paths of web
// schemes, and origins serialised as browsers do (a blob URL by the origin inside it).
//
// GLib's GUri splits the text; the differences the browsers' URL standard has from RFC 3986 are
// applied here. Domain names are kept in their ASCII form: an international name is converted to
// punycode by libidn2 (UTS #46, non-transitional, as browsers do), a punycode label is checked by
// decoding it, and a name that IDNA refuses refuses the URL, so every rule compares ASCII origins.
// Where libidn2 is stricter than browsers (DNS lengths, hyphens in the third and fourth places of
// an international label) the URL is refused: every caller uses a URL to decide whether something
// is allowed, so refusing only narrows.
//
//     auto url = TRY(tavrelin_core::net::parse_url("HTTPS://Example.COM:443/a/../b?q#f"));
//     url.href();    // "https://example.com/b?q#f"
//     web_origin(url);  // "https://example.com"
//
// Threads: plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace tavrelin_core::net {

enum class HostKind { Domain, Ipv4, Ipv6, Opaque };

struct Url {
    std::string scheme;    // lower-case, without the ":"
    std::string username;  // percent-encoded as in href
    std::optional<std::string> password;  // none when the URL has none (or an empty one)
    std::optional<std::string> host;      // none for URLs without an authority; IPv6 in brackets
    HostKind host_kind = HostKind::Opaque;
    std::optional<std::uint16_t> port;    // none when absent or the scheme's default
    std::string path;                     // for special schemes always starts with "/"
    bool opaque_path = false;             // about:blank, mailto:…, blob:…
    std::optional<std::string> query;     // without the "?"; present but empty for "x?"
    std::optional<std::string> fragment;  // without the "#"

    // The port written or implied by the scheme; none for a scheme without a default and no port.
    [[nodiscard]] std::optional<std::uint16_t> effective_port() const;
    // The host without IPv6 brackets ("" when there is none).
    [[nodiscard]] std::string host_name() const;
    [[nodiscard]] bool has_credentials() const { return !username.empty() || password.has_value(); }
    // The whole URL, serialised.
    [[nodiscard]] std::string href() const;
};

// Whether the scheme is one of the URL standard's special schemes (http, https, ws, wss, ftp, file).
[[nodiscard]] bool is_special_scheme(std::string_view scheme);
// The default port of a special scheme; none for the others (and for file).
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

// The ASCII form of a domain name: an ASCII name without punycode labels lower-cased; any other
// converted as above. Fails for a name that IDNA refuses, or that is empty. The name is taken as
// written, not percent-decoded.
//     domain_to_ascii("例子.测试")  // "xn--fsqu00a.xn--0zwm56d"
[[nodiscard]] Result<std::string> domain_to_ascii(std::string_view name);

// Reads an absolute URL. Leading and trailing C0 controls and spaces are dropped and tabs and line
// breaks removed, as browsers do. Fails with a short reason ("relative URL without a base",
// "invalid host", "invalid port", "invalid international host", ...).
[[nodiscard]] Result<Url> parse_url(std::string_view text);

// The origin of a page at the URL, serialised as the page's location.origin; the one rule every
// check of "the same origin" uses.
//   - http, https, ws, wss, ftp: "scheme://host[:port]", the scheme's default port left out.
//   - `app_scheme`, the application's own scheme (none when empty): its pages are served by the
//     web engine from a custom scheme registered as secure and CORS-enabled, and the engine gives
//     such a page the origin "scheme://host[:port]" (browsers' URL rules would make it opaque). The
//     scheme's handler answers on one host, matched ignoring ASCII case, so the host is lower-cased;
//     without a host the origin is "null". The application's pages are at "tavrelin://localhost/":
//         web_origin("tavrelin://LocalHost/index.html", "tavrelin")  // "tavrelin://localhost"
//   - blob: the origin of the URL inside it when that one is http, https or `app_scheme`.
//   - everything else, file: and data: included, and text that does not parse: "null", an opaque
//     origin, the same as no other: a caller never takes two "null" texts for one origin.
[[nodiscard]] std::string web_origin(Url const& url, std::string_view app_scheme = {});
[[nodiscard]] std::string web_origin(std::string_view url, std::string_view app_scheme = {});

// Whether the URL's scheme, the text before its first ":", is https in any case. The scheme alone
// is judged: what follows is the fetcher's to read.
[[nodiscard]] bool has_https_scheme(std::string_view url);

// Replaces each "%" followed by two hexadecimal digits (either case) by the byte they give; any
// other "%" stays as written. The result is not checked: it may hold a NUL or bytes that are not
// UTF-8, and the caller judges them.
//     percent_decode("a%20b%zz%E4%B8%AD")  // "a b%zz中"
[[nodiscard]] std::string percent_decode(std::string_view text);

// The local path of a "file:" URL: its host empty or "localhost" (any case), its path (dot
// segments resolved) percent-decoded; the query and fragment belong to no path. None for another
// scheme, another host, or a path holding a NUL once decoded.
//     file_url_path("file://localhost/home/u/a%20b.png")  // "/home/u/a b.png"
[[nodiscard]] std::optional<std::string> file_url_path(std::string_view url);

}  // namespace tavrelin_core::net
