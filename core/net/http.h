// The HTTP client interface: a GET whose answer is handed back at its headers, with the body read
// frame by frame on demand, so a body is never held whole before its size has been checked.
// Threads: a client and its responses are used from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace tavrelin_core::net {

struct HttpHeader {
    std::string name;
    std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// One answer whose status line and headers have arrived; the body follows on demand.
class HttpResponse {
public:
    virtual ~HttpResponse() = default;

    [[nodiscard]] virtual int status() const = 0;
    // The first value of the header `name` (compared without case), as received, without the
    // surrounding blanks; nothing when the answer has no such header.
    [[nodiscard]] virtual std::optional<std::string> header(std::string_view name) const = 0;
    // The declared body length, when the answer declares one.
    [[nodiscard]] virtual std::optional<std::uint64_t> content_length() const = 0;
    // The next piece of the body (never empty), nothing at the end of the body, or the client's
    // error text when receiving fails.
    [[nodiscard]] virtual tavrelin_core::Result<std::optional<std::vector<std::uint8_t>>> next_frame() = 0;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;

    // Sends GET `url` with the client's default headers, `headers` replacing defaults of the same
    // name. Gives the answer once its status and headers have arrived, whatever the status, or the
    // client's error text when sending or receiving fails.
    [[nodiscard]] virtual tavrelin_core::Result<std::unique_ptr<HttpResponse>> get(std::string const& url,
                                                                                  HttpHeaders const& headers) = 0;
};

// The client's text for an answer with a status from 400 to 599.
[[nodiscard]] std::string http_status_error(int status);

}  // namespace tavrelin_core::net
