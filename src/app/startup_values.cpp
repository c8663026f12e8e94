/*
 * Derives the values that bind this launch to the local service: the loopback port, the HTTP and
 * WebSocket base addresses, and the globals script that passes them and the API token to the web
 * view. globals_script builds on http_base, ws_base and quoted, so every injected value is a
 * JavaScript string literal.
 */
#include "src/app/startup_values.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "core/base/unique_fd.h"

namespace startup_values {

std::optional<std::uint16_t> probe_free_loopback_port() {
    tavrelin_core::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return std::nullopt;
    int const fd = listener.get();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    std::optional<std::uint16_t> port;
    socklen_t length = sizeof address;
    // Binding to port 0 lets the kernel pick a free port, and getsockname reads it back in network
    // byte order. If any step fails, the result stays empty. The listener closes on return, which
    // frees the port for the service to bind.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    return port;
}

std::uint16_t choose_port(std::function<std::optional<std::uint16_t>()> const& probe) {
    return probe().value_or(kFallbackPort);
}

std::string http_base(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }
std::string ws_base(std::uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port); }

std::string quoted(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string globals_script(std::uint16_t port, std::string_view token, std::string_view platform) {
    return "window.__TAVRELIN_HTTP__=" + quoted(http_base(port)) + ";window.__TAVRELIN_WS__=" + quoted(ws_base(port)) +
           ";window.__TAVRELIN_API_TOKEN__=" + quoted(token) + ";window.__TAVRELIN_PLATFORM__=" + quoted(platform) +
           ";";
}

}  // namespace startup_values
