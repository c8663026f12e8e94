// The HTTP client the updater talks through, and the bounded body reader.
//
// The caller configures a client (time-outs, redirect rule, default headers) and passes it in; the
// updater only sends GET requests and reads their bodies frame by frame.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/result.h"
#include "core/net/http.h"

namespace tavrelin_updater {

using tavrelin_core::net::HttpClient;
using tavrelin_core::net::HttpHeader;
using tavrelin_core::net::HttpHeaders;
using tavrelin_core::net::HttpResponse;
using tavrelin_core::net::http_status_error;

// Reads the whole body of `response`, at most `limit` bytes. A declared length over the limit fails
// before any body is read, and so does a body that grows past it, both with "update response
// exceeds expected size"; a failure while receiving gives the client's text.
[[nodiscard]] tavrelin_core::Result<std::vector<std::uint8_t>> read_bounded(HttpResponse& response,
                                                                            std::uint64_t limit);

}  // namespace tavrelin_updater
