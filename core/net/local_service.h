// Requests to the local agent service on the loopback interface, and the checks of their answers.
//
// Each client is made for one call with its own time-out for the whole exchange (body included).
// It talks to "http://127.0.0.1:{port}" only, over plain http (an https URL fails), through no
// proxy whatever the environment says, and follows no redirect: a 3xx answer comes back as it is.
// Every request carries the launch's token in X-Tavrelin-Token; the user header goes along as the
// caller says. A header value holding a control character (CR, LF, NUL, DEL…; the tab is allowed)
// is refused before anything is sent. The token is never logged and appears in no error text.
//
//   auto client = TRY(LocalServiceClient::create(port, token, std::chrono::seconds(60)));
//   auto response = client.get("/v1/knowledge/personal/documents/abc/download", user_header(identity));
//   if (!response) ...                       // not sent, or no answer head (response.error().kind)
//   if (auto problem = check_head(**response, {.status = 200})) ...
//   auto body = read_body(**response, 50 << 20);   // BodyProblem::TooLarge or BodyProblem::Read
//
// Threads: a client and its responses are used from one thread at a time; every call blocks for up
// to the time-out, so it belongs on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/net/curl_client.h"
#include "core/net/http.h"

namespace tavrelin_core::net {

inline constexpr std::string_view kTokenHeader = "X-Tavrelin-Token";
inline constexpr std::string_view kUserHeader = "X-Tavrelin-User";

// The user header's value for an identity that is sent only when it is not empty: none for "".
[[nodiscard]] inline std::optional<std::string> user_header_unless_empty(std::string const& identity) {
    if (identity.empty()) return std::nullopt;
    return identity;
}

class LocalServiceClient {
public:
    // A client for the service on 127.0.0.1:`port`; fails only when the HTTP client cannot be made.
    [[nodiscard]] static Result<LocalServiceClient> create(std::uint16_t port, std::string token,
                                                           std::chrono::milliseconds timeout);

    // "http://127.0.0.1:{port}" followed by `path`.
    [[nodiscard]] std::string url(std::string_view path) const;

    // GET `path` (which starts with "/") with the token header and, when `user` is given, the user
    // header with that value (an empty value is sent as an empty header). Gives the answer at its
    // headers, whatever its status.
    [[nodiscard]] std::expected<std::unique_ptr<HttpResponse>, HttpFailure> get(
        std::string_view path, std::optional<std::string> const& user) const;
    // POST `body` to `path` with "Content-Type: application/json" and the same headers as get().
    [[nodiscard]] std::expected<std::unique_ptr<HttpResponse>, HttpFailure> post_json(
        std::string_view path, std::optional<std::string> const& user, std::string body) const;

private:
    LocalServiceClient(std::uint16_t port, std::string token, std::unique_ptr<CurlHttpClient> client)
        : m_port(port), m_token(std::move(token)), m_client(std::move(client)) {}

    [[nodiscard]] HttpHeaders headers(std::optional<std::string> const& user) const;

    std::uint16_t m_port;
    std::string m_token;  // secret: never logged or shown
    std::shared_ptr<CurlHttpClient> m_client;
};

// What an answer's head must show before its body is read, checked in the order of the fields.
struct HeadRules {
    int status = 200;
    // When set: a Content-Type header must be present, made only of visible ASCII and tabs, and
    // equal to this text exactly (no parameters, same case).
    std::optional<std::string_view> content_type;
    // When set: a declared length larger than this fails.
    std::optional<std::uint64_t> max_declared_length;
};

enum class HeadProblem { Status, ContentType, DeclaredTooLarge };

// The first rule the head of `response` breaks, or none.
[[nodiscard]] std::optional<HeadProblem> check_head(HttpResponse const& response, HeadRules const& rules);

enum class BodyProblem {
    TooLarge,  // a piece would have taken the body past the limit; it was not added
    Read,      // receiving failed: a broken connection, a body shorter than declared, the time-out
};

// The whole body, read piece by piece: before each piece is added, a piece longer than `limit`
// minus the bytes already held ends the read with TooLarge, so at most `limit` bytes plus one
// piece are ever held.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, BodyProblem> read_body(HttpResponse& response,
                                                                               std::uint64_t limit);

}  // namespace tavrelin_core::net
