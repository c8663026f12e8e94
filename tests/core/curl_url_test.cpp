#include "core/net/curl_url.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tavrelin_core::net::read_curl_url;

TEST(CurlUrl, GivesThePartsLibcurlReadsWithTheSchemesDefaultPort) {
    struct Case {
        std::string text;
        std::string scheme, user, password, host, port, path;
    };
    std::vector<Case> const cases = {
        {"https://example.com/a/latest.json", "https", "", "", "example.com", "443", "/a/latest.json"},
        {"HTTP://Example.COM:8080", "http", "", "", "Example.COM", "8080", "/"},
        {"https://user:secret@example.com/x?q#f", "https", "user", "secret", "example.com", "443", "/x"},
        {"https://:pw@example.com/", "https", "", "pw", "example.com", "443", "/"},
        {"gopher2://example.com/x", "gopher2", "", "", "example.com", "", "/x"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = read_curl_url(c.text);
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->user, c.user);
        EXPECT_EQ(url->password, c.password);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->has_credentials(), !c.user.empty() || !c.password.empty());
    }
}

TEST(CurlUrl, SeesAQueryOrAFragmentEvenAnEmptyOne) {
    struct Case {
        std::string text;
        bool query_or_fragment;
    };
    std::vector<Case> const cases = {
        {"https://example.com/a/latest.json", false},
        {"https://example.com/a?x=1", true},
        {"https://example.com/a?", true},
        {"https://example.com/a#f", true},
        {"https://example.com/a#", true},  // libcurl itself keeps no empty fragment
        {"https://example.com?", true},
        {"https://user?x@example.com/", true},  // the "?" ends the authority: the rest is the query
        {"https://example.com/%3F%23", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = read_curl_url(c.text);
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(url->query_or_fragment, c.query_or_fragment);
    }
}

TEST(CurlUrl, RefusesWithLibcurlsOwnText) {
    struct Case {
        std::string text;
        CURLUcode code;
    };
    std::vector<Case> const cases = {
        {"/relative/path", CURLUE_BAD_SCHEME},
        {std::string("https://example.com/\0https://other.example/", 44), CURLUE_MALFORMED_INPUT},
        {"https://exa mple.com/", CURLUE_BAD_HOSTNAME},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = read_curl_url(c.text);
        ASSERT_FALSE(url.has_value());
        EXPECT_EQ(url.error(), curl_url_strerror(c.code));
    }
}

}  // namespace
