// fwh: a development and test stand-in for the local agent service. It is never shipped and the
// application never falls back to it; run the application with TAVRELIN_FWH_BIN pointing here.
//
// Command line (exactly what the application passes):
//     fwh --profile tavrelin --no-open --host 127.0.0.1 --port N
// Anything else is refused with status 64, except "fwh plugin ...", the plugin manager described
// in fwh_plugin.cpp. A test that starts it itself may pass port 0: it then listens on a port the
// system picks and names it on standard output ("fwh: port N") before the ready line, so no other
// process can take the port between choosing it and listening on it.
//
// What it does:
//   - serves GET /v1/health on 127.0.0.1:N: 200 {"status":"ok"} when the X-Tavrelin-Token header
//     equals TAVRELIN_API_TOKEN, 401 otherwise; the token is never printed;
//   - serves POST /v1/marketing/analytics with the same token check (fwh_marketing.cpp);
//   - serves GET /v1/modules/legal/entry with the same token check, and the contract portal page
//     it names, GET /legal/portal, to anyone (fwh_legal.cpp);
//   - allows the application's origins for cross-origin requests: "tavrelin://localhost" and the
//     development server "http://127.0.0.1:1420" (preflight answered, X-Tavrelin-Token allowed);
//   - exits with status 0 when its standard input ends, if FWH_DESKTOP_PARENT_STDIN is "1" (the
//     application's lifetime pipe);
//   - writes one line per event to standard error, which the application sends to its log:
//     "fwh: open descriptors 0 1 2" (taken before it opens anything), "fwh: listening on
//     127.0.0.1:N", "fwh: standard input closed", "fwh: SIGTERM received, ignored",
//     "fwh: child PID", "fwh: escaped grandchild PID", "fwh: daemon PID".
//
// Test switches, read from the environment (the application passes its environment through):
//   FWH_TEST_IGNORE_EOF=1          note the end of standard input ("fwh: standard input closed,
//                                  ignored") and keep running
//   FWH_TEST_IGNORE_TERM=1         note SIGTERM on standard error and keep running
//   FWH_TEST_SAVE_MS=N             on the end of standard input, save for N ms before exiting:
//                                  "fwh: standard input closed, saving", then "fwh: saved" (a
//                                  signal that ends it meanwhile leaves the second line out)
//   FWH_TEST_CHILD=1               start a child that stays in this process group and sleeps
//   FWH_TEST_ESCAPED_GRANDCHILD=1  start a child (in this group) whose own child moves to a new
//                                  session and process group and sleeps there; with the value
//                                  "ignore-term" that grandchild also ignores SIGTERM
//   FWH_TEST_DAEMON=1              start a daemon: a child that moves to a new session, starts a
//                                  grandchild that sleeps there, and exits (collected here), so the
//                                  grandchild is an orphan with no link to this process
//   FWH_TEST_EXIT=N                exit at once with status N
//   FWH_TEST_SIGNAL=N              end at once by signal N
//   FWH_TEST_LOG_BYTES=N           write N bytes of log lines, half on stdout, half on stderr
//
// Downloads (with the token, else 401): GET /v1/knowledge/{kind}/documents/{id}/download answers
// FWH_TEST_KNOWLEDGE_BYTES bytes (default 1000, "application/octet-stream"); GET of a video path
// (under /v1/drama/, /v1/talking/ or /v1/media/artifacts/) answers FWH_TEST_VIDEO_BYTES bytes
// (default 4096, "video/mp4", an MP4 "ftyp" box first). FWH_TEST_DOWNLOAD_FAULT changes both:
//   redirect      302 to /v1/health          not-found   404
//   short         the full length declared, half the body sent, then closed
//   no-length     no Content-Length: the body ends when the connection closes
//   wrong-type    Content-Type video/webm    type-params "video/mp4; codecs=avc1"
//   no-ftyp       the body without its "ftyp" box
//   stall         the request is read and never answered
// FWH_TEST_REQUEST_LOG=FILE appends one line per download request: method, path, whether the
// token matched ("token=ok", "token=wrong", "token=absent"; never its value), the user header
// ("user=absent" or user="value") and the names of all headers received.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The analytics endpoint (fwh_marketing.cpp).
struct MarketingAnswer {
    int status;
    std::string body;
};
MarketingAnswer marketing_answer(std::string const& body, std::map<std::string, std::string> const& headers);

