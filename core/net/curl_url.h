// URLs read by libcurl's parser, for the checks whose refusals are libcurl's own texts (an address
// in a brand record, the update endpoint, a download address in a manifest or a block map). Any
// scheme parses; the caller decides which it accepts. Page addresses are judged by url.h instead.
//
//     auto url = TRY(tavrelin_core::net::read_curl_url("https://example.com/a/latest.json"));
//     url.scheme;  // "https"
//     url.port;    // "443": the port written, else the scheme's default
//
// Threads: plain values; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace tavrelin_core::net {

// The parts libcurl reads, as it gives them; empty when the URL has none.
struct CurlUrl {
    std::string scheme;
    std::string user;
    std::string password;
    std::string host;
    std::string port;  // the scheme's default when none is written
    std::string path;
    // Whether the URL has a query or a fragment, an empty one too: libcurl reads every "?" and "#"
    // as the start of one but keeps no empty fragment, so the text tells.
    bool query_or_fragment = false;

    [[nodiscard]] bool has_credentials() const { return !user.empty() || !password.empty(); }
};

// Reads an absolute URL; fails with libcurl's text for the refusal ("Malformed input to a URL
// function", "Bad scheme", ...). A NUL inside the text is malformed input: the parser reads a C
// string and would not see what follows it.
[[nodiscard]] Result<CurlUrl> read_curl_url(std::string_view text);

}  // namespace tavrelin_core::net
