// The program's HTTP client, on libcurl: the only place that talks to libcurl.
//
// Every request runs with the proxy switched off (no proxy, whatever the environment says),
// only http and https allowed (or http alone), no verbose output, and no content decoding (the
// caller's Accept-Encoding is sent as given). Redirects are not followed unless the options say so
// (a 3xx answer is then handed back as it is). Header names must be HTTP tokens and values must
// hold no control character but the tab (so no CR, LF, NUL or DEL): a request breaking that is
// refused before anything is sent. An empty value is sent as an empty header. Header values
// (tokens among them) appear in no error text and are never logged.
//
//   auto client = TRY(CurlHttpClient::create({.timeout = std::chrono::seconds(30)}));
//   auto response = TRY(client->get(url, {{"Range", "bytes=0-99"}}));
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/base/result.h"
#include "core/net/http.h"

namespace tavrelin_core::net {

// Which redirects a request follows. The default follows none.
struct RedirectPolicy {
    // Most redirects one request follows; past it the request fails. Zero: none is followed and a
    // 3xx answer is handed back as it is.
    std::uint32_t max_follows = 0;

    [[nodiscard]] static RedirectPolicy never() { return {}; }
    // Follows up to `count` redirects, each to an https address only (any other fails the request).
    // The request's headers go along to the new address.
    [[nodiscard]] static RedirectPolicy follow_https(std::uint32_t count) { return {count}; }
};

// What get() waits for before it answers.
enum class ResponseBody {
    // The headers: the body is then read frame by frame with next_frame().
    Read,
    // The end of the exchange for a caller that needs only the status: the transfer ends as soon as
    // the body begins (its first bytes are dropped unread) or the answer is complete, so get()
    // reports a failure before the body as an error, and next_frame() answers the end at once.
    Skip,
};

// Which URL schemes a request may use.
enum class Schemes {
    HttpAndHttps,
    HttpOnly,   // for the loopback service: an https URL fails before connecting
    HttpsOnly,  // for updates: an http URL, or a redirect to one, fails before connecting
};

struct CurlClientOptions {
    // Time allowed to each request from its start (name lookup and connecting included) to the end
    // of its exchange; zero for no limit.
    std::chrono::milliseconds timeout{0};
    HttpHeaders default_headers;
    // A stop request ends the request in flight with an error, so the caller can bound a whole
    // series of requests.
    std::stop_token stop;
    RedirectPolicy redirects = RedirectPolicy::never();
    ResponseBody body = ResponseBody::Read;
    Schemes schemes = Schemes::HttpAndHttps;
    // A file of CA certificates trusted in place of the system's. Only tests set it, for their own
    // loopback servers: the program never does, and no environment variable reaches it. The peer's
    // certificate and name are verified either way.
    std::filesystem::path trust_anchor;
    // Size of curl's receive buffer (curl's own default when zero; curl caps it at 10 MiB). A large
    // one lets a fast download arrive in fewer, larger frames.
    std::uint32_t receive_buffer = 0;
    // Time allowed to name lookup and connecting; zero leaves libcurl's own limit.
    std::chrono::milliseconds connect_timeout{0};
    // A request that receives less than a byte a second for this long fails (a stalled body, not
    // a slow one); zero for no limit.
    std::chrono::seconds stall_timeout{0};
};

// Why a request failed, for callers that answer each kind differently.
enum class HttpFailureKind {
    Setup,    // refused before sending: an invalid header or URL, or the client could not be set up
    Connect,  // the connection was refused or the server could not be reached
    Timeout,  // the time-out ran out
    Other,    // anything else: a broken answer, a stop, a redirect refused or one too many
};

struct HttpFailure {
    HttpFailureKind kind;
    std::string text;  // the same text get() gives
};

// Ends every request in flight with an error ("the transfer was cancelled because the program is
// exiting") and refuses new ones, for good: the program's exit calls it, so no thread is left
// waiting on the network while the process ends. A request waiting for the network wakes at once.
// Thread-safe; calling it again does nothing more.
void cancel_all_transfers();
[[nodiscard]] bool transfers_cancelled();

class CurlHttpClient final : public HttpClient {
public:
    [[nodiscard]] static Result<std::unique_ptr<CurlHttpClient>> create(CurlClientOptions options);

    [[nodiscard]] Result<std::unique_ptr<HttpResponse>> get(std::string const& url,
                                                            HttpHeaders const& headers) override;
    // get() with the kind of its failure.
    [[nodiscard]] std::expected<std::unique_ptr<HttpResponse>, HttpFailure> send(std::string const& url,
                                                                                 HttpHeaders const& headers);
    // Sends POST `url` with `body` as its content (its Content-Type is the caller's header; no
    // "Expect: 100-continue" wait), answered like send().
    [[nodiscard]] std::expected<std::unique_ptr<HttpResponse>, HttpFailure> send_post(std::string const& url,
                                                                                      HttpHeaders const& headers,
                                                                                      std::string body);

private:
    [[nodiscard]] std::expected<std::unique_ptr<HttpResponse>, HttpFailure> request(
        std::string const& url, HttpHeaders const& headers, std::optional<std::string> post_body);

    explicit CurlHttpClient(CurlClientOptions options) : m_options(std::move(options)) {}

    CurlClientOptions m_options;
};

}  // namespace tavrelin_core::net
