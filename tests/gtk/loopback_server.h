// A tiny HTTP server on 127.0.0.1 for tests: answers every GET with one fixed HTML page and counts
// the requests. Runs on its own thread until destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace gtk_test {

class LoopbackServer {
public:
    explicit LoopbackServer(std::string page);
    ~LoopbackServer();
    LoopbackServer(LoopbackServer const&) = delete;
    LoopbackServer& operator=(LoopbackServer const&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    [[nodiscard]] int requests() const { return m_requests.load(); }

private:
    void serve();
    std::string m_page;
    int m_socket = -1;
    std::uint16_t m_port = 0;
    std::atomic<int> m_requests{0};
    std::jthread m_thread;
};

}  // namespace gtk_test
