/*
 * Tests a client for a local HTTP service against a RangeServer, an in-process server that records
 * every request it receives. Each test builds a client with client_for and sends a GET or a POST.
 * It then checks both what the client returned and what the server saw: method, path, headers in
 * order, and body. check_head judges a received response's status, content type and declared
 * length, and read_body reads its body under a byte limit; each reports its own problem kind.
 * Failures before sending, on connect and on time-out are expected to come back as distinct
 * HttpFailureKind values.
 */
#include "core/net/local_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>

#include "tests/support/range_server.h"
#include "tests/support/test_env.h"

namespace tavrelin_core::net {
namespace {

using namespace std::chrono_literals;
using tavrelin_test::RangeFault;
using tavrelin_test::RangeServer;

// Shared 64-character token for every client here; tests compare the X-Tavrelin-Token header with
// it and check that error texts never contain it.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Creates a client for the server's port with the shared token, with a 30-second time-out unless a
// test passes a shorter one; if create fails, its error text is printed with the failure.
LocalServiceClient client_for(RangeServer const& server, std::chrono::milliseconds timeout = 30s) {
    auto client = LocalServiceClient::create(server.port(), kToken, timeout);
    EXPECT_TRUE(client.has_value()) << client.error();
    return std::move(client).value();
}

// Deterministic payload so that sent and received bodies can be compared byte by byte: byte i is
// (seed + i * 31) truncated to 8 bits, so with seed 7 the bytes start 7, 38, 69 and wrap past 255.
std::vector<std::uint8_t> bytes_of(std::size_t size, std::uint8_t seed = 7) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 31);
    return bytes;
}

// The request's header lines other than the two curl always sends (Host and Accept).
std::vector<std::pair<std::string, std::string>> own_headers(tavrelin_test::ServedRequest const& request) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto const& header : request.headers)
        if (header.first != "Host" && header.first != "Accept") out.push_back(header);
    return out;
}

// The token header is sent on every request, and the user header only when the optional holds a
// value; that value is passed through byte for byte, even when it is empty or contains a tab.
TEST(LocalServiceClient, SendsTheTokenAndTheUserHeaderExactlyAsAsked) {
    RangeServer server;
    server.serve("/v1/x", std::string_view("ok"));
    auto client = client_for(server);
    struct Case {
        std::string name;
        std::optional<std::string> user;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    std::vector<Case> const cases = {
        {"no user header", std::nullopt, {{"X-Tavrelin-Token", kToken}}},
        {"an identity, percent-encoded by the page", "a%20b%E4%B8%AD",
         {{"X-Tavrelin-Token", kToken}, {"X-Tavrelin-User", "a%20b%E4%B8%AD"}}},
        {"an empty identity sent as an empty header", "", {{"X-Tavrelin-Token", kToken}, {"X-Tavrelin-User", ""}}},
        {"a tab is allowed", "a\tb", {{"X-Tavrelin-Token", kToken}, {"X-Tavrelin-User", "a\tb"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log before each case makes requests() hold only this case's request, so the
        // size check of one is per case.
        server.clear_requests();
        auto response = client.get("/v1/x", c.user);
        ASSERT_TRUE(response.has_value()) << response.error().text;
        EXPECT_EQ((*response)->status(), 200);
        auto const requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].path, "/v1/x");
        // Vectors of pairs are compared, so the order counts as well as the content: the token
        // header must come before the user header.
        EXPECT_EQ(own_headers(requests[0]), c.expected);
    }
    // The helper maps an empty identity to no header at all, while get() given an engaged empty
    // optional, as in the third case, still sends an empty header.
    EXPECT_EQ(user_header_unless_empty(""), std::nullopt);
    EXPECT_EQ(user_header_unless_empty("x"), "x");
}

// Values with CR, LF, NUL, other bytes below 0x20 or DEL must be refused with a Setup failure by
// both get and post_json; tab is the one control byte the previous test accepts.
TEST(LocalServiceClient, RefusesAHeaderValueWithAControlCharacterBeforeConnecting) {
    RangeServer server;
    server.serve("/v1/x", std::string_view("ok"));
    auto client = client_for(server);
    for (std::string value : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\rb"),
                              std::string("a\0b", 3), std::string("a\x01"), std::string("end\x7f"),
                              std::string("\x1b")}) {
        SCOPED_TRACE(testing::PrintToString(value));
        auto response = client.get("/v1/x", value);
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, HttpFailureKind::Setup);
        // The error text must not echo the header line that the value tried to inject.
        EXPECT_EQ(response.error().text.find("Evil"), std::string::npos);
        auto posted = client.post_json("/v1/x", value, "{}");
        ASSERT_FALSE(posted.has_value());
        EXPECT_EQ(posted.error().kind, HttpFailureKind::Setup);
    }
    // One check after all the attempts shows that each refusal happened before any connection was
    // made.
    EXPECT_TRUE(server.requests().empty()) << "nothing reached the server";
}

