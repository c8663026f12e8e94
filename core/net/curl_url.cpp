/*
 * Parses a URL with libcurl's URL API into owned strings, one curl_url_get call per part, freeing
 * curl's handle and every returned string before returning.
 */
#include "core/net/curl_url.h"

#include <curl/curl.h>

#include <memory>

namespace tavrelin_core::net {
namespace {

struct CurlUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Any failure, a part the URL lacks among them, yields an empty string, so absent and empty look
// the same.
std::string part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    std::string value;
    if (curl_url_get(url, which, &text, flags) == CURLUE_OK && text != nullptr) value = text;
    curl_free(text);
    return value;
}

}  // namespace

Result<CurlUrl> read_curl_url(std::string_view text) {
    std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
    if (!url) return fail(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
    if (text.find('\0') != std::string_view::npos) return fail(curl_url_strerror(CURLUE_MALFORMED_INPUT));
    // A string_view need not end in NUL, so curl is handed a terminated copy.
    std::string const terminated(text);
    // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, and CURLU_DEFAULT_PORT below fills in the
    // scheme's default port.
    if (auto code = curl_url_set(url.get(), CURLUPART_URL, terminated.c_str(), CURLU_NON_SUPPORT_SCHEME);
        code != CURLUE_OK)
        return fail(curl_url_strerror(code));
    return CurlUrl{
        .scheme = part(url.get(), CURLUPART_SCHEME),
        .user = part(url.get(), CURLUPART_USER),
        .password = part(url.get(), CURLUPART_PASSWORD),
        .host = part(url.get(), CURLUPART_HOST),
        .port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT),
        .path = part(url.get(), CURLUPART_PATH),
        .query_or_fragment = text.find_first_of("?#") != std::string_view::npos,
    };
}

}  // namespace tavrelin_core::net
