// The loopback HTTPS test server with its per-run CA, as the update tests use it, and the HTTP
// client's certificate checks against it.
#include <gtest/gtest.h>

#include "core/net/curl_client.h"
#include "native/updater/http.h"
#include "tests/support/range_server.h"
#include "tests/support/test_ca.h"

namespace tavrelin_updater {
namespace {

using tavrelin_core::net::CurlClientOptions;
using tavrelin_core::net::CurlHttpClient;
using tavrelin_core::net::HttpFailureKind;
using tavrelin_core::net::RedirectPolicy;
using tavrelin_test::RangeFault;
using tavrelin_test::RangeServer;
using tavrelin_test::TestCa;

// One CA for the whole suite: making one costs a few openssl runs.
TestCa& ca() {
    // A function-local static is built once, on the first call, and then reused by every test
    // below. C++ makes that first initialisation thread-safe.
    static TestCa s_ca;
    return s_ca;
}

// Each client accepts only HTTPS URLs and trusts only the `trust` file. By default it follows no
// redirect and gives up after 30 seconds. The tests pass their own redirect policy or a shorter
// timeout where the case needs one.
std::unique_ptr<CurlHttpClient> client(std::filesystem::path trust, RedirectPolicy redirects = RedirectPolicy::never(),
                                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    CurlClientOptions options;
    options.timeout = timeout;
    options.redirects = redirects;
    options.trust_anchor = std::move(trust);
    options.schemes = tavrelin_core::net::Schemes::HttpsOnly;
    auto made = CurlHttpClient::create(std::move(options));
    // The failure is recorded with the client's own error text, so a setup problem shows up here
    // and not as a confusing failure later in the test.
    EXPECT_TRUE(made) << made.error();
    return std::move(*made);
}

// Reads at most `limit` bytes, which defaults to 1 << 20, that is 1 MiB. On failure it records the
// error and returns an empty string, so the caller's comparison fails too.
std::string body_of(HttpResponse& response, std::uint64_t limit = 1 << 20) {
    auto bytes = read_bounded(response, limit);
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(HttpsServer, ServesWholeBodiesAndExactRangesToAClientTrustingItsCa) {
    RangeServer server(ca());
    // The server is built with the CA, so its URLs are https on the loopback address.
    server.serve("/app.tar.gz", std::string_view("0123456789"));
    EXPECT_TRUE(server.url("/x").starts_with("https://127.0.0.1:"));
    auto https = client(ca().ca_file());

    auto whole = https->get(server.url("/app.tar.gz"), {});
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ((*whole)->status(), 200);
    EXPECT_EQ(body_of(**whole), "0123456789");

    // Ranges are inclusive. For "0123456789", bytes 3 to 6 are "3456", which is 4 bytes out of a
    // total of 10. That gives the Content-Range "bytes 3-6/10" and the 206 status.
    auto part = https->get(server.url("/app.tar.gz"), {{"Range", "bytes=3-6"}, {"Accept-Encoding", "identity"}});
    ASSERT_TRUE(part) << part.error();
    EXPECT_EQ((*part)->status(), 206);
    EXPECT_EQ((*part)->header("Content-Range"), "bytes 3-6/10");
    EXPECT_EQ(body_of(**part), "3456");

    // The server logs one record per request, in order. Index 0 is the whole GET and index 1 is
    // the ranged one, with the headers the client actually sent.
    auto const log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].range, "bytes=3-6");
    EXPECT_EQ(log[1].accept_encoding, "identity");
    EXPECT_EQ(log[1].status, 206);
    EXPECT_EQ(log[1].body_bytes, 4u);
}

TEST(HttpsServer, ClientsThatDoNotTrustItsCaAreRefused) {
    RangeServer server(ca());
    server.serve("/latest.json", std::string_view("{}"));
    // The system's store, and another authority: the certificate check fails either way.
    for (auto const& trust : {std::filesystem::path(), ca().stranger_ca_file()}) {
        SCOPED_TRACE(trust.string());
        // The temporary client lives until the end of this statement. The failure comes from the
        // handshake, so the error text must not be empty.
        auto answer = client(trust)->get(server.url("/latest.json"), {});
        ASSERT_FALSE(answer);
        EXPECT_FALSE(answer.error().empty());
    }
    EXPECT_TRUE(server.requests().empty()) << "no request reaches the server without a trusted handshake";
}

TEST(HttpsServer, PlainHttpIsRefusedByAnHttpsOnlyClient) {
    // Built without a CA, this server speaks plain http.
    RangeServer plain;
    plain.serve("/latest.json", std::string_view("{}"));
    // The client refuses the http URL, and the refusal is classed as Other. The empty log shows
    // that no request reached the server.
    auto answer = client(ca().ca_file())->send(plain.url("/latest.json"), {});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, HttpFailureKind::Other);
    EXPECT_TRUE(plain.requests().empty());
}

