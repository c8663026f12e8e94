// A loopback HTTP/1.1 server for tests of downloads: serves byte strings by path (to GET and to
// POST, whose body it records), answers exact single byte ranges with 206, and can misbehave on
// purpose (faults) so tests see how a client copes. Every request is logged so tests can assert
// what was (or was not) asked for. Given a test certificate authority it speaks HTTPS only, with a
// certificate for 127.0.0.1 and localhost.
//
//   tavrelin_test::RangeServer server;                 // listens on 127.0.0.1, a free port
//   tavrelin_test::RangeServer secure(ca);             // the same over TLS (see TestCa)
//   server.serve("/app.tar.gz", bytes);
//   server.set_fault("/app.tar.gz", tavrelin_test::RangeFault::IgnoreRange);
//   fetch(server.url("/app.tar.gz"));
//   EXPECT_EQ(server.requests().size(), 1u);
//
// Threads: one background thread answers one connection at a time, each with "Connection: close".
// The configuration and the log may be used from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/test_ca.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tavrelin_test {

enum class RangeFault {
    None,
    IgnoreRange,   // a range request gets 200 and the whole body
    WholeBodyWithRange,  // a range request gets 200 and the whole body, with the Content-Range it asked for
    WrongTotal,    // Content-Range names a total one byte larger than the body
    ShortBody,     // half the body, with a Content-Length that matches the shortened body
    CloseEarly,    // the full Content-Length is declared, half the body sent, then the connection closed
    CorruptBody,   // one byte of the body is flipped; headers are right
    GzipEncoding,  // Content-Encoding: gzip on an unchanged body
    Stall,         // the full Content-Length is declared, half the body sent, then nothing more until
                   // the client closes, the server is destroyed, or a minute has passed
    Trickle,       // the whole body at 16 KiB a second, in 1 KiB pieces, until it is sent, the client
                   // closes or the server is destroyed
};

struct ServedRequest {
    std::string method;
    std::string path;
    std::string range;            // the Range header, empty when absent
    std::string accept_encoding;  // the Accept-Encoding header, empty when absent
    int status = 0;
    std::uint64_t body_bytes = 0;  // body bytes the answer carries
    // Every header line of the request in the order sent, names as sent (for POST too).
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string body = {};  // a POST request's body
};

class RangeServer {
public:
    // Starts listening; throws std::system_error when no loopback socket can be had.
    RangeServer();
    // Serves HTTPS with the server certificate of `ca` (which must outlive the server); throws
    // std::runtime_error when the certificate cannot be loaded.
    explicit RangeServer(TestCa const& ca);
    ~RangeServer();
    RangeServer(RangeServer const&) = delete;
    RangeServer& operator=(RangeServer const&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:{port}" (https for a TLS server) followed by `path`.
    [[nodiscard]] std::string url(std::string_view path) const;

    // Serves `body` at `path` (replacing what was there, its status, fault and length setting).
    void serve(std::string const& path, std::vector<std::uint8_t> body);
    void serve(std::string const& path, std::string_view body);
    // Answers every request for `path` with `status` and a short text body, ranges ignored.
    void set_status(std::string const& path, int status);
    // Answers every request for `path` with `status` (a redirect) and "Location: {location}".
    void set_redirect(std::string const& path, int status, std::string location);
    void set_fault(std::string const& path, RangeFault fault);
    // Without a declared length the body ends when the connection closes.
    void set_declare_length(std::string const& path, bool declare);
    // Sends "Content-Type: {type}" with the body (none is sent by default).
    void set_content_type(std::string const& path, std::string type);
    // Declares `length` as the body's length instead of its real size (the connection then closes
    // after the real body).
    void set_declared_length(std::string const& path, std::uint64_t length);

    [[nodiscard]] std::vector<ServedRequest> requests() const;
    void clear_requests();

private:
    struct Resource {
        std::vector<std::uint8_t> body;
        int status = 200;
        std::string location;  // sent as the Location header when not empty
        RangeFault fault = RangeFault::None;
        bool declare_length = true;
        std::string content_type;  // sent when not empty
        std::optional<std::uint64_t> declared_length;  // sent instead of the real size
    };

    void start();
    void run();
    void answer(class Connection& connection);

    SSL_CTX* m_tls = nullptr;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    std::map<std::string, Resource, std::less<>> m_resources;
    std::vector<ServedRequest> m_requests;
    std::thread m_thread;
};

}  // namespace tavrelin_test
