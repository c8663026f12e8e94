/*
 * Serves registered byte bodies over HTTP/1.1 on a loopback port, plain or over TLS, and plays
 * scripted faults per path. The constructor binds the port and starts one thread whose run loop
 * accepts connections one at a time. For each one, answer reads a request, records it, picks the
 * status and the slice of body from the path's settings and any Range header, and replies with
 * Connection: close. Tests change resources and read records under one mutex while that thread
 * serves. A byte on the wake pipe ends the loop and any trickle or stall in progress.
 */
#include "tests/support/range_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "core/text/text.h"

namespace tavrelin_test {

// One accepted connection, plain or TLS; waits are bounded so a silent client cannot hold the
// server.
class Connection {
public:
    // Five-second receive and send timeouts bound each blocking recv, send and TLS handshake step.
    // With no TLS context the connection stays plain and usable.
    Connection(int fd, SSL_CTX* tls) : m_fd(fd) {
        timeval const limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (tls == nullptr) return;
        m_ssl = SSL_new(tls);
        // A failed handshake only marks the connection unusable, so run skips answering it.
        // Clearing the error queue keeps one client's failure from showing up in a later OpenSSL
        // call on this thread.
        if (m_ssl == nullptr || SSL_set_fd(m_ssl, fd) != 1 || SSL_accept(m_ssl) != 1) m_failed = true;
        ERR_clear_error();
    }
    ~Connection() {
        if (m_ssl != nullptr) {
            // No close_notify is sent after a failed handshake or write. The socket itself is
            // closed by run, not here.
            if (!m_failed) SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
        }
        ERR_clear_error();
    }
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    [[nodiscard]] bool usable() const { return !m_failed; }
    [[nodiscard]] int fd() const { return m_fd; }

    // Bytes already received and decrypted, which a poll on the socket would not see.
    [[nodiscard]] bool has_buffered() const { return m_ssl != nullptr && SSL_pending(m_ssl) > 0; }

    ssize_t receive(char* buffer, std::size_t size) {
        // Plain reads pass recv's result through, errno included. Any TLS read that gives nothing,
        // a clean close among them, comes back as -1.
        if (m_ssl == nullptr) return ::recv(m_fd, buffer, size, 0);
        int const got = SSL_read(m_ssl, buffer, static_cast<int>(size));
        if (got <= 0) {
            ERR_clear_error();
            return -1;
        }
        return got;
    }

