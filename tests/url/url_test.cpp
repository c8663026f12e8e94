// The URL module against Node's WHATWG URL parser: url_cases.json holds what Node makes of every
// input of url_inputs.json (regenerated with url_oracle.mjs, checked by the url_oracle test when
// Node is present). Every input must read the same, field by field, or fail where Node fails;
// the inputs listed as refused must fail here.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/net/url.h"
#include "core/text/json.h"

namespace {

using tavrelin_core::Json;
using tavrelin_core::net::parse_url;
using tavrelin_core::net::Url;

Json read_json(std::string const& name) {
    std::ifstream in(std::string(URL_TEST_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
}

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
        {"origin", url.origin()},
    };
}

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
    EXPECT_GT(compared, 150u);
}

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

TEST(Url, RefusesTextThatIsNotUtf8) {
    EXPECT_FALSE(parse_url(std::string("https://a.b/\xff")).has_value());
    EXPECT_FALSE(parse_url(std::string("https://a\xc3.b/")).has_value());
}

}  // namespace