// The contract module (fwh_legal.cpp).
std::string legal_entry_body(std::uint16_t port);
std::string legal_portal_page();

namespace {

constexpr std::string_view kAllowedOrigins[] = {"tavrelin://localhost", "http://127.0.0.1:1420"};
constexpr std::size_t kMaxRequest = 2 * 1024 * 1024;  // analytics bodies carry captured tables

// Writes everything; to a socket without SIGPIPE, so a client that goes away mid-answer cannot end
// the service (the service keeps its signal dispositions as the launch left them).
void say(int fd, std::string_view text) {
    while (!text.empty()) {
        auto written = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == ENOTSOCK) written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}
void note(std::string const& line) { say(2, "fwh: " + line + "\n"); }

std::string_view env(char const* name) {
    char const* value = std::getenv(name);
    return value ? value : "";
}

std::optional<long> number(std::string_view text) {
    long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void on_term(int) {
    static char const line[] = "fwh: SIGTERM received, ignored\n";
    (void)!::write(2, line, sizeof line - 1);
}

[[noreturn]] void sleep_forever() {
    for (;;) ::pause();
}

std::string open_descriptors() {
    std::vector<int> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        int own = ::dirfd(dir);
        while (dirent* entry = ::readdir(dir)) {
            auto fd = number(entry->d_name);
            if (fd && *fd != own) fds.push_back(static_cast<int>(*fd));
        }
        ::closedir(dir);
    }
    std::sort(fds.begin(), fds.end());
    std::string text;
    for (int fd : fds) text += (text.empty() ? "" : " ") + std::to_string(fd);
    return text;
}

// Children are started before the socket exists, so they hold nothing but the standard streams.
void start_helpers() {
    if (env("FWH_TEST_CHILD") == "1") {
        pid_t child = ::fork();
        if (child == 0) sleep_forever();
        if (child > 0) note("child " + std::to_string(child));
    }
    auto escaped = env("FWH_TEST_ESCAPED_GRANDCHILD");
    if (escaped == "1" || escaped == "ignore-term") {
        pid_t child = ::fork();
        if (child == 0) {
            pid_t grandchild = ::fork();
            if (grandchild == 0) {
                ::setsid();
                if (escaped == "ignore-term") ::signal(SIGTERM, SIG_IGN);
                note("escaped grandchild " + std::to_string(::getpid()));
                sleep_forever();
            }
            sleep_forever();
        }
        if (child > 0) note("child " + std::to_string(child));
    }
    if (env("FWH_TEST_DAEMON") == "1") {
        pid_t child = ::fork();
        if (child == 0) {
            ::setsid();
            pid_t daemon = ::fork();
            if (daemon == 0) {
                note("daemon " + std::to_string(::getpid()));
                sleep_forever();
            }
            ::_exit(0);
        }
        if (child > 0) ::waitpid(child, nullptr, 0);
    }
}

void write_log_volume(long bytes) {
    std::string line = "fwh: log filler 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ\n";
    long written = 0;
    for (int turn = 0; written < bytes; turn ^= 1) {
        auto size = static_cast<long>(line.size());
        auto piece = std::string_view(line).substr(0, static_cast<std::size_t>(std::min(size, bytes - written)));
        say(turn == 0 ? 1 : 2, piece);
        written += static_cast<long>(piece.size());
    }
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Compares without stopping at the first difference.
bool same_secret(std::string_view given, std::string_view expected) {
    if (expected.empty() || given.size() != expected.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return difference == 0;
}

struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
};

std::optional<Request> parse_request(std::string_view text) {
    Request request;
    auto line_end = text.find("\r\n");
    auto first = text.substr(0, line_end);
    auto space = first.find(' ');
    auto second_space = first.find(' ', space == std::string_view::npos ? space : space + 1);
    if (space == std::string_view::npos || second_space == std::string_view::npos) return std::nullopt;
    request.method = first.substr(0, space);
    request.path = first.substr(space + 1, second_space - space - 1);
    if (auto query = request.path.find('?'); query != std::string::npos) request.path.resize(query);
    text.remove_prefix(line_end + 2);
    while (!text.empty()) {
        auto end = text.find("\r\n");
        auto line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        request.headers[lower(line.substr(0, colon))] = value;
    }
    return request;
}

std::string response(int status, std::string_view reason, std::string const& extra_headers, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" + extra_headers +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// A deterministic body: an MP4 "ftyp" box first for a video, letters otherwise.
std::string download_body(std::size_t size, bool video) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
    if (video) {
        static constexpr char kBox[] = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'};
        for (std::size_t i = 0; i < sizeof kBox && i < size; ++i) body[i] = kBox[i];
    }
    return body;
}

bool video_path(std::string_view path) {
    return path.starts_with("/v1/drama/") || path.starts_with("/v1/talking/") || path.starts_with("/v1/media/artifacts/");
}

bool knowledge_path(std::string_view path) {
    return path.starts_with("/v1/knowledge/") && path.ends_with("/download");
}

void log_download(Request const& request, std::string_view token) {
    auto file = env("FWH_TEST_REQUEST_LOG");
    if (file.empty()) return;
    std::string line = request.method + " " + request.path;
    auto given = request.headers.find("x-tavrelin-token");
    line += given == request.headers.end() ? " token=absent" : same_secret(given->second, token) ? " token=ok" : " token=wrong";
    auto user = request.headers.find("x-tavrelin-user");
    line += user == request.headers.end() ? " user=absent" : " user=\"" + user->second + "\"";
    line += " headers=";
    bool first = true;
    for (auto const& [name, value] : request.headers) {
        line += (first ? "" : ",") + name;
        first = false;
    }
    line += "\n";
    int fd = ::open(std::string(file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    say(fd, line);
    ::close(fd);
}

// The answer to a download request, or none for a request left unanswered (the stall fault).
std::optional<std::string> download_answer(Request const& request, std::string_view token) {
    log_download(request, token);
    auto given = request.headers.find("x-tavrelin-token");
    if (request.method != "GET") return response(405, "Method Not Allowed", "", R"({"error":"method not allowed"})");
    if (given == request.headers.end() || !same_secret(given->second, token))
        return response(401, "Unauthorized", "", R"({"error":"unauthorized"})");
    auto fault = env("FWH_TEST_DOWNLOAD_FAULT");
    if (fault == "stall") return std::nullopt;
    if (fault == "redirect") return response(302, "Found", "Location: /v1/health\r\n", "");
    if (fault == "not-found") return response(404, "Not Found", "", R"({"error":"not found"})");
    bool const video = video_path(request.path);
    auto size = number(env(video ? "FWH_TEST_VIDEO_BYTES" : "FWH_TEST_KNOWLEDGE_BYTES"));
    auto body = download_body(static_cast<std::size_t>(std::max(0L, size.value_or(video ? 4096 : 1000))), video);
    if (fault == "no-ftyp" && body.size() >= 8) body[5] = 'X';
    std::string type = video ? "video/mp4" : "application/octet-stream";
    if (fault == "wrong-type") type = "video/webm";
    if (fault == "type-params") type = "video/mp4; codecs=avc1";
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nConnection: close\r\n";
    if (fault != "no-length") head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (fault == "short") body.resize(body.size() / 2);
    return head + "\r\n" + body;
}

std::optional<std::string> answer(std::string_view raw, std::string_view token, std::uint16_t port) {
    auto request = parse_request(raw);
    if (!request) return response(400, "Bad Request", "", R"({"error":"bad request"})");
    std::string cors = "Vary: Origin\r\n";
    bool allowed = false;
    if (auto origin = request->headers.find("origin"); origin != request->headers.end())
        for (auto candidate : kAllowedOrigins)
            if (origin->second == candidate) {
                allowed = true;
                cors += "Access-Control-Allow-Origin: " + origin->second + "\r\n";
            }
    if (request->method == "OPTIONS") {
        if (!allowed) return response(403, "Forbidden", "Vary: Origin\r\n", R"({"error":"origin not allowed"})");
        return response(204, "No Content",
                        cors + "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
                               "Access-Control-Allow-Headers: X-Tavrelin-Token, Content-Type\r\n"
                               "Access-Control-Max-Age: 600\r\n",
                        "");
    }
    if (request->path == "/v1/marketing/analytics") {
        if (request->method != "POST") return response(405, "Method Not Allowed", cors, R"({"error":"method not allowed"})");
        auto given = request->headers.find("x-tavrelin-token");
        if (given == request->headers.end() || !same_secret(given->second, token))
            return response(401, "Unauthorized", cors, R"({"error":"unauthorized"})");
        auto reply = marketing_answer(std::string(raw.substr(raw.find("\r\n\r\n") + 4)), request->headers);
        return response(reply.status, "Analytics", cors, reply.body);
    }
    if (knowledge_path(request->path) || video_path(request->path)) return download_answer(*request, token);
    if (request->path == "/legal/portal") {
        if (request->method != "GET") return response(405, "Method Not Allowed", cors, R"({"error":"method not allowed"})");
        auto page = legal_portal_page();
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
        reply += std::to_string(page.size());
        reply += "\r\nConnection: close\r\n\r\n";
        return reply + page;
    }
    if (request->path == "/v1/modules/legal/entry") {
        if (request->method != "GET") return response(405, "Method Not Allowed", cors, R"({"error":"method not allowed"})");
        auto given = request->headers.find("x-tavrelin-token");
        if (given == request->headers.end() || !same_secret(given->second, token))
            return response(401, "Unauthorized", cors, R"({"error":"unauthorized"})");
        return response(200, "OK", cors, legal_entry_body(port));
    }
    if (request->path != "/v1/health") return response(404, "Not Found", cors, R"({"error":"not found"})");
    if (request->method != "GET") return response(405, "Method Not Allowed", cors, R"({"error":"method not allowed"})");
    auto given = request->headers.find("x-tavrelin-token");
    if (given == request->headers.end() || !same_secret(given->second, token))
        return response(401, "Unauthorized", cors, R"({"error":"unauthorized"})");
    return response(200, "OK", cors, R"({"status":"ok","service":"fwh"})");
}

// A listener on 127.0.0.1:`port` (0: a port the system picks), and the port it listens on.
int listen_on(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

struct Client {
    int fd;
    std::string received;
    bool parked = false;  // a request read and left unanswered
};

// The head has arrived and, when it declares a body length, that much body after it.
bool received_whole(std::string const& received) {
    auto head_end = received.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    auto request = parse_request(received);
    if (!request) return true;
    auto length = request->headers.find("content-length");
    if (length == request->headers.end()) return true;
    auto declared = number(length->second);
    if (!declared || *declared < 0) return true;
    return received.size() - (head_end + 4) >= static_cast<std::size_t>(*declared);
}

}  // namespace

// The plugin manager subcommand ("fwh plugin ..."), in fwh_plugin.cpp.
int plugin_main(int argc, char** argv);

int main(int argc, char** argv) {
    // Whatever the stand-in creates is private to this user, like the real service's profile.
    ::umask(077);
    if (argc >= 2 && std::string_view(argv[1]) == "plugin") return plugin_main(argc, argv);
    // GCC 12 at -O3 falsely reports -Wrestrict for "literal" + a temporary std::string (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    note("open descriptors " + open_descriptors());
#pragma GCC diagnostic pop

    std::vector<std::string_view> args(argv + 1, argv + argc);
    std::optional<long> port;
    if (args.size() == 7 && args[0] == "--profile" && args[1] == "tavrelin" && args[2] == "--no-open" &&
        args[3] == "--host" && args[4] == "127.0.0.1" && args[5] == "--port")
        port = number(args[6]);
    if (!port || *port < 0 || *port > 65535) {
        note("usage: fwh --profile tavrelin --no-open --host 127.0.0.1 --port N");
        return 64;
    }

    if (auto code = number(env("FWH_TEST_EXIT"))) return static_cast<int>(*code);
    if (auto signal_number = number(env("FWH_TEST_SIGNAL"))) {
        ::signal(static_cast<int>(*signal_number), SIG_DFL);
        ::raise(static_cast<int>(*signal_number));
        return 70;
    }
    if (env("FWH_TEST_IGNORE_TERM") == "1") {
        struct sigaction action{};
        action.sa_handler = on_term;
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
    }
    start_helpers();
    if (auto bytes = number(env("FWH_TEST_LOG_BYTES")); bytes && *bytes > 0) write_log_volume(*bytes);

    std::string const token(env("TAVRELIN_API_TOKEN"));
    bool const ignore_eof = env("FWH_TEST_IGNORE_EOF") == "1";
    auto const save_ms = number(env("FWH_TEST_SAVE_MS"));

    bool const port_picked = *port == 0;
    auto listening = static_cast<std::uint16_t>(*port);
    int listener = listen_on(listening);
    if (listener < 0) {
        note("cannot listen on 127.0.0.1:" + std::to_string(*port) + ": " + std::strerror(errno));
        return 1;
    }
    note("listening on 127.0.0.1:" + std::to_string(listening));
    if (port_picked) say(1, "fwh: port " + std::to_string(listening) + "\n");
    say(1, "fwh: service ready\n");

    std::vector<Client> clients;
    bool stdin_open = env("FWH_DESKTOP_PARENT_STDIN") == "1";
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({listener, POLLIN, 0});
        fds.push_back({stdin_open ? 0 : -1, POLLIN, 0});
        for (auto const& client : clients) fds.push_back({client.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            note(std::string("poll failed: ") + std::strerror(errno));
            return 1;
        }
        if (stdin_open && fds[1].revents != 0) {
            char buffer[4096];
            auto got = ::read(0, buffer, sizeof buffer);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                if (!ignore_eof && save_ms) {
                    note("standard input closed, saving");
                    // The whole time, whatever signals that do not end the process interrupt it.
                    timespec left{*save_ms / 1000, (*save_ms % 1000) * 1'000'000};
                    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
                    }
                    note("saved");
                    return 0;
                }
                if (!ignore_eof) {
                    note("standard input closed");
                    return 0;
                }
                note("standard input closed, ignored");
                stdin_open = false;
            }
        }
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) clients.push_back({fd, {}, false});
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            auto& client = clients[i - 2];
            char buffer[4096];
            auto got = ::read(client.fd, buffer, sizeof buffer);
            if (got > 0) client.received.append(buffer, static_cast<std::size_t>(got));
            bool complete = !client.parked && received_whole(client.received);
            std::optional<std::string> reply;
            if (complete) reply = answer(client.received, token, listening);
            if (complete && !reply) {
                // Left unanswered: the connection stays until the client goes away.
                client.parked = true;
                continue;
            }
            if (reply) say(client.fd, *reply);
            if (complete || got <= 0 || client.received.size() > kMaxRequest) {
                ::close(client.fd);
                client.fd = -1;
            }
        }
        std::erase_if(clients, [](Client const& client) { return client.fd < 0; });
    }
}