    bool send_all(std::string_view bytes) {
        while (!bytes.empty()) {
            if (m_ssl != nullptr) {
                // SSL_write takes an int length, so at most 1 MiB goes per call. A failed TLS
                // write marks the connection failed, so the destructor skips the shutdown.
                int const sent = SSL_write(m_ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
                if (sent <= 0) {
                    ERR_clear_error();
                    m_failed = true;
                    return false;
                }
                bytes.remove_prefix(static_cast<std::size_t>(sent));
                continue;
            }
            // MSG_NOSIGNAL keeps a client that already closed from raising SIGPIPE, and a call cut
            // short by a signal is retried.
            ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

private:
    int m_fd;
    SSL* m_ssl = nullptr;
    bool m_failed = false;
};

namespace {

[[noreturn]] void throw_errno(char const* what) { throw std::system_error(errno, std::generic_category(), what); }


struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // lower-case names
    std::vector<std::pair<std::string, std::string>> lines;  // every header as sent, in order
    std::string body;
};

// Reads one request head and its declared body; nothing on a malformed or slow one.
std::optional<Request> read_request(Connection& connection) {
    std::string head;
    // The head is read until the blank line. It gives up once more than 64 KiB have come without
    // one, or after 5 s with no new bytes.
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > 65'536) return std::nullopt;
        // TLS may already hold decrypted bytes that poll cannot see, so the poll is skipped then;
        // polling would wait on a socket with nothing new.
        if (!connection.has_buffered()) {
            pollfd p{connection.fd(), POLLIN, 0};
            if (::poll(&p, 1, 5'000) <= 0) return std::nullopt;
        }
        char buffer[4096];
        ssize_t got = connection.receive(buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        head.append(buffer, static_cast<std::size_t>(got));
    }
    // Bytes past the blank line are the start of the body and are kept for the body read below.
    std::string rest = head.substr(head.find("\r\n\r\n") + 4);
    head.resize(head.find("\r\n\r\n"));
    Request request;
    std::size_t line_end = head.find("\r\n");
    std::string_view const request_line = std::string_view(head).substr(0, line_end);
    auto const first_space = request_line.find(' ');
    auto const second_space = request_line.find(' ', first_space + 1);
    // A request line needs two spaces, as in GET /file HTTP/1.1; the version after the second
    // space is not checked.
    if (first_space == std::string_view::npos || second_space == std::string_view::npos) return std::nullopt;
    request.method = std::string(request_line.substr(0, first_space));
    request.path = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
    while (line_end != std::string::npos) {
        std::size_t const start = line_end + 2;
        line_end = head.find("\r\n", start);
        std::size_t const length = line_end == std::string::npos ? std::string::npos : line_end - start;
        std::string_view const line = std::string_view(head).substr(start, length);
        auto const colon = line.find(':');
        // Header lines with no colon are skipped. A repeated header keeps its first value in
        // headers, since emplace does not overwrite, while lines keeps every copy.
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        request.headers.emplace(tavrelin_core::ascii_lower(line.substr(0, colon)), std::string(value));
        request.lines.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // A declared body is read whole (at most 16 MiB).
    if (auto length = request.headers.find("content-length"); length != request.headers.end()) {
        std::uint64_t wanted = 0;
        for (char c : length->second) {
            // Only digits are taken, and parsing stops with nothing once the digits read so far
            // pass 16 MiB, which also keeps the multiply from overflowing. For Content-Length: 300
            // the loop reads until 300 bytes are held, and bytes beyond those are dropped.
            if (c < '0' || c > '9' || wanted > (16u << 20)) return std::nullopt;
            wanted = wanted * 10 + static_cast<std::uint64_t>(c - '0');
        }
        while (rest.size() < wanted) {
            if (!connection.has_buffered()) {
                pollfd p{connection.fd(), POLLIN, 0};
                if (::poll(&p, 1, 5'000) <= 0) return std::nullopt;
            }
            char buffer[65536];
            ssize_t got = connection.receive(buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return std::nullopt;
            rest.append(buffer, static_cast<std::size_t>(got));
        }
        request.body = rest.substr(0, wanted);
    }
    return request;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    // At most 18 digits keep the value below 10^18, so it cannot overflow 64 bits. An empty text
    // means that bound is absent.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

enum class RangeKind { None, Satisfiable, Unsatisfiable };
struct ParsedRange {
    RangeKind kind = RangeKind::None;
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

// One range of "bytes=first-last", "bytes=first-" or "bytes=-suffix"; anything else is ignored,
// as a server may ignore a Range header it does not understand.
ParsedRange parse_range(std::string_view header, std::uint64_t total) {
    // A multi-range request, or one in another unit, gets None and so the whole body.
    if (!header.starts_with("bytes=") || header.find(',') != std::string_view::npos) return {};
    std::string_view bounds = header.substr(6);
    auto const dash = bounds.find('-');
    if (dash == std::string_view::npos) return {};
    auto const first = parse_number(bounds.substr(0, dash));
    auto const last = parse_number(bounds.substr(dash + 1));
    // For total 10, bytes=-3 gives bytes 7 to 9 and bytes=-30 gives 0 to 9. Both bytes=-0 and any
    // suffix against an empty body are unsatisfiable.
    if (!first && last) {  // suffix range
        if (*last == 0 || total == 0) return {RangeKind::Unsatisfiable};
        std::uint64_t const length = std::min(*last, total);
        return {RangeKind::Satisfiable, total - length, total - 1};
    }
    // In bytes=5- the last bound is empty, so the range is open-ended. A last bound that is
    // present but not a number, or one below first, makes the header ignored.
    if (!first || (dash + 1 < bounds.size() && !last)) return {};
    if (last && *last < *first) return {};
    // For total 10, bytes=10- is unsatisfiable and bytes=2-20 is cut to 2 to 9.
    if (*first >= total) return {RangeKind::Unsatisfiable};
    return {RangeKind::Satisfiable, *first, std::min(last.value_or(total - 1), total - 1)};
}

std::string reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    // Statuses without a listed phrase, such as redirects, get this one.
    default: return "Status";
    }
}

}  // namespace

RangeServer::RangeServer() { start(); }

RangeServer::RangeServer(TestCa const& ca) {
    // OpenSSL writes with write(2), which raises SIGPIPE when a client has already gone (a refused
    // download closes early); the test process takes that as the failed write it is.
    std::signal(SIGPIPE, SIG_IGN);
    // The certificate chain and key come from the test CA's files. On failure the context is freed
    // before the throw, since no destructor runs for an object whose constructor throws.
    m_tls = SSL_CTX_new(TLS_server_method());
    if (m_tls == nullptr || SSL_CTX_use_certificate_chain_file(m_tls, ca.certificate_file().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_tls, ca.key_file().c_str(), SSL_FILETYPE_PEM) != 1) {
        ERR_clear_error();
        SSL_CTX_free(m_tls);
        throw std::runtime_error("cannot load the test server certificate");
    }
    start();
}

void RangeServer::start() {
    // Port 0 lets the system choose a free loopback port, which getsockname then reads back for
    // url(). The thread starts last, once the listener and wake pipe it polls exist.
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) throw_errno("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw_errno("bind");
    if (::listen(m_listener, 16) != 0) throw_errno("listen");
    socklen_t length = sizeof address;
    if (::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) throw_errno("getsockname");
    m_port = ntohs(address.sin_port);
    if (::pipe2(m_wake, O_CLOEXEC) != 0) throw_errno("pipe2");
    m_thread = std::thread([this] { run(); });
}

RangeServer::~RangeServer() {
    char const stop = 1;
    // One byte on the wake pipe ends run and cuts short any trickle or stall. The thread is joined
    // before the descriptors it polls are closed.
    [[maybe_unused]] auto written = ::write(m_wake[1], &stop, 1);
    if (m_thread.joinable()) m_thread.join();
    ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    // SSL_CTX_free accepts null, so a plain server passes through here too.
    SSL_CTX_free(m_tls);
}

std::string RangeServer::url(std::string_view path) const {
    return (m_tls != nullptr ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_port) + std::string(path);
}

void RangeServer::serve(std::string const& path, std::vector<std::uint8_t> body) {
    std::lock_guard lock(m_mutex);
    // Replaces the whole resource, so any status, fault or header set earlier for this path
    // returns to Resource's defaults.
    m_resources[path] = Resource{std::move(body)};
}

void RangeServer::serve(std::string const& path, std::string_view body) {
    serve(path, std::vector<std::uint8_t>(body.begin(), body.end()));
}

void RangeServer::set_status(std::string const& path, int status) {
    std::lock_guard lock(m_mutex);
    // operator[] creates the entry if the path was never served, so a status can be set for a path
    // with no body.
    m_resources[path].status = status;
}

void RangeServer::set_redirect(std::string const& path, int status, std::string location) {
    std::lock_guard lock(m_mutex);
    m_resources[path].status = status;
    m_resources[path].location = std::move(location);
}

void RangeServer::set_fault(std::string const& path, RangeFault fault) {
    std::lock_guard lock(m_mutex);
    m_resources[path].fault = fault;
}

void RangeServer::set_declare_length(std::string const& path, bool declare) {
    std::lock_guard lock(m_mutex);
    m_resources[path].declare_length = declare;
}

void RangeServer::set_content_type(std::string const& path, std::string type) {
    std::lock_guard lock(m_mutex);
    m_resources[path].content_type = std::move(type);
}

void RangeServer::set_declared_length(std::string const& path, std::uint64_t length) {
    std::lock_guard lock(m_mutex);
    m_resources[path].declared_length = length;
}

// Returns a copy taken under the lock, since the server thread appends while tests read.
std::vector<ServedRequest> RangeServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void RangeServer::clear_requests() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

void RangeServer::run() {
    while (true) {
        // Connections are served one after another on this thread. A second client waits in the
        // listen backlog of 16 until the current one is done.
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake pipe is checked first, so a pending connection is not accepted once the
        // destructor has asked to stop.
        if (fds[1].revents != 0) return;
        int const connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        {
            // The inner scope destroys the Connection, which sends the TLS close, before the write
            // side is shut and the socket closed.
            Connection served(connection, m_tls);
            if (served.usable()) answer(served);
        }
        ::shutdown(connection, SHUT_WR);
        ::close(connection);
    }
}

void RangeServer::answer(Connection& connection) {
    auto const request = read_request(connection);
    if (!request) return;
    auto header = [&](char const* name) {
        auto it = request->headers.find(name);
        return it == request->headers.end() ? std::string() : it->second;
    };
    // Only range and accept-encoding get their own fields. The record also keeps every header line
    // as sent, and the body.
    ServedRequest record{request->method, request->path, header("range"), header("accept-encoding")};
    record.headers = request->lines;
    record.body = request->body;

    Resource resource;
    bool found = false;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_resources.find(request->path); it != m_resources.end()) {
            resource = it->second;
            found = true;
        }
    }

    std::string extra_headers;
    std::vector<std::uint8_t> body;
    bool declare_length = true;
    std::uint64_t declared = 0;
    // Status order: a method other than GET or POST gives 405 even on a known path, then an
    // unknown path gives 404, then any scripted non-200 status with its Location. Only a 200
    // resource looks at Range and faults.
    if (request->method != "GET" && request->method != "POST") {
        record.status = 405;
    } else if (!found) {
        record.status = 404;
    } else if (resource.status != 200) {
        record.status = resource.status;
        if (!resource.location.empty()) extra_headers += "Location: " + resource.location + "\r\n";
    } else {
        declare_length = resource.declare_length;
        std::uint64_t const total = resource.body.size();
        ParsedRange range = parse_range(record.range, total);
        // IgnoreRange answers as a server that does not support ranges would: 200 and the whole
        // body.
        if (resource.fault == RangeFault::IgnoreRange) range.kind = RangeKind::None;
        if (range.kind == RangeKind::Unsatisfiable) {
            record.status = 416;
            extra_headers += "Content-Range: bytes */" + std::to_string(total) + "\r\n";
        } else if (range.kind == RangeKind::Satisfiable && resource.fault == RangeFault::WholeBodyWithRange) {
            record.status = 200;
            extra_headers += "Content-Range: bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                             "/" + std::to_string(total) + "\r\n";
            body = resource.body;
        } else if (range.kind == RangeKind::Satisfiable) {
            record.status = 206;
            // WrongTotal claims one byte more: a 10-byte body answered for bytes=0-4 says bytes
            // 0-4/11.
            std::uint64_t const shown_total = resource.fault == RangeFault::WrongTotal ? total + 1 : total;
            extra_headers += "Content-Range: bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                             "/" + std::to_string(shown_total) + "\r\n";
            body.assign(resource.body.begin() + static_cast<std::ptrdiff_t>(range.first),
                        resource.body.begin() + static_cast<std::ptrdiff_t>(range.last + 1));
        } else {
            record.status = 200;
            body = resource.body;
        }
        if (resource.fault == RangeFault::GzipEncoding) extra_headers += "Content-Encoding: gzip\r\n";
        // Flips the low bit of the middle byte; of 10 bytes, that is byte 5.
        if (resource.fault == RangeFault::CorruptBody && !body.empty()) body[body.size() / 2] ^= 0x01;
        declared = body.size();
        // ShortBody cuts the body and Content-Length together, so the reply is well formed but
        // shorter than the resource.
        if (resource.fault == RangeFault::ShortBody) {
            body.resize(body.size() / 2);
            declared = body.size();
        }
        // CloseEarly and Stall cut the body after declared was taken, so for 1000 bytes the head
        // still says 1000 while 500 are sent.
        if (resource.fault == RangeFault::CloseEarly || resource.fault == RangeFault::Stall) body.resize(body.size() / 2);
        if (!resource.content_type.empty()) extra_headers += "Content-Type: " + resource.content_type + "\r\n";
        // An explicit declared length overrides all of the above for a 200 resource.
        if (resource.declared_length) declared = *resource.declared_length;
    }
    // Every other status sends its reason phrase as the body, with a matching length that replaces
    // any declared length set for the path. A 404 sends Not Found and a newline, 10 bytes.
    if (record.status != 200 && record.status != 206) {
        std::string const text = reason(record.status) + "\n";
        body.assign(text.begin(), text.end());
        declared = body.size();
    }
    record.body_bytes = body.size();
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(record);
    }

    std::string head = "HTTP/1.1 " + std::to_string(record.status) + " " + reason(record.status) + "\r\n" +
                       extra_headers + "Connection: close\r\n";
    if (declare_length) head += "Content-Length: " + std::to_string(declared) + "\r\n";
    head += "\r\n";
    if (!connection.send_all(head)) return;
    std::string_view rest(reinterpret_cast<char const*>(body.data()), body.size());
    // An unknown path leaves resource default-constructed, so the faults are only honoured when
    // the path was found.
    if (found && resource.fault == RangeFault::Trickle) {
        constexpr std::size_t kPiece = 1024;
        // 1024 bytes every 62 ms comes to about 16 KiB a second.
        constexpr int kPieceMs = 1000 / 16;   // 16 KiB a second
        while (!rest.empty()) {
            if (!connection.send_all(rest.substr(0, kPiece))) return;
            rest.remove_prefix(std::min(kPiece, rest.size()));
            pollfd p[2] = {{m_wake[0], POLLIN, 0}, {connection.fd(), POLLRDHUP, 0}};
            // Any readiness ends the trickle early: a wake byte, or the client hanging up, seen
            // through POLLRDHUP.
            if (::poll(p, 2, kPieceMs) > 0) return;   // the server ends, or the client went away
        }
        return;
    }
    if (!connection.send_all(rest)) return;
    // Stall has already cut the sent body to half of what the head declares. The wait below lasts
    // at most 60 s.
    if (found && resource.fault == RangeFault::Stall) {
        // Holds the connection open without a byte more; the destructor's wake-up, or the client
        // closing its end (the socket turns readable), ends the wait.
        pollfd p[2] = {{m_wake[0], POLLIN, 0}, {connection.fd(), POLLIN | POLLRDHUP, 0}};
        ::poll(p, 2, 60'000);
    }
}

}  // namespace tavrelin_test