TEST(HttpsServer, RedirectChains) {
    RangeServer server(ca());
    RangeServer plain;
    server.serve("/end", std::string_view("end"));
    plain.serve("/end", std::string_view("plain end"));
    // /hop1 -> /hop2 -> ... -> /hop5 -> /end: five redirects from /hop1, four from /hop2.
    for (int i = 1; i <= 5; ++i)
        server.set_redirect("/hop" + std::to_string(i), 302, server.url(i == 5 ? "/end" : "/hop" + std::to_string(i + 1)));
    // This redirect leaves HTTPS for the plain server's http URL.
    server.set_redirect("/to-http", 302, plain.url("/end"));
    // At most four redirects are followed, and only to https targets.
    auto https = client(ca().ca_file(), RedirectPolicy::follow_https(4));

    // /hop2 goes to /hop3, /hop4, /hop5 and then /end. That is four redirects, exactly the limit,
    // so the body "end" arrives.
    auto four = https->get(server.url("/hop2"), {});
    ASSERT_TRUE(four) << four.error();
    EXPECT_EQ((*four)->status(), 200);
    EXPECT_EQ(body_of(**four), "end");

    // The log is cleared so it counts only the next chain.
    server.clear_requests();
    auto five = https->get(server.url("/hop1"), {});
    EXPECT_FALSE(five);
    auto const log = server.requests();
    // /hop1 through /hop5 are each requested once. The redirect from /hop5 would be the fifth, so
    // /end is never asked for.
    EXPECT_EQ(log.size(), 5u) << "the fifth redirect is not followed";
    for (auto const& request : log) EXPECT_NE(request.path, "/end");

    // Refused because the target is plain http, even though the hop count is within the limit.
    auto to_http = https->get(server.url("/to-http"), {});
    EXPECT_FALSE(to_http);
    EXPECT_TRUE(plain.requests().empty());
}

TEST(HttpsServer, FaultSwitchesApplyOverTls) {
    RangeServer server(ca());
    // Every faulty path serves the same 100000-byte body, and each path carries only its own
    // fault.
    std::string const body(100'000, 'x');
    server.serve("/ignore", body);
    server.set_fault("/ignore", RangeFault::IgnoreRange);
    server.serve("/gzip", body);
    server.set_fault("/gzip", RangeFault::GzipEncoding);
    server.serve("/total", body);
    server.set_fault("/total", RangeFault::WrongTotal);
    server.serve("/early", body);
    server.set_fault("/early", RangeFault::CloseEarly);
    server.serve("/chunked", body);
    server.set_declare_length("/chunked", false);
    auto https = client(ca().ca_file());

    // With IgnoreRange, the server answers 200 and the whole body even though bytes 0 to 9 were
    // asked for.
    auto ignored = https->get(server.url("/ignore"), {{"Range", "bytes=0-9"}});
    ASSERT_TRUE(ignored);
    EXPECT_EQ((*ignored)->status(), 200);
    auto gzip = https->get(server.url("/gzip"), {});
    ASSERT_TRUE(gzip);
    EXPECT_EQ((*gzip)->header("Content-Encoding"), "gzip");
    // With WrongTotal, the range is right but the stated total, 100001, is one more than the
    // body's 100000 bytes. The client passes that header through unchanged.
    auto total = https->get(server.url("/total"), {{"Range", "bytes=0-9"}});
    ASSERT_TRUE(total);
    EXPECT_EQ((*total)->header("Content-Range"), "bytes 0-9/100001");
    // A body cut short is an error: at the headers when the whole exchange has already ended, else
    // while the body is read.
    auto early = https->get(server.url("/early"), {});
    // Whether get itself fails depends on when the close is seen. Only when it succeeds must the
    // body read fail.
    if (early) {
        EXPECT_FALSE(read_bounded(**early, 1 << 20));
    }
    auto chunked = https->get(server.url("/chunked"), {});
    ASSERT_TRUE(chunked);
    // Without a declared length, content_length() is empty, yet reading still yields all 100000
    // bytes.
    EXPECT_EQ((*chunked)->content_length(), std::nullopt);
    EXPECT_EQ(body_of(**chunked).size(), body.size());
    // A path that was never served is an ordinary 404 response, not a client error.
    auto missing = https->get(server.url("/missing"), {});
    ASSERT_TRUE(missing);
    EXPECT_EQ((*missing)->status(), 404);
}

TEST(HttpsServer, StalledAnswerEndsWithTheClientsTimeOut) {
    RangeServer server(ca());
    server.serve("/stall", std::string(10'000, 'x'));
    server.set_fault("/stall", RangeFault::Stall);
    // A 500 ms timeout keeps this test short against a server that stops sending.
    auto https = client(ca().ca_file(), RedirectPolicy::never(), std::chrono::milliseconds(500));
    auto answer = https->get(server.url("/stall"), {});
    // The timeout may fire before the headers, when get fails, or while the body is read. The
    // check covers the second case.
    if (answer) {
        auto body = read_bounded(**answer, 1 << 20);
        EXPECT_FALSE(body) << "a stalled body never completes";
    }
    // The destructor wakes the stalled connection: no hang here.
}

}  // namespace
}  // namespace tavrelin_updater
