// The libcurl implementation of the updater's HTTP client.
//
// Every request runs with the proxy switched off (no proxy, whatever the environment says),
// redirects not followed (a 3xx answer is handed back as it is), only http and https allowed,
// no verbose output, and no content decoding (the caller's Accept-Encoding is sent as given).
// Header names must be HTTP tokens and values must not hold CR, LF or NUL.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "core/base/result.h"
#include "core/net/http.h"

namespace tavrelin_core::net {

struct CurlClientOptions {
    // Time allowed to each request, from connecting to the end of its body; zero for no limit.
    std::chrono::milliseconds timeout{0};
    HttpHeaders default_headers;
    // A stop request ends the request in flight with an error, so the caller can bound a whole
    // series of requests.
    std::stop_token stop;
};

class CurlHttpClient final : public HttpClient {
public:
    [[nodiscard]] static Result<std::unique_ptr<CurlHttpClient>> create(CurlClientOptions options);

    [[nodiscard]] Result<std::unique_ptr<HttpResponse>> get(std::string const& url,
                                                                          HttpHeaders const& headers) override;

private:
    explicit CurlHttpClient(CurlClientOptions options) : m_options(std::move(options)) {}

    CurlClientOptions m_options;
};

}  // namespace tavrelin_core::net
