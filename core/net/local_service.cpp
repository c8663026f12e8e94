#include "core/net/local_service.h"

#include <algorithm>

namespace tavrelin_core::net {

Result<LocalServiceClient> LocalServiceClient::create(std::uint16_t port, std::string token,
                                                      std::chrono::milliseconds timeout) {
    auto client = TRY(CurlHttpClient::create({.timeout = timeout,
                                              .default_headers = {},
                                              .stop = {},
                                              .redirects = RedirectPolicy::never(),
                                              .body = ResponseBody::Read,
                                              .schemes = Schemes::HttpOnly}));
    return LocalServiceClient(port, std::move(token), std::move(client));
}

std::string LocalServiceClient::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

HttpHeaders LocalServiceClient::headers(std::optional<std::string> const& user) const {
    // The token header always comes first. The user header is added only when the optional holds a
    // value, so "" sends an empty header and nullopt sends none.
    HttpHeaders headers{{std::string(kTokenHeader), m_token}};
    if (user) headers.push_back({std::string(kUserHeader), *user});
    return headers;
}

std::expected<std::unique_ptr<HttpResponse>, HttpFailure> LocalServiceClient::get(
    std::string_view path, std::optional<std::string> const& user) const {
    return m_client->send(url(path), headers(user));
}

std::expected<std::unique_ptr<HttpResponse>, HttpFailure> LocalServiceClient::post_json(
    std::string_view path, std::optional<std::string> const& user, std::string body) const {
    auto all = headers(user);
    all.push_back({"Content-Type", "application/json"});
    return m_client->send_post(url(path), all, std::move(body));
}

std::optional<HeadProblem> check_head(HttpResponse const& response, HeadRules const& rules) {
    // The rules run in field order and the first failure is returned, so a wrong status hides any
    // content-type or length problem.
    if (response.status() != rules.status) return HeadProblem::Status;
    if (rules.content_type) {
        auto const type = response.header("content-type");
        if (!type) return HeadProblem::ContentType;
        bool const visible = std::ranges::all_of(*type, [](char c) {
            auto const u = static_cast<unsigned char>(c);
            return c == '\t' || (u >= 0x20 && u < 0x7f);
        });
        if (!visible || *type != *rules.content_type) return HeadProblem::ContentType;
    }
    if (rules.max_declared_length) {
        if (auto declared = response.content_length(); declared && *declared > *rules.max_declared_length)
            return HeadProblem::DeclaredTooLarge;
    }
    return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, BodyProblem> read_body(HttpResponse& response, std::uint64_t limit) {
    std::vector<std::uint8_t> body;
    while (true) {
        auto frame = response.next_frame();
        if (!frame) return std::unexpected(BodyProblem::Read);
        if (!*frame) return body;
        // body.size() never exceeds limit here, so the subtraction cannot wrap. With limit 10 and
        // 6 bytes held, a 5-byte frame fails and a 4-byte frame is added.
        if ((*frame)->size() > limit - body.size()) return std::unexpected(BodyProblem::TooLarge);
        if (body.empty()) body = std::move(**frame);
        else body.insert(body.end(), (*frame)->begin(), (*frame)->end());
    }
}

}  // namespace tavrelin_core::net
