/*
 * Runs a small HTTP or HTTPS server for tests. The constructor optionally loads a TLS context,
 * binds a listening socket and starts a thread running serve. serve polls for connections and
 * hands each one to a worker that runs answer. answer reads one request, counts host plus path in
 * the shared m_seen map under m_mutex, asks the route callback for the reply and sends it with
 * Connection: close. The destructor stops and joins the accept thread before it clears the
 * workers, closes the socket and frees the context.
 */
#include "fixture_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace browser_webkit_test {

FixtureServer::FixtureServer(std::string address, std::uint16_t port, Route route, std::string cert_file,
                             std::string key_file)
    : m_route(std::move(route)) {
    // An empty cert_file means plain HTTP. If the context, certificate or key fails to load, the
    // constructor returns before any socket or thread is created.
    if (!cert_file.empty()) {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (!context || SSL_CTX_use_certificate_chain_file(context, cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            if (context) SSL_CTX_free(context);
            return;
        }
        m_tls = context;
    }
    // SO_REUSEADDR allows an immediate rebind to a port that is still in TIME_WAIT from an earlier
    // run.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    // If bind or listen fails, the descriptor is closed and no serve thread is started.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return;
    }
    m_socket = fd;
    // The thread starts only after m_socket is set, because serve reads it.
    m_thread = std::jthread([this] { serve(); });
}

FixtureServer::~FixtureServer() {
    // The flag is set first so that serve leaves its loop within one 100 ms poll. The join must
    // finish before m_workers is cleared, because serve appends to it.
    m_stopping = true;
    if (m_thread.joinable()) m_thread.join();
    m_workers.clear();
    if (m_socket >= 0) ::close(m_socket);
    if (m_tls) SSL_CTX_free(static_cast<SSL_CTX*>(m_tls));
}

int FixtureServer::requests(std::string const& host_path) const {
    std::lock_guard lock(m_mutex);
    auto found = m_seen.find(host_path);
    return found == m_seen.end() ? 0 : found->second;
}

int FixtureServer::requests_to_host(std::string const& host) const {
    std::lock_guard lock(m_mutex);
    int count = 0;
    for (auto const& [key, seen] : m_seen)
        if (key.starts_with(host + "/")) count += seen;
    return count;
}

void FixtureServer::serve() {
    while (!m_stopping) {
        pollfd waiting{m_socket, POLLIN, 0};
        // The 100 ms timeout bounds how long the loop can miss a change to m_stopping.
        if (::poll(&waiting, 1, 100) <= 0) continue;
        int client = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        m_workers.emplace_back([this, client] { answer(client); });
    }
}

void FixtureServer::answer(int client) {
    SSL* tls = nullptr;
    // The 5-second receive timeout also bounds SSL_read, which reads the same descriptor, so a
    // silent client cannot hold its worker forever.
    timeval limit{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (m_tls) {
        tls = SSL_new(static_cast<SSL_CTX*>(m_tls));
        SSL_set_fd(tls, client);
        if (SSL_accept(tls) != 1) {
            SSL_free(tls);
            ::close(client);
            return;
        }
    }
    auto receive = [&](char* buffer, int size) { return tls ? SSL_read(tls, buffer, size) : int(::recv(client, buffer, size, 0)); };
    auto send_all = [&](std::string const& text) {
        std::size_t sent = 0;
        while (sent < text.size()) {
            int n = tls ? SSL_write(tls, text.data() + sent, int(text.size() - sent))
                        : int(::send(client, text.data() + sent, text.size() - sent, MSG_NOSIGNAL));
            if (n <= 0) return;
            sent += std::size_t(n);
        }
    };
    std::string request;
    char buffer[4096];
    // Reads until the header block ends or 64 KiB has arrived. Any body bytes already received
    // stay in request.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        int n = receive(buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, std::size_t(n));
    }
    if (auto head_end = request.find("\r\n\r\n"); head_end != std::string::npos) {
        // A request body is read to its length before answering, so closing never resets it.
        std::size_t length = 0;
        for (std::size_t at = 0; at < head_end;) {
            auto end = request.find("\r\n", at);
            // 15 is the length of "content-length:". When the header repeats, the last value wins.
            if (end - at > 15 && strncasecmp(request.c_str() + at, "content-length:", 15) == 0)
                length = std::strtoul(request.c_str() + at + 15, nullptr, 10);
            at = end + 2;
        }
        // For example, head_end 100 and length 20 keep reading until request holds 124 bytes.
        while (request.size() < head_end + 4 + length && request.size() < 65536) {
            int n = receive(buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, std::size_t(n));
        }
        auto line_end = request.find("\r\n");
        auto first = request.substr(0, line_end);
        // The path lies between the first two spaces, so "GET /a.html HTTP/1.1" gives "/a.html".
        auto path_start = first.find(' ') + 1;
        auto path = first.substr(path_start, first.find(' ', path_start) - path_start);
        std::string host;
        for (std::size_t at = line_end + 2; at < request.size();) {
            auto end = request.find("\r\n", at);
            auto header = request.substr(at, end - at);
            if (header.empty()) break;
            if (header.size() > 5 && strncasecmp(header.c_str(), "host:", 5) == 0) {
                host = header.substr(5);
                while (!host.empty() && host.front() == ' ') host.erase(0, 1);
                // Strips the port, so "localhost:8080" gives "localhost". A value containing "]"
                // is kept whole, which protects bracketed IPv6 hosts.
                if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
                    host.resize(colon);
            }
            at = end + 2;
        }
        {
            std::lock_guard lock(m_mutex);
            // The key is host followed by path, which is the form that requests and
            // requests_to_host look up.
            ++m_seen[host + path];
        }
        Answer reply = m_route(host, path);
        // The reason phrase is always "Fixture". Content-Length comes from the reply body, and
        // route headers are appended after the fixed ones.
        std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " Fixture\r\nContent-Type: " + reply.content_type +
                           "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
        for (auto const& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
        text += "\r\n" + reply.body;
        send_all(text);
    }
    // Only a TLS connection needs a close_notify and the SSL object freed before the socket is
    // closed.
    if (tls) {
        SSL_shutdown(tls);
        SSL_free(tls);
    }
    ::close(client);
}

}  // namespace browser_webkit_test