TEST(LocalServiceClient, DoesNotFollowARedirect) {
    RangeServer server;
    server.serve("/v1/target", std::string_view("elsewhere"));
    // "/v1/x" answers with a 302 that points at "/v1/target", which is served normally.
    server.set_redirect("/v1/x", 302, server.url("/v1/target"));
    auto response = client_for(server).get("/v1/x", std::nullopt);
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ((*response)->status(), 302);
    // With empty rules check_head still requires the status to be 200, so a caller sees the
    // unfollowed 302 as a Status problem.
    EXPECT_EQ(check_head(**response, {}), HeadProblem::Status);
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/x") << "the target was never asked for";
}

TEST(LocalServiceClient, IgnoresTheProxyEnvironment) {
    RangeServer server;
    server.serve("/v1/x", std::string_view("direct"));
    // A deque is used because emplace_back never moves the existing elements, so each ScopedEnv
    // stays where it was built.
    std::deque<test_env::ScopedEnv> proxies;
    // A proxy that does not exist: any use of it would fail the request.
    for (char const* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        proxies.emplace_back(name, "http://127.0.0.1:9");
    for (char const* name : {"no_proxy", "NO_PROXY"}) proxies.emplace_back(name, "nothing.invalid");
    auto response = client_for(server).get("/v1/x", std::nullopt);
    ASSERT_TRUE(response.has_value()) << response.error().text;
    // A limit of 100 leaves plenty of room for the 6-byte body.
    auto body = read_body(**response, 100);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(std::string(body->begin(), body->end()), "direct");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(LocalServiceClient, PostsJsonWithItsHeaders) {
    RangeServer server;
    server.serve("/v1/marketing/analytics", std::string_view(R"({"ok":true})"));
    // The empty identity is passed as a value, so it is sent as an empty X-Tavrelin-User header,
    // as the expected list below shows.
    auto response = client_for(server).post_json("/v1/marketing/analytics", "", R"({"action":"native-check"})");
    ASSERT_TRUE(response.has_value()) << response.error().text;
    auto body = read_body(**response, 1000);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(std::string(body->begin(), body->end()), R"({"ok":true})");
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, R"({"action":"native-check"})");
    auto headers = own_headers(requests[0]);
    // Content-Length is removed before comparing; the remaining headers must be exactly the token,
    // the user and the Content-Type, in that order.
    std::erase_if(headers, [](auto const& header) { return header.first == "Content-Length"; });
    std::vector<std::pair<std::string, std::string>> const expected = {
        {"X-Tavrelin-Token", kToken}, {"X-Tavrelin-User", ""}, {"Content-Type", "application/json"}};
    EXPECT_EQ(headers, expected);
}

TEST(LocalServiceClient, FailsWithTheKindOfItsFailure) {
    std::uint16_t closed_port = 0;
    {
        // The server is destroyed at the end of this block, so its port serves as one where
        // connecting is refused.
        RangeServer closed;
        closed_port = closed.port();
    }
    auto refused = LocalServiceClient::create(closed_port, kToken, 5s).value().get("/v1/x", std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, HttpFailureKind::Connect);
    // The failure text must not contain the token.
    EXPECT_EQ(refused.error().text.find(kToken), std::string::npos);

    // A listener that never answers: the whole exchange is bounded by the time-out.
    test_env::SilentListener silent;
    // A 200 ms time-out keeps the stalled case short; it must end as Timeout, not as Connect.
    auto stalled = LocalServiceClient::create(silent.port(), kToken, 200ms).value().get("/v1/x", std::nullopt);
    ASSERT_FALSE(stalled.has_value());
    EXPECT_EQ(stalled.error().kind, HttpFailureKind::Timeout);
}

TEST(LocalServiceClient, AllowsPlainHttpOnly) {
    // A client restricted to plain http must reject an https URL without contacting the server,
    // and the same client must still reach the server over http.
    auto client = CurlHttpClient::create({.timeout = 5s, .schemes = Schemes::HttpOnly}).value();
    RangeServer server;
    server.serve("/x", std::string_view("x"));
    auto https = client->send("https://127.0.0.1:" + std::to_string(server.port()) + "/x", {});
    ASSERT_FALSE(https.has_value());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(client->send(server.url("/x"), {}).has_value());
}

TEST(LocalServiceHead, ChecksStatusThenTypeThenDeclaredLength) {
    RangeServer server;
    struct Case {
        std::string name;
        int status;
        std::string content_type;  // empty: none sent
        std::size_t size;
        std::optional<HeadProblem> expected;
    };
    // The content type must match "video/mp4" exactly: no parameters, same case, only visible
    // ASCII. The limit of 1000 is inclusive, so 1000 passes and 1001 is DeclaredTooLarge. Where
    // several checks fail, the first in the order status, type, length is the one reported.
    std::vector<Case> const cases = {
        {"all fine", 200, "video/mp4", 1000, std::nullopt},
        {"declared exactly the limit", 200, "video/mp4", 1000, std::nullopt},
        {"declared one over the limit", 200, "video/mp4", 1001, HeadProblem::DeclaredTooLarge},
        {"parameters after the type", 200, "video/mp4; codecs=avc1", 10, HeadProblem::ContentType},
        {"another video type", 200, "video/webm", 10, HeadProblem::ContentType},
        {"upper case", 200, "Video/MP4", 10, HeadProblem::ContentType},
        {"no content type", 200, "", 10, HeadProblem::ContentType},
        {"a byte that is not visible ASCII", 200, "video/mp4\xc2\xa0", 10, HeadProblem::ContentType},
        {"status before type", 404, "text/plain", 10, HeadProblem::Status},
        {"status before length", 206, "video/mp4", 5000, HeadProblem::Status},
        {"type before length", 200, "video/webm", 5000, HeadProblem::ContentType},
    };
    auto client = client_for(server);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The body of c.size bytes is what declares the length that is checked against the limit
        // of 1000.
        server.serve("/v", bytes_of(c.size));
        if (c.status != 200) server.set_status("/v", c.status);
        if (!c.content_type.empty()) server.set_content_type("/v", c.content_type);
        auto response = client.get("/v", std::nullopt);
        ASSERT_TRUE(response.has_value()) << response.error().text;
        // Only a 200 status counts as good; a 206 is a Status problem even though it is a success
        // code.
        EXPECT_EQ(check_head(**response, {.status = 200, .content_type = "video/mp4", .max_declared_length = 1000}),
                  c.expected);
    }
    // Without rules on type and length only the status counts.
    server.serve("/v", bytes_of(5000));
    // 5000 bytes would break the length rule above, but with no length rule it goes unchecked.
    auto plain = client.get("/v", std::nullopt);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(check_head(**plain, {}), std::nullopt);
}

