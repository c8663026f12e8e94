// A small HTTP(S) server for the real-WebKit tests: listens on one address and port, answers each
// request from a routing function given the Host header and the path, and counts what it saw.
// One thread per connection; every answer closes its connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace browser_webkit_test {

struct Answer {
    int status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class FixtureServer {
public:
    using Route = std::function<Answer(std::string const& host, std::string const& path)>;

    // TLS with the certificate chain and key in PEM files when `cert_file` is not empty.
    FixtureServer(std::string address, std::uint16_t port, Route route, std::string cert_file = {},
                  std::string key_file = {});
    ~FixtureServer();
    FixtureServer(FixtureServer const&) = delete;
    FixtureServer& operator=(FixtureServer const&) = delete;

    [[nodiscard]] bool listening() const { return m_socket >= 0; }
    // How many requests came for "host/path" (host as the client wrote it, without the port).
    [[nodiscard]] int requests(std::string const& host_path) const;
    [[nodiscard]] int requests_to_host(std::string const& host) const;

private:
    void serve();
    void answer(int client);

    Route m_route;
    void* m_tls = nullptr;  // SSL_CTX
    int m_socket = -1;
    mutable std::mutex m_mutex;
    std::map<std::string, int> m_seen;
    std::atomic<bool> m_stopping{false};
    std::vector<std::jthread> m_workers;
    std::jthread m_thread;
};

}  // namespace browser_webkit_test
