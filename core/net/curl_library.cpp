// libcurl, opened at the first HTTP exchange or URL check rather than at start-up: it brings a
// dozen libraries of its own (TLS, LDAP, SSH, RTMP) that take ~10 ms to load before the window.
// Each function below has libcurl's name and signature and forwards to libcurl's own; when the
// library cannot be loaded, each answers the error its callers already handle.
#include <curl/curl.h>

#include <cstdarg>

#include "core/base/lazy_library.h"

namespace {

constinit tavrelin_core::LazyLibrary library("libcurl.so.4");

constexpr char kUnavailable[] = "the HTTP library (libcurl) could not be loaded";

// The one argument after the option: a long, a pointer or a curl_off_t, each one 64-bit slot in a
// call with variable arguments on the platforms this builds for.
static_assert(sizeof(long) == sizeof(void*) && sizeof(curl_off_t) == sizeof(void*));

void* take_argument(va_list& args) { return va_arg(args, void*); }

}  // namespace

extern "C" {

#define FORWARD(result, name, failure, params, args) \
    TAVRELIN_LAZY_FORWARD(library, result, name, failure, params, args)
FORWARD(CURLcode, curl_global_init, CURLE_FAILED_INIT, (long flags), (flags))
FORWARD(CURL*, curl_easy_init, nullptr, (), ())

TAVRELIN_LAZY_FORWARD_VOID(library, curl_easy_cleanup, (CURL* handle), (handle))

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    va_list args;
    va_start(args, option);
    void* value = take_argument(args);
    va_end(args);
    TAVRELIN_LAZY_FUNCTION(library, curl_easy_setopt);
    return real ? real(handle, option, value) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    va_list args;
    va_start(args, info);
    void* value = take_argument(args);
    va_end(args);
    TAVRELIN_LAZY_FUNCTION(library, curl_easy_getinfo);
    return real ? real(handle, info, value) : CURLE_FAILED_INIT;
}

FORWARD(char const*, curl_easy_strerror, kUnavailable, (CURLcode code), (code))
FORWARD(CURLcode, curl_easy_pause, CURLE_FAILED_INIT, (CURL* handle, int bitmask), (handle, bitmask))
FORWARD(CURLM*, curl_multi_init, nullptr, (), ())
FORWARD(CURLMcode, curl_multi_cleanup, CURLM_INTERNAL_ERROR, (CURLM* multi), (multi))
FORWARD(CURLMcode, curl_multi_add_handle, CURLM_INTERNAL_ERROR, (CURLM* multi, CURL* handle), (multi, handle))
FORWARD(CURLMcode, curl_multi_remove_handle, CURLM_INTERNAL_ERROR, (CURLM* multi, CURL* handle),
        (multi, handle))
FORWARD(CURLMcode, curl_multi_perform, CURLM_INTERNAL_ERROR, (CURLM* multi, int* running), (multi, running))
FORWARD(CURLMcode, curl_multi_poll, CURLM_INTERNAL_ERROR,
        (CURLM* multi, curl_waitfd extra[], unsigned int extra_count, int timeout_ms, int* ready),
        (multi, extra, extra_count, timeout_ms, ready))
FORWARD(CURLMcode, curl_multi_wakeup, CURLM_INTERNAL_ERROR, (CURLM* multi), (multi))

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    TAVRELIN_LAZY_FUNCTION(library, curl_multi_info_read);
    if (real) return real(multi, left);
    if (left) *left = 0;
    return nullptr;
}

FORWARD(char const*, curl_multi_strerror, kUnavailable, (CURLMcode code), (code))
FORWARD(curl_slist*, curl_slist_append, nullptr, (curl_slist* list, char const* text), (list, text))

TAVRELIN_LAZY_FORWARD_VOID(library, curl_slist_free_all, (curl_slist* list), (list))

FORWARD(CURLU*, curl_url, nullptr, (), ())

TAVRELIN_LAZY_FORWARD_VOID(library, curl_url_cleanup, (CURLU* url), (url))

FORWARD(CURLUcode, curl_url_set, CURLUE_OUT_OF_MEMORY,
        (CURLU* url, CURLUPart part, char const* text, unsigned int flags), (url, part, text, flags))

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** text, unsigned int flags) {
    TAVRELIN_LAZY_FUNCTION(library, curl_url_get);
    if (real) return real(url, part, text, flags);
    if (text) *text = nullptr;
    return CURLUE_OUT_OF_MEMORY;
}

FORWARD(char const*, curl_url_strerror, kUnavailable, (CURLUcode code), (code))

TAVRELIN_LAZY_FORWARD_VOID(library, curl_free, (void* text), (text))

#undef FORWARD

}  // extern "C"
