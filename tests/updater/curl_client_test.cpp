#include "core/net/curl_client.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdlib.h>

#include "native/updater/http.h"
#include "tests/support/range_server.h"
#include "tests/support/test_env.h"

namespace tavrelin_updater {
namespace {

using tavrelin_test::RangeServer;
using tavrelin_core::net::CurlHttpClient;

std::unique_ptr<CurlHttpClient> make_client(HttpHeaders defaults = {}, std::stop_token stop = {}) {
    auto client = CurlHttpClient::create({std::chrono::seconds(30), std::move(defaults), std::move(stop)});
    EXPECT_TRUE(client.has_value()) << client.error();
    return std::move(client).value();
}

TEST(CurlClient, IgnoresProxyEnvironment) {
    RangeServer server;
    server.serve("/file", std::string_view("hello"));
    // A proxy that does not exist: any use of it would fail the request. The variables are put
    // back as they were when the test ends, whatever it found.
    std::deque<test_env::ScopedEnv> proxies;
    for (char const* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        proxies.emplace_back(name, "http://127.0.0.1:9");
    auto response = make_client()->get(server.url("/file"), {});
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ((*response)->status(), 200);
    auto const body = read_bounded(**response, 100);
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(std::string(body->begin(), body->end()), "hello");
}

TEST(CurlClient, GivesStatusHeadersAndLengthOfAnyAnswer) {
    RangeServer server;
    server.serve("/file", std::string_view("0123456789"));
    auto client = make_client();

    auto partial = client->get(server.url("/file"), {{"Range", "bytes=2-5"}});
    ASSERT_TRUE(partial.has_value()) << partial.error();
    EXPECT_EQ((*partial)->status(), 206);
    EXPECT_EQ((*partial)->header("content-range"), "bytes 2-5/10");
    EXPECT_EQ((*partial)->content_length(), 4u);
    EXPECT_EQ((*partial)->header("Content-Encoding"), std::nullopt);
    auto const body = read_bounded(**partial, 4);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(std::string(body->begin(), body->end()), "2345");

    auto missing = client->get(server.url("/nothing"), {});
    ASSERT_TRUE(missing.has_value()) << missing.error();
    EXPECT_EQ((*missing)->status(), 404);
}

TEST(CurlClient, RequestHeadersReplaceDefaultsOfTheSameName) {
    RangeServer server;
    server.serve("/file", std::string_view("x"));
    auto client = make_client({{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(client->get(server.url("/file"), {{"accept-encoding", "identity"}}).has_value());
    ASSERT_TRUE(client->get(server.url("/file"), {}).has_value());
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].accept_encoding, "identity");
    EXPECT_EQ(requests[1].accept_encoding, "gzip");
}

TEST(CurlClient, RefusesHeadersThatCouldSplitTheRequest) {
    RangeServer server;
    server.serve("/file", std::string_view("x"));
    for (HttpHeader const& header : {HttpHeader{"X-Test", "a\r\nInjected: yes"}, HttpHeader{"X-Test", std::string("a\0b", 3)},
                                     HttpHeader{"Bad Name", "a"}, HttpHeader{"", "a"}}) {
        EXPECT_FALSE(make_client()->get(server.url("/file"), {header}).has_value());
        EXPECT_FALSE(CurlHttpClient::create({std::chrono::seconds(1), {header}, {}}).has_value());
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(CurlClient, FailuresToConnectOrStoppedRequestsGiveTexts) {
    std::string url;
    {
        RangeServer closed;
        url = closed.url("/file");
    }
    auto refused = make_client()->get(url, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(refused.error().empty());

    RangeServer server;
    server.serve("/file", std::string_view("x"));
    std::stop_source stop;
    stop.request_stop();
    auto stopped = make_client({}, stop.get_token())->get(server.url("/file"), {});
    EXPECT_FALSE(stopped.has_value());
}

}  // namespace
}  // namespace tavrelin_updater
