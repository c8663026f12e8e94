/*
 * Tests CurlHttpClient against a local RangeServer, against ports with nothing listening, and
 * against a listener that never answers. get gives a response or a text, while send gives a
 * failure carrying a kind and a text. The tests cover proxy variables, status and headers on
 * ranged answers, default header override and refusal of unsafe headers, connect failures and stop
 * requests, redirect policies, skipped bodies and failure kinds. Bodies are read with
 * read_bounded, and the server's recorded requests show what reached it.
 */
#include "core/net/curl_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>

#include "native/updater/http.h"
#include "tests/support/range_server.h"
#include "tests/support/test_env.h"

namespace tavrelin_updater {
namespace {

using tavrelin_test::RangeServer;
using tavrelin_core::net::CurlClientOptions;
using tavrelin_core::net::CurlHttpClient;
using tavrelin_core::net::HttpFailureKind;
using tavrelin_core::net::RedirectPolicy;
using tavrelin_core::net::ResponseBody;

// Builds a client with a 30-second timeout, the given default headers and the given stop token; a
// failed create is recorded as a test failure.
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
    // Each common spelling is set, in both lower and upper case, so no proxy variable the library
    // might read is left unset.
    for (char const* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        proxies.emplace_back(name, "http://127.0.0.1:9");
    auto response = make_client()->get(server.url("/file"), {});
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ((*response)->status(), 200);
    // Reads at most 100 bytes of the body.
    auto const body = read_bounded(**response, 100);
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(std::string(body->begin(), body->end()), "hello");
}

TEST(CurlClient, GivesStatusHeadersAndLengthOfAnyAnswer) {
    RangeServer server;
    server.serve("/file", std::string_view("0123456789"));
    auto client = make_client();

    // bytes=2-5 includes both ends, so the four bytes "2345" come back with Content-Range "bytes
    // 2-5/10".
    auto partial = client->get(server.url("/file"), {{"Range", "bytes=2-5"}});
    ASSERT_TRUE(partial.has_value()) << partial.error();
    EXPECT_EQ((*partial)->status(), 206);
    EXPECT_EQ((*partial)->header("content-range"), "bytes 2-5/10");
    EXPECT_EQ((*partial)->content_length(), 4u);
    // The server sent no Content-Encoding header, and the lookup reports its absence as nullopt.
    EXPECT_EQ((*partial)->header("Content-Encoding"), std::nullopt);
    auto const body = read_bounded(**partial, 4);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(std::string(body->begin(), body->end()), "2345");

    // A 404 arrives as a response carrying its status, not as an error.
    auto missing = client->get(server.url("/nothing"), {});
    ASSERT_TRUE(missing.has_value()) << missing.error();
    EXPECT_EQ((*missing)->status(), 404);
}

TEST(CurlClient, RequestHeadersReplaceDefaultsOfTheSameName) {
    RangeServer server;
    server.serve("/file", std::string_view("x"));
    // The default Accept-Encoding is gzip; the first request overrides it with a lower-case name,
    // so header names are matched without regard to case.
    auto client = make_client({{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(client->get(server.url("/file"), {{"accept-encoding", "identity"}}).has_value());
    ASSERT_TRUE(client->get(server.url("/file"), {}).has_value());
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].accept_encoding, "identity");
    // The second request, which has no headers of its own, still carries the default.
    EXPECT_EQ(requests[1].accept_encoding, "gzip");
}

TEST(CurlClient, RefusesHeadersThatCouldSplitTheRequest) {
    RangeServer server;
    server.serve("/file", std::string_view("x"));
    // A CR LF that would start a new header, an embedded NUL kept by the three-byte string, a name
    // containing a space, and an empty name.
    for (HttpHeader const& header : {HttpHeader{"X-Test", "a\r\nInjected: yes"}, HttpHeader{"X-Test", std::string("a\0b", 3)},
                                     HttpHeader{"Bad Name", "a"}, HttpHeader{"", "a"}}) {
        EXPECT_FALSE(make_client()->get(server.url("/file"), {header}).has_value());
        // The same headers are also refused as defaults when a client is created.
        EXPECT_FALSE(CurlHttpClient::create({std::chrono::seconds(1), {header}, {}}).has_value());
    }
    // None of these requests reached the server.
    EXPECT_TRUE(server.requests().empty());
}

TEST(CurlClient, FailuresToConnectOrStoppedRequestsGiveTexts) {
    std::string url;
    {
        RangeServer closed;
        // The server is destroyed at the end of this block, so its URL now points at a closed
        // port.
        url = closed.url("/file");
    }
    auto refused = make_client()->get(url, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(refused.error().empty());

    RangeServer server;
    server.serve("/file", std::string_view("x"));
    std::stop_source stop;
    // The stop is requested before the client is even made, so the request must fail.
    stop.request_stop();
    auto stopped = make_client({}, stop.get_token())->get(server.url("/file"), {});
    EXPECT_FALSE(stopped.has_value());
}

std::unique_ptr<CurlHttpClient> client_with(CurlClientOptions options) {
    auto client = CurlHttpClient::create(std::move(options));
    EXPECT_TRUE(client.has_value()) << client.error();
    return std::move(client).value();
}

// A URL on 127.0.0.1 where nothing listens any more.
std::string closed_url(std::string_view scheme, std::string_view path) {
    // The server lives only inside this function, so its port is closed by the time the URL is
    // used.
    RangeServer closed;
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(closed.port()) + std::string(path);
}

TEST(CurlClient, ARedirectIsHandedBackAsItIsByDefault) {
    RangeServer server;
    server.serve("/file", std::string_view("x"));
    // /old answers 302 with a Location pointing at /file on the same server.
    server.set_redirect("/old", 302, server.url("/file"));
    auto response = make_client()->get(server.url("/old"), {});
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ((*response)->status(), 302);
    EXPECT_EQ((*response)->header("location"), server.url("/file"));
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Only /old was asked for: under the default policy the client does not follow the redirect.
    EXPECT_EQ(requests[0].path, "/old");
}

TEST(CurlClient, AFollowingPolicyGoesOnlyToHttpsAddresses) {
    struct Case {
        std::string name;
        std::string location;
        HttpFailureKind kind;  // why the request fails
    };
    RangeServer server;
    server.serve("/file", std::string_view("x"));
    const Case cases[] = {
        // Refused before any connection: the plain address on the same server is never asked.
        {"plain http target", server.url("/file"), HttpFailureKind::Other},
        // Followed: the client connects there, and finds nothing listening.
        {"https target", closed_url("https", "/file"), HttpFailureKind::Connect},
    };
    // Under follow_https the client is expected to follow a redirect only when the target is an
    // https address.
    auto client = client_with({.timeout = std::chrono::seconds(30), .redirects = RedirectPolicy::follow_https(3)});
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorded requests are cleared so that each case counts only its own.
        server.clear_requests();
        server.set_redirect("/old", 301, c.location);
        auto response = client->send(server.url("/old"), {});
        // The status is streamed only when the assertion fails, which is exactly when there is a
        // response to read it from.
        ASSERT_FALSE(response.has_value()) << (*response)->status();
        EXPECT_EQ(response.error().kind, c.kind) << response.error().text;
        EXPECT_FALSE(response.error().text.empty());
        auto const requests = server.requests();
        // In both cases exactly one request reached this server: the plain target is refused
        // without a connection, and the https target is a different, closed port.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, "/old");
    }
}

TEST(CurlClient, AFollowingPolicyHandsBackARedirectWithoutLocationAndPlainAnswers) {
    RangeServer server;
    server.serve("/file", std::string_view("hello"));
    // /moved answers 301 with no Location header, so there is nothing to follow and the 301 itself
    // comes back.
    server.set_status("/moved", 301);
    auto client = client_with({.timeout = std::chrono::seconds(30), .redirects = RedirectPolicy::follow_https(3)});

    auto moved = client->get(server.url("/moved"), {});
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ((*moved)->status(), 301);

    auto plain = client->get(server.url("/file"), {});
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ((*plain)->status(), 200);
    auto const body = read_bounded(**plain, 100);
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(std::string(body->begin(), body->end()), "hello");
}

TEST(CurlClient, ASkippedBodyEndsTheExchangeAtTheStatus) {
    RangeServer server;
    server.serve("/large", std::vector<std::uint8_t>(4u << 20, 'a'));
    server.serve("/broken", std::string_view("0123456789"));
    server.set_fault("/broken", tavrelin_test::RangeFault::CloseEarly);
    server.serve("/empty", std::string_view(""));
    // With ResponseBody::Skip, only the status and headers of each answer are taken.
    auto client = client_with({.timeout = std::chrono::seconds(30), .body = ResponseBody::Skip});
    // A 4 MiB body, a body the server cuts short, and an empty body all end the same way, so the
    // status arrives whatever the body does.
    for (std::string path : {"/large", "/broken", "/empty"}) {
        SCOPED_TRACE(path);
        auto response = client->send(server.url(path), {{"X-Token", "secret-value"}});
        ASSERT_TRUE(response.has_value()) << response.error().text;
        EXPECT_EQ((*response)->status(), 200);
        // next_frame succeeds with an empty value, which marks the end of the body.
        auto const end = (*response)->next_frame();
        ASSERT_TRUE(end.has_value()) << end.error();
        EXPECT_FALSE(end->has_value());  // nothing of the body is handed over
    }
}

TEST(CurlClient, FailuresComeWithTheirKind) {
    // A listener that never accepts: the connection completes in its backlog, no answer follows.
    test_env::SilentListener silent;
    // Plain http URL on the silent listener's port; the connection succeeds but no answer ever
    // comes.
    std::string const silent_url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/file";

    struct Case {
        std::string name;
        std::string url;
        HttpHeaders headers;
        HttpFailureKind kind;
    };
    // One case per failure kind: Connect, Timeout, Setup for a header refused before sending, and
    // Other for an unsupported scheme.
    const Case cases[] = {
        {"refused connection", closed_url("http", "/file"), {}, HttpFailureKind::Connect},
        {"no answer in time", silent_url, {}, HttpFailureKind::Timeout},
        {"header that could split the request", closed_url("http", "/file"), {{"X-Token", "a\r\nInjected: yes"}},
         HttpFailureKind::Setup},
        {"scheme other than http and https", "ftp://127.0.0.1/file", {}, HttpFailureKind::Other},
    };
    // A 300 ms timeout lets the silent-listener case fail quickly as Timeout.
    auto client = client_with({.timeout = std::chrono::milliseconds(300)});
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = client->send(c.url, c.headers);
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, c.kind) << response.error().text;
        // get() fails alike; neither text carries a header value.
        auto const text = client->get(c.url, c.headers).error();
        EXPECT_FALSE(text.empty());
        // The injected header text must not be echoed into either error text.
        EXPECT_EQ(text.find("Injected"), std::string::npos) << text;
        EXPECT_EQ(response.error().text.find("Injected"), std::string::npos) << response.error().text;
    }
}

}  // namespace
}  // namespace tavrelin_updater
