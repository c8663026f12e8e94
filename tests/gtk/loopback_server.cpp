/*
 * Serves one fixed HTML page over HTTP on the loopback address. The constructor binds and listens,
 * then starts a thread running serve, which handles one connection at a time: it reads the
 * headers, answers with the page and closes. The destructor shuts the socket down so the blocked
 * accept fails and the thread ends before the socket is closed.
 */
#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace gtk_test {

LoopbackServer::LoopbackServer(std::string page) : m_page(std::move(page)) {
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero, so bind picks a free port, which getsockname reads back into address.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_socket, 16) != 0 || ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot start the loopback server");
    m_port = ntohs(address.sin_port);
    // Started last, so serve sees a listening socket and a known port.
    m_thread = std::jthread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
    ::shutdown(m_socket, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    ::close(m_socket);
}

void LoopbackServer::serve() {
    for (;;) {
        int client = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        std::string request;
        char buffer[4096];
        // Reads only up to the blank line that ends the headers; any body is ignored.
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto got = ::read(client, buffer, sizeof buffer);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        // Every request gets the page, but only those starting with GET are counted.
        if (request.rfind("GET ", 0) == 0) ++m_requests;
        std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                               std::to_string(m_page.size()) + "\r\nConnection: close\r\n\r\n" + m_page;
        std::size_t sent = 0;
        while (sent < response.size()) {
            auto wrote = ::write(client, response.data() + sent, response.size() - sent);
            if (wrote <= 0) break;
            sent += static_cast<std::size_t>(wrote);
        }
        ::close(client);
    }
}

}  // namespace gtk_test