TEST(LocalServiceBody, ReadsUpToTheLimitExactlyAndRefusesOneByteMore) {
    RangeServer server;
    auto client = client_for(server);
    constexpr std::size_t kLimit = 300'000;  // several pieces
    struct Case {
        std::string name;
        std::size_t size;
        bool declare_length;
        std::optional<BodyProblem> expected;
    };
    // Each size is tried with a declared Content-Length and without one (streamed), so the limit
    // must hold both when it can be judged from the header and when it can only be found while
    // reading.
    std::vector<Case> const cases = {
        {"exactly the limit, declared", kLimit, true, std::nullopt},
        {"exactly the limit, streamed", kLimit, false, std::nullopt},
        {"one byte more, declared", kLimit + 1, true, BodyProblem::TooLarge},
        {"one byte more, streamed", kLimit + 1, false, BodyProblem::TooLarge},
        {"empty", 0, true, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const sent = bytes_of(c.size);
        server.serve("/b", sent);
        server.set_declare_length("/b", c.declare_length);
        auto response = client.get("/b", std::nullopt);
        ASSERT_TRUE(response.has_value()) << response.error().text;
        // The limit is inclusive: 300 000 bytes are returned whole, and 300 001 are TooLarge
        // whether or not the length was declared.
        auto body = read_body(**response, kLimit);
        if (c.expected) {
            ASSERT_FALSE(body.has_value());
            EXPECT_EQ(body.error(), *c.expected);
        } else {
            ASSERT_TRUE(body.has_value());
            EXPECT_EQ(*body, sent);
        }
    }
}

TEST(LocalServiceBody, AShortBodyOrAWrongDeclaredLengthIsAReadFailure) {
    RangeServer server;
    auto client = client_for(server);
    server.serve("/short", bytes_of(100'000));
    server.set_fault("/short", RangeFault::CloseEarly);  // half the declared body, then closed
    server.serve("/wrong", bytes_of(1000));
    // The server declares 1001 bytes but sends 1000, so the body ends one byte short of what it
    // promised.
    server.set_declared_length("/wrong", 1001);
    for (std::string path : {"/short", "/wrong"}) {
        SCOPED_TRACE(path);
        // The head arrived whole: the answer is handed over, and the cut shows in its body.
        auto response = client.get(path, std::nullopt);
        ASSERT_TRUE(response.has_value()) << response.error().text;
        EXPECT_EQ((*response)->status(), 200);
        // The limit is 1 << 20 = 1 048 576 bytes, far above either body, so the only failure left
        // to report is Read, not TooLarge.
        auto body = read_body(**response, 1u << 20);
        ASSERT_FALSE(body.has_value());
        EXPECT_EQ(body.error(), BodyProblem::Read);
    }
}

TEST(LocalServiceBody, AZeroLimitRefusesAnyByte) {
    RangeServer server;
    server.serve("/one", bytes_of(1));
    server.serve("/none", bytes_of(0));
    auto client = client_for(server);
    auto one = client.get("/one", std::nullopt);
    ASSERT_TRUE(one.has_value());
    // A single byte already exceeds a zero limit.
    EXPECT_EQ(read_body(**one, 0).error(), BodyProblem::TooLarge);
    auto none = client.get("/none", std::nullopt);
    ASSERT_TRUE(none.has_value());
    // An empty body fits a zero limit, so an empty body is a success and not a refusal.
    EXPECT_TRUE(read_body(**none, 0).has_value());
}

}  // namespace
}  // namespace tavrelin_core::net
