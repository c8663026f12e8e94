// libcurl, opened at the first HTTP exchange or URL check rather than at start-up: it brings a
// dozen libraries of its own (TLS, LDAP, SSH, RTMP) that take ~10 ms to load before the window.
// Each function below has libcurl's name and signature and forwards to libcurl's own; when the
// library cannot be loaded, each answers the error its callers already handle.
#include <curl/curl.h>

#include <cstdarg>

#include "core/base/lazy_library.h"

namespace {

tavrelin_core::LazyLibrary& library() {
    static tavrelin_core::LazyLibrary curl("libcurl.so.4");
    return curl;
}

constexpr char kUnavailable[] = "the HTTP library (libcurl) could not be loaded";

// The one argument after the option: a long, a pointer or a curl_off_t, each one 64-bit slot in a
// call with variable arguments on the platforms this builds for.
static_assert(sizeof(long) == sizeof(void*) && sizeof(curl_off_t) == sizeof(void*));

void* take_argument(va_list& args) { return va_arg(args, void*); }

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    TAVRELIN_LAZY_FUNCTION(library(), curl_global_init);
    return real ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
    TAVRELIN_LAZY_FUNCTION(library(), curl_easy_init);
    return real ? real() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
    TAVRELIN_LAZY_FUNCTION(library(), curl_easy_cleanup);
    if (real) real(handle);
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    va_list args;
    va_start(args, option);
    void* value = take_argument(args);
    va_end(args);
    TAVRELIN_LAZY_FUNCTION(library(), curl_easy_setopt);
    return real ? real(handle, option, value) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    va_list args;
    va_start(args, info);
    void* value = take_argument(args);
    va_end(args);
    TAVRELIN_LAZY_FUNCTION(library(), curl_easy_getinfo);
    return real ? real(handle, info, value) : CURLE_FAILED_INIT;
}

char const* curl_easy_strerror(CURLcode code) {
    TAVRELIN_LAZY_FUNCTION(library(), curl_easy_strerror);
    return real ? real(code) : kUnavailable;
}

CURLM* curl_multi_init() {
    TAVRELIN_LAZY_FUNCTION(library(), curl_multi_init);
    return real ? real() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    TAVRELIN_LAZY_FUNCTION(library(), curl_multi_cleanup);
    return real ? real(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
    TAVRELIN_LAZY_FUNCTION(library(), curl_multi_add_handle);
    return real ? real(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
    TAVRELIN_LAZY_FUNCTION(library(), curl_multi_remove_handle);
    return real ? real(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    TAVRELIN_LAZY_FUNCTION(library(), curl_multi_perform);
    return real ? real(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int extra_count, int timeout_ms, int* ready) {
    TAVRELIN_LAZY_FUNCTION(library(), curl_multi_poll);
    return real ? real(multi, extra, extra_count, timeout_ms, ready) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    TAVRELIN_LAZY_FUNCTION(library(), curl_multi_info_read);
    if (real) return real(multi, left);
    if (left) *left = 0;
    return nullptr;
}

char const* curl_multi_strerror(CURLMcode code) {
    TAVRELIN_LAZY_FUNCTION(library(), curl_multi_strerror);
    return real ? real(code) : kUnavailable;
}

curl_slist* curl_slist_append(curl_slist* list, char const* text) {
    TAVRELIN_LAZY_FUNCTION(library(), curl_slist_append);
    return real ? real(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    TAVRELIN_LAZY_FUNCTION(library(), curl_slist_free_all);
    if (real) real(list);
}

CURLU* curl_url() {
    TAVRELIN_LAZY_FUNCTION(library(), curl_url);
    return real ? real() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
    TAVRELIN_LAZY_FUNCTION(library(), curl_url_cleanup);
    if (real) real(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, char const* text, unsigned int flags) {
    TAVRELIN_LAZY_FUNCTION(library(), curl_url_set);
    return real ? real(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** text, unsigned int flags) {
    TAVRELIN_LAZY_FUNCTION(library(), curl_url_get);
    if (real) return real(url, part, text, flags);
    if (text) *text = nullptr;
    return CURLUE_OUT_OF_MEMORY;
}

char const* curl_url_strerror(CURLUcode code) {
    TAVRELIN_LAZY_FUNCTION(library(), curl_url_strerror);
    return real ? real(code) : kUnavailable;
}

void curl_free(void* text) {
    TAVRELIN_LAZY_FUNCTION(library(), curl_free);
    if (real) real(text);
}

}  // extern "C"
