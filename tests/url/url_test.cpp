// The URL module against Node's WHATWG URL parser: url_cases.json holds what Node makes of every
// input of url_inputs.json (regenerated with url_oracle.mjs, checked by the url_oracle test when
// Node is present). Every input must read the same, field by field, or fail where Node fails;
// the inputs listed as refused must fail here.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/net/url.h"
#include "core/text/json.h"

namespace {

using tavrelin_core::Json;
using tavrelin_core::net::file_url_path;
using tavrelin_core::net::has_https_scheme;
using tavrelin_core::net::parse_url;
using tavrelin_core::net::percent_decode;
using tavrelin_core::net::Url;
using tavrelin_core::net::web_origin;

// Reads a whole file from the folder named by the URL_TEST_DIR macro and parses it as JSON.
Json read_json(std::string const& name) {
    std::ifstream in(std::string(URL_TEST_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
}

// Renders a Url in the field names and forms of the recorded Node results: protocol gets its
// colon, and a missing password, host or port becomes empty text. Query and fragment get their '?'
// or '#' only when present and non-empty, so an empty query reads as "" just like an absent one.
Json fields_of(Url const& url) {
    auto with_prefix = [](char prefix, std::optional<std::string> const& part) {
        return part && !part->empty() ? std::string(1, prefix) + *part : std::string();
    };
    return Json{
        {"href", url.href()},
        {"protocol", url.scheme + ":"},
        {"username", url.username},
        {"password", url.password.value_or("")},
        {"hostname", url.host.value_or("")},
        {"port", url.port ? std::to_string(*url.port) : ""},
        {"pathname", url.path},
        {"search", with_prefix('?', url.query)},
        {"hash", with_prefix('#', url.fragment)},
        {"origin", tavrelin_core::net::web_origin(url)},
    };
}

// The refused list is checked first, so a listed input must fail even where Node parses it; a null
// record means Node fails, and parse_url must fail too.
TEST(UrlDifferential, ReadsEveryInputAsNodeDoesOrRefusesWhereListed) {
    Json inputs = read_json("url_inputs.json");
    Json cases = read_json("url_cases.json")["cases"];
    ASSERT_EQ(cases.size(), inputs["inputs"].size()) << "url_cases.json is stale: run url_oracle.mjs";
    std::set<std::string> refused;
    for (auto const& input : inputs["refused"]) refused.insert(input.get<std::string>());
    std::size_t compared = 0;
    for (auto const& c : cases) {
        auto input = c["input"].get<std::string>();
        SCOPED_TRACE("input: " + input);
        auto url = parse_url(input);
        if (refused.contains(input)) {
            EXPECT_FALSE(url.has_value());
            continue;
        }
        if (c["node"].is_null()) {
            // The message after << is evaluated only when the expectation fails, that is, only
            // when url holds a value, so the dereference is reached only then.
            EXPECT_FALSE(url.has_value()) << fields_of(*url).dump();
            continue;
        }
        if (!url) {
            ADD_FAILURE() << url.error();
            continue;
        }
        EXPECT_EQ(fields_of(*url), c["node"]);
        ++compared;
    }
    // More than 150 inputs must be compared field by field, so the test cannot pass with nearly
    // all inputs refused or failing.
    EXPECT_GT(compared, 150u);
}

// -1 marks no port. effective_port uses the scheme's default when none is written (https 443, http
// 80, ftp 21), keeps an explicit port even for an unknown scheme such as foo, and gives none for
// about:blank; host_name drops the brackets around an IPv6 address.
TEST(Url, EffectivePortAndHostNameForTheRules) {
    struct Case {
        char const* input;
        int port;  // -1: none
        char const* host_name;
    };
    Case const cases[] = {
        {"https://a.b/", 443, "a.b"},     {"https://a.b:8443/", 8443, "a.b"}, {"http://[::1]:80/", 80, "::1"},
        {"ftp://x/", 21, "x"},            {"about:blank", -1, ""},            {"foo://h:9/", 9, "h"},
        {"http://[fe80::1]/", 80, "fe80::1"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse_url(c.input).value();
        auto port = url.effective_port();
        EXPECT_EQ(port ? int(*port) : -1, c.port);
        EXPECT_EQ(url.host_name(), c.host_name);
    }
}

// 0xff can never appear in UTF-8, and 0xc3 must be followed by a continuation byte, not '.'.
TEST(Url, RefusesTextThatIsNotUtf8) {
    EXPECT_FALSE(parse_url(std::string("https://a.b/\xff")).has_value());
    EXPECT_FALSE(parse_url(std::string("https://a\xc3.b/")).has_value());
}

TEST(WebOrigin, IsTheOriginAPageAtTheUrlHas) {
    struct Case {
        char const* url;
        char const* app_scheme;
        char const* origin;
    };
    Case const cases[] = {
        // Default ports drop out; other ports stay.
        {"https://example.com:443/a", "", "https://example.com"},
        {"http://example.com:80/", "", "http://example.com"},
        {"http://example.com:443/", "", "http://example.com:443"},
        {"https://example.com:8443/", "", "https://example.com:8443"},
        {"ws://h:80/", "", "ws://h"},
        {"wss://h:443/", "", "wss://h"},
        {"ftp://h:21/", "", "ftp://h"},
        // Hosts in their one ASCII form.
        {"HTTPS://EXAMPLE.com/", "", "https://example.com"},
        {"https://\xe4\xbe\x8b\xe5\xad\x90.\xe6\xb5\x8b\xe8\xaf\x95/", "", "https://xn--fsqu00a.xn--0zwm56d"},
        {"https://XN--FSQU00A.xn--0zwm56d/", "", "https://xn--fsqu00a.xn--0zwm56d"},
        {"https://exa%41mple.com/", "", "https://exaample.com"},
        {"http://0x7f.1:1420/", "", "http://127.0.0.1:1420"},
        {"http://[0:0::1]:8080/", "", "http://[::1]:8080"},
        // User information is no part of an origin.
        {"http://user:pw@example.com/", "", "http://example.com"},
        {"https://a@b@example.com/", "", "https://example.com"},
        // The application's scheme.
        {"tavrelin://localhost/index.html#selftest", "tavrelin", "tavrelin://localhost"},
        {"TAVRELIN://LocalHost/a/b?c=d", "tavrelin", "tavrelin://localhost"},
        {"tavrelin://localhost:8080/", "tavrelin", "tavrelin://localhost:8080"},
        {"tavrelin://u:p@localhost/", "tavrelin", "tavrelin://localhost"},
        {"tavrelin:///index.html", "tavrelin", "null"},
        {"tavrelin:index.html", "tavrelin", "null"},
        {"tavrelin://localhost/", "", "null"},
        {"other://localhost/", "tavrelin", "null"},
        // Blob URLs by the URL inside.
        {"blob:https://example.com:443/5b1c", "", "https://example.com"},
        {"blob:tavrelin://localhost/5b1c", "tavrelin", "tavrelin://localhost"},
        {"blob:tavrelin://localhost/5b1c", "", "null"},
        {"blob:ftp://h/x", "", "null"},
        {"blob:blob:https://h/x", "", "null"},
        {"blob:not a url", "", "null"},
        // Opaque origins.
        {"file:///etc/passwd", "", "null"},
        {"file://host/x", "", "null"},
        {"about:blank", "", "null"},
        {"data:text/html,<p>hi</p>", "", "null"},
        {"javascript:alert(1)", "", "null"},
        {"mailto:a@example.com", "", "null"},
        {"not a uri", "", "null"},
        {"", "", "null"},
    };
    // The text overload and the parsed-Url overload must agree for every input that parses. The
    // app's scheme gets a tuple origin only when it is passed as app_scheme, and only with a host.
    // A blob URL takes the origin of the URL inside it only when that inner URL has an https or
    // app scheme: ftp and nested blob give "null", though a plain ftp URL has an origin.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(web_origin(c.url, c.app_scheme), c.origin);
        if (auto url = parse_url(c.url)) {
            EXPECT_EQ(web_origin(*url, c.app_scheme), c.origin);
        }
    }
}

// The text before the first colon is compared with "https" ignoring case; nothing is trimmed, so a
// leading space fails, text without a colon fails, and in "//h/https:x" the part before the colon
// is "//h/https".
TEST(HttpsScheme, IsTheSchemeBeforeTheFirstColonInAnyCase) {
    struct Case {
        char const* url;
        bool https;
    };
    Case const cases[] = {
        {"https://h/x", true},  {"HTTPS://h/x", true}, {"HtTpS://h", true},     {"https:/h/x", true},
        {"https:h/x", true},    {"http://h/x", false}, {"httpss://h/x", false}, {"xhttps://h/x", false},
        {" https://h/x", false}, {"https", false},     {"", false},             {"//h/https:x", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(has_https_scheme(c.url), c.https);
    }
}

// Only a '%' followed by two hex digits, of either case, is decoded; a '%' that fails this stays
// and scanning goes on at the next character, so "%%41" gives "%A". Decoding is a single pass, so
// "%2541" becomes "%41", and the bytes are not checked as UTF-8.
TEST(PercentDecode, DecodesEveryWholeEscapeAndKeepsTheRest) {
    std::pair<std::string_view, std::string_view> const cases[] = {
        {"/a%20b", "/a b"},
        {"%41%6a%6A", "Ajj"},
        {"%2F%2f", "//"},
        // Escapes that are not two hex digits stay as written.
        {"%", "%"},
        {"%4", "%4"},
        {"100%", "100%"},
        {"%zz%41", "%zzA"},
        {"%%41", "%A"},
        {"%4%41", "%4A"},
        {"%+1", "%+1"},
        {"% 41", "% 41"},
        // One decoding only.
        {"%2541", "%41"},
        // Any byte, NUL included, and UTF-8 by its bytes, whole or not.
        {std::string_view("%00", 3), std::string_view("\0", 1)},
        {"a%00b", std::string_view("a\0b", 3)},
        {"%E4%B8%AD", "\xe4\xb8\xad"},
        {"%e4%b8%ad.png", "\xe4\xb8\xad.png"},
        {"%E4%B8", "\xe4\xb8"},
        {"%FF", "\xff"},
        {"", ""},
    };
    for (auto const& [text, decoded] : cases) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(percent_decode(text), decoded);
    }
}

TEST(FileUrlPath, TakesTheLocalHostsPathDecoded) {
    struct Case {
        std::string url;
        std::optional<std::string> path;
    };
    std::vector<Case> const cases = {
        {"file:///home/u/a%20b.png", "/home/u/a b.png"},
        {"file://localhost/home/u/%E4%B8%AD.png", "/home/u/\xe4\xb8\xad.png"},
        {"FILE://LOCALHOST/x", "/x"},
        {"file:///x?query#fragment", "/x"},
        {"file:///a/b/../c/./d", "/a/c/d"},
        {"file:/x", "/x"},
        {"file:///a%2Fb", "/a/b"},
        {"file:///", "/"},
        {"file://otherhost/home/u/a.png", std::nullopt},
        {"file://127.0.0.1/x", std::nullopt},
        {"file:///a%00b", std::nullopt},
        {"smb://server/share/a.png", std::nullopt},
        {"/home/u/a.png", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(file_url_path(c.url), c.path);
    }
}

}  // namespace
