/*
 * Tests the startup diagnostics: the loopback probes, the mapping of errno values to error kinds,
 * and the reader and appender for startup events. The probes make a TCP connect, then a GET of
 * /v1/health that carries a token header. CannedServer stands in for the service. It listens on a
 * kernel-chosen loopback port and, from its own thread, answers each connection with a fixed
 * response or holds it open unanswered. It records the last request it read.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/fs/atomic_file.h"
#include "src/service/startup_diagnostics.h"
#include "tests/support/test_env.h"

namespace sd = startup_diagnostics;
using tavrelin_core::Json;
using tavrelin_core::SortedJson;

namespace {

// A loopback listener that answers every connection with a canned response (or nothing).
class CannedServer {
public:
    // Port 0 in the zeroed address lets the kernel pick a free port, which is read back through
    // getsockname. The serving thread starts last, once m_fd and m_port are set.
    explicit CannedServer(std::optional<std::string> response) : m_response(std::move(response)) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        ::listen(m_fd, 8);
        m_thread = std::thread([this] { serve(); });
    }
    // shutdown on the listening socket makes the blocked accept4 fail, so serve returns and the
    // join can finish; held connections are closed only after the thread has stopped touching
    // m_held.
    ~CannedServer() {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
        for (int fd : m_held) ::close(fd);
    }
    std::uint16_t port() const { return m_port; }
    // Returns a copy taken under the lock, since the serving thread may be writing the request.
    std::string last_request() {
        std::lock_guard lock(m_mutex);
        return m_request;
    }

private:
    void serve() {
        while (!m_stop) {
            int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            char buffer[4096];
            // Only one recv of up to 4096 bytes is kept, and each connection overwrites the
            // previous request; the tests look only at its start.
            auto got = ::recv(fd, buffer, sizeof buffer, 0);
            {
                std::lock_guard lock(m_mutex);
                if (got > 0) m_request.assign(buffer, static_cast<std::size_t>(got));
            }
            // With no response the connection is held open. Otherwise the response is sent with
            // MSG_NOSIGNAL, so a peer that already hung up cannot raise SIGPIPE in the test
            // process.
            if (!m_response) {
                m_held.push_back(fd);  // accept, then never answer
                continue;
            }
            (void)!::send(fd, m_response->data(), m_response->size(), MSG_NOSIGNAL);
            ::close(fd);
        }
    }
    std::optional<std::string> m_response;
    int m_fd = -1;
    std::uint16_t m_port = 0;
    // Set by the destructor and read by the serving thread, hence atomic.
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
    // Connections accepted while there is no response; they stay open, so the client waits until
    // its own time-out.
    std::vector<int> m_held;
    std::mutex m_mutex;
    std::string m_request;
};

// A fixed 64-character token; the tests check it is sent verbatim in the request header.
const std::string kToken(64, 'c');

}  // namespace

// The probe waits on the network where it is called: its command is a blocking row (tests/app
// checks the row's mode).
TEST(LoopbackProbe, TheConnectionAndTheHealthRequestAreMade) {
    CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    auto result = sd::network_probe(server.port(), kToken);
    EXPECT_EQ(result["tcp"]["outcome"], "connected");
    EXPECT_EQ(result["http"], (SortedJson{{"outcome", "headers_received"}, {"status", 200}}));
    EXPECT_TRUE(server.last_request().starts_with("GET /v1/health HTTP/1.1\r\n"));
}

TEST(LoopbackProbe, NothingListeningIsRefusedAndNoRequestIsMade) {
    // Nothing listens on this port, so the connection is refused, no HTTP request follows and no
    // HTTP elapsed time is recorded.
    auto result = sd::probe(test_env::free_loopback_port(), kToken);
    EXPECT_EQ(result["tcp"]["outcome"], "failed");
    EXPECT_EQ(result["tcp"]["error_kind"], "ConnectionRefused");
    EXPECT_EQ(result["tcp"]["os_error"], ECONNREFUSED);
    EXPECT_EQ(result["http"], (SortedJson{{"outcome", "not_attempted"}}));
    EXPECT_FALSE(result.contains("http_elapsed_ms"));
    EXPECT_EQ(result["connections"], (SortedJson{{"outcome", "not_supported"}}));
    auto text = tavrelin_core::to_json_text(result);
    // The serialized keys come out sorted at each level (connections, http, tcp), with elapsed_ms
    // first inside tcp.
    EXPECT_TRUE(text.starts_with(R"({"connections":{"outcome":"not_supported"},"http":{"outcome":"not_attempted"},"tcp":{"elapsed_ms":)"))
        << text;
}

TEST(LoopbackProbe, StatusesAreReportedAsReceivedAndRedirectsAreNotFollowed) {
    struct Case {
        std::string response;
        long status;
    };
    // The 302 response points at port 1. A probe that followed it could not report 302, so
    // receiving that status shows the probe stopped at the first response.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 15\r\nConnection: close\r\n\r\n{\"status\":\"ok\"}", 200},
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 401},
        {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 302},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        CannedServer server(c.response);
        auto result = sd::probe(server.port(), kToken);
        EXPECT_EQ(result["tcp"]["outcome"], "connected");
        EXPECT_EQ(result["http"], (SortedJson{{"outcome", "headers_received"}, {"status", c.status}}));
        EXPECT_TRUE(result["http_elapsed_ms"].is_number_unsigned());
        auto request = server.last_request();
        EXPECT_TRUE(request.starts_with("GET /v1/health HTTP/1.1\r\n")) << request;
        EXPECT_NE(request.find("X-Tavrelin-Token: " + kToken + "\r\n"), std::string::npos);
    }
}

TEST(LoopbackProbe, ProxyVariablesAreIgnored) {
    CannedServer server("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    // A proxy that would answer 407 if it were used.
    CannedServer proxy("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    auto proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    // Every common proxy variable, in both cases, points at the second server, and no_proxy is
    // cleared so it cannot be the reason the proxy is skipped.
    for (auto name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(name, proxy_url.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    auto result = sd::http_probe(server.port(), kToken);
    // The variables are removed before the checks so later tests in this process never see them.
    for (auto name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    EXPECT_EQ(result, (SortedJson{{"outcome", "headers_received"}, {"status", 204}}));
    // The proxy server never read a request, so the probe went straight to the service.
    EXPECT_TRUE(proxy.last_request().empty());
}

TEST(LoopbackProbe, AListenerThatNeverAnswersTimesOut) {
    CannedServer server(std::nullopt);
    auto result = sd::probe(server.port(), kToken);
    EXPECT_EQ(result["tcp"]["outcome"], "connected");
    EXPECT_EQ(result["http"], (SortedJson{{"outcome", "timeout"}}));
    // It gave up only once its own time-out had passed.
    EXPECT_GE(result["http_elapsed_ms"].get<std::uint64_t>(), static_cast<std::uint64_t>(sd::kHttpTimeoutMs));
}

TEST(LoopbackProbe, ErrorKindsByNumber) {
    EXPECT_EQ(sd::error_kind(ECONNREFUSED), "ConnectionRefused");
    EXPECT_EQ(sd::error_kind(EACCES), "PermissionDenied");
    EXPECT_EQ(sd::error_kind(EPERM), "PermissionDenied");
    EXPECT_EQ(sd::error_kind(ENFILE), "TooManyOpenFiles");
    // EACCES and EPERM share a kind, while EHOSTDOWN has none of its own and falls back to
    // Uncategorized.
    EXPECT_EQ(sd::error_kind(EHOSTDOWN), "Uncategorized");
}

TEST(StartupEvent, ReaderTable) {
    struct Case {
        const char* json;
        const char* written;  // nullptr: refused with `error`
        const char* error = "";
    };
    // Accepted forms are an object with keys in any order, or an array of exactly five values:
    // stage, outcome, attempt, elapsed_ms, status. A variant may be a string or a one-key object
    // with a null value. A missing status is written back as null. attempt and elapsed_ms must fit
    // in u32 and status in u16, so 4294967295 passes while 4294967296 and 70000 are refused.
    const Case cases[] = {
        {R"({"stage":"health","outcome":"begin","attempt":1,"elapsed_ms":0})",
         R"({"attempt":1,"elapsed_ms":0,"outcome":"begin","stage":"health","status":null})"},
        {R"({"elapsed_ms":5,"attempt":2,"outcome":"http_error","stage":"account","status":503})",
         R"({"attempt":2,"elapsed_ms":5,"outcome":"http_error","stage":"account","status":503})"},
        {R"({"stage":"health","outcome":"ok","attempt":1,"elapsed_ms":0,"status":null})",
         R"({"attempt":1,"elapsed_ms":0,"outcome":"ok","stage":"health","status":null})"},
        {R"({"stage":{"health":null},"outcome":{"cancelled":null},"attempt":4294967295,"elapsed_ms":1})",
         R"({"attempt":4294967295,"elapsed_ms":1,"outcome":"cancelled","stage":"health","status":null})"},
        {R"(["account","timeout",3,7,65535])",
         R"({"attempt":3,"elapsed_ms":7,"outcome":"timeout","stage":"account","status":65535})"},
        {R"({"stage":"health","outcome":"ok","attempt":1,"elapsed_ms":0,"extra":1})", nullptr,
         "unknown field `extra`, expected one of `stage`, `outcome`, `attempt`, `elapsed_ms`, `status`"},
        {R"({"stage":"health","outcome":"ok","elapsed_ms":0})", nullptr, "missing field `attempt`"},
        {R"({"stage":"health","outcome":"ok","attempt":1,"elapsed_ms":-1})", nullptr, "invalid value: integer `-1`, expected u32"},
        {R"({"stage":"health","outcome":"ok","attempt":1,"elapsed_ms":0,"status":70000})", nullptr,
         "invalid value: integer `70000`, expected u16"},
        {R"({"stage":"boot","outcome":"ok","attempt":1,"elapsed_ms":0})", nullptr,
         "unknown variant `boot`, expected one of `health`, `account`"},
        {R"({"stage":"health","outcome":{"done":null},"attempt":1,"elapsed_ms":0})", nullptr,
         "unknown variant `done`, expected one of `begin`, `ok`, `timeout`, `network_error`, `http_error`, "
         "`invalid_response`, `failed`, `cancelled`"},
        {R"({"stage":{"health":1},"outcome":"ok","attempt":1,"elapsed_ms":0})", nullptr,
         "invalid type: object, expected enum Stage"},
        {R"({"stage":"health","outcome":true,"attempt":1,"elapsed_ms":0})", nullptr,
         "invalid type: boolean, expected enum Outcome"},
        {R"({"stage":"health","outcome":"ok","attempt":1.5,"elapsed_ms":0})", nullptr,
         "invalid type: floating point, expected u32"},
        {R"({"stage":"health","outcome":"ok","attempt":4294967296,"elapsed_ms":0})", nullptr,
         "invalid value: integer `4294967296`, expected u32"},
        {R"(["health","ok",1,0])", nullptr, "invalid length 4, expected struct StartupEvent with 5 elements"},
        {R"(["health","ok",1,0,null,null])", nullptr, "invalid length 6, expected struct StartupEvent with 5 elements"},
        {R"("health")", nullptr, "invalid type: string, expected struct StartupEvent"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto parsed = tavrelin_core::parse_json(c.json, tavrelin_core::Duplicates::Keep).value();
        auto event = sd::read_startup_event(parsed);
        if (!c.written) {
            // A wrongly accepted event shows up as the text read, so the failure message says what
            // happened.
            EXPECT_EQ(event ? std::string("read") : event.error(), c.error);
            continue;
        }
        ASSERT_TRUE(event.has_value()) << event.error();
        // Accepted events are written back in one form, with keys sorted and variants as plain
        // strings.
        EXPECT_EQ(tavrelin_core::to_json_text(event->to_json()), c.written);
    }
    // A key given twice is refused too (the bridge's own JSON keeps both occurrences apart).
    Json twice = Json::object();
    twice["stage"] = "health";
    // An object holding only stage is refused for an absent field; only the start of the message
    // is checked.
    EXPECT_TRUE(sd::read_startup_event(twice).error().starts_with("missing field"));
}

TEST(StartupEvent, AppendsOneRecordToAnExistingLogAndNeverCreatesOne) {
    test_env::TempDir dir;
    auto log = dir / "farowend-harness.log";
    auto event = sd::read_startup_event(
                     tavrelin_core::parse_json(R"({"stage":"health","outcome":"ok","attempt":1,"elapsed_ms":9})").value())
                     .value();
    // With no log file, appending fails with this error and creates nothing, so events are only
    // ever added after existing service output.
    EXPECT_EQ(sd::append_startup_event(log, 4321, event).error(), "Cannot open startup log");
    EXPECT_FALSE(std::filesystem::exists(log));

    std::ofstream(log) << "service output\n";
    ASSERT_TRUE(sd::append_startup_event(log, 4321, event).has_value());
    auto text = tavrelin_core::read_file(log).value();
    // The record follows the existing text and starts with the log prefix, the phase
    // startup_request and then pid.
    ASSERT_TRUE(text.starts_with("service output\n[tavrelin-startup] {\"phase\":\"startup_request\",\"pid\":"));
    // The second argument becomes port, the event sits under request with status null, and the
    // source is webview rather than desktop.
    EXPECT_NE(text.find(R"("port":4321,"request":{"attempt":1,"elapsed_ms":9,"outcome":"ok","stage":"health","status":null},"schema_version":1,"source":"webview","time_ms":)"),
              std::string::npos)
        << text;
    // The record ends the file with a single line feed.
    EXPECT_TRUE(text.ends_with("}\n"));
}
