/*
 * Runs each HTTP request on its own libcurl multi handle, driven from the calling thread.
 * request() checks and merges the headers, then CurlResponse::start() sets up the easy handle and
 * pumps until the head has arrived, or until the end for a skipped body. After that, next_frame()
 * pumps again to pull the body in bounded pieces. curl calls back into the response through
 * on_header, on_body and on_progress, which fill its header list, pending bytes and flags. A
 * process-wide flag and set of waiting multi handles let cancel_all_transfers() abort every
 * transfer and cut each poll short.
 */
#include "core/net/curl_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "core/text/text.h"

namespace tavrelin_core::net {
namespace {

// Given in place of curl's own text whenever a failure comes from cancel_all_transfers(), so every
// such failure reads the same.
constexpr std::string_view kCancelledText = "the transfer was cancelled because the program is exiting";
// The most body bytes a response holds that next_frame() has not taken, beyond one write of curl's.
constexpr std::size_t kMaxPending = 1 << 20;

// The process-wide cancellation, and the requests in flight that it wakes.
struct InFlight {
    // Set once and never cleared, so every later request and pump sees it.
    std::atomic<bool> cancelled{false};
    // Guards `waiting`, so a wake-up never reaches a multi handle that a destructor is
    // unregistering and cleaning up.
    std::mutex mutex;
    // Multi handles of live, registered responses; cancel_all_transfers() wakes each one.
    std::set<CURLM*> waiting;
};

// Built on first use; function-local static initialisation makes that thread-safe.
InFlight& in_flight() {
    static InFlight* s_in_flight = new InFlight();   // never destroyed: requests may end after exit
    return *s_in_flight;
}

// Accepts one or more bytes from 0x21 to 0x7e, none of them a separator such as a quote, colon or
// brace. An empty name and any byte of 0x80 or above are refused.
bool is_token(std::string_view name) {
    if (name.empty()) return false;
    return std::ranges::all_of(name, [](char c) {
        auto const u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f && std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
    });
}

// A field value as HTTP allows it: no control character but the tab. curl checks nothing, so a
// CR or LF here would start a header of the caller's choosing.
bool is_safe_value(std::string_view value) {
    return std::ranges::none_of(value, [](char c) {
        auto const u = static_cast<unsigned char>(c);
        // DEL is refused along with the C0 controls; bytes of 0x80 and above pass.
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

Result<void> ensure_curl_initialised() {
    // curl_global_init runs once per process and its result is kept, so a failed start is reported
    // again at each call, never retried.
    static CURLcode const s_init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (s_init != CURLE_OK) return fail(curl_easy_strerror(s_init));
    return {};
}

HttpFailure failure(HttpFailureKind kind, std::string text) { return HttpFailure{kind, std::move(text)}; }

// Only these two codes have a kind of their own; every other code, including the abort caused by a
// stop or a cancellation, is Other.
HttpFailureKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return HttpFailureKind::Timeout;
        case CURLE_COULDNT_CONNECT: return HttpFailureKind::Connect;
        default: return HttpFailureKind::Other;
    }
}

// Owns one multi handle holding one easy handle for a single exchange. curl's callbacks receive
// `this`, so the object must stay at one address while curl runs; deleting the copy operations
// also removes the implicit moves.
class CurlResponse final : public HttpResponse {
public:
    CurlResponse(std::stop_token stop, ResponseBody body) : m_stop(std::move(stop)), m_body(body) {}

    // Unregisters first, under the lock, so no wake-up reaches a cleaned-up handle. The easy
    // handle leaves the multi before either is freed, and the header list goes last because the
    // easy handle refers to it. Null handles from a start() that failed midway are skipped.
    ~CurlResponse() override {
        if (m_registered) {
            std::lock_guard lock(in_flight().mutex);
            in_flight().waiting.erase(m_multi);
        }
        if (m_multi != nullptr && m_easy != nullptr) curl_multi_remove_handle(m_multi, m_easy);
        if (m_easy != nullptr) curl_easy_cleanup(m_easy);
        if (m_multi != nullptr) curl_multi_cleanup(m_multi);
        curl_slist_free_all(m_header_list);
    }

    CurlResponse(CurlResponse const&) = delete;
    CurlResponse& operator=(CurlResponse const&) = delete;

    // On any failure it returns at once and leaves the partly built state for the destructor to
    // free.
    std::expected<void, HttpFailure> start(std::string const& url, HttpHeaders const& headers,
                                           CurlClientOptions const& options,
                                           std::optional<std::string> const& post_body) {
        for (auto const& header : headers) {
            // "Name;" is curl's way to send a header with an empty value.
            std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
            curl_slist* extended = curl_slist_append(m_header_list, line.c_str());
            if (extended == nullptr) return std::unexpected(failure(HttpFailureKind::Setup, "out of memory building HTTP headers"));
            m_header_list = extended;
        }
        if (post_body) {
            // "Name:" with nothing after it is curl's way to leave a header out: a body is sent at
            // once instead of after a 100-continue exchange.
            curl_slist* extended = curl_slist_append(m_header_list, "Expect:");
            if (extended == nullptr) return std::unexpected(failure(HttpFailureKind::Setup, "out of memory building HTTP headers"));
            m_header_list = extended;
        }
        m_multi = curl_multi_init();
        m_easy = curl_easy_init();
        if (m_multi == nullptr || m_easy == nullptr)
            return std::unexpected(failure(HttpFailureKind::Setup, "could not start an HTTP request"));

        // Kept for on_header, which must know whether a 3xx answer will be followed or handed
        // back.
        m_follows_redirects = options.redirects.max_follows > 0;
        CURLcode code = CURLE_OK;
        // Each option is set only while every earlier one succeeded, so `code` ends with the first
        // failure and one check after the last option reports it.
        auto set = [&](CURLoption option, auto value) {
            if (code == CURLE_OK) code = curl_easy_setopt(m_easy, option, value);
        };
        set(CURLOPT_ERRORBUFFER, m_error_buffer);
        set(CURLOPT_URL, url.c_str());
        // The size is set before the copy so curl copies exactly size() bytes, NUL bytes included,
        // and the caller's string need not outlive this call.
        if (post_body) {
            set(CURLOPT_POST, 1L);
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
            set(CURLOPT_COPYPOSTFIELDS, post_body->c_str());
        } else {
            set(CURLOPT_HTTPGET, 1L);
        }
        set(CURLOPT_HTTPHEADER, m_header_list);
        // Redirects are held to https below whatever these allow.
        char const* schemes = "http,https";
        if (options.schemes == Schemes::HttpOnly) schemes = "http";
        if (options.schemes == Schemes::HttpsOnly) schemes = "https";
        set(CURLOPT_PROTOCOLS_STR, schemes);
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        // An empty path keeps curl's default CA store. A set one replaces it, and CAPATH is
        // cleared so no certificate directory is consulted as well.
        if (!options.trust_anchor.empty()) {
            set(CURLOPT_CAINFO, options.trust_anchor.c_str());
            set(CURLOPT_CAPATH, static_cast<char const*>(nullptr));
        }
        if (m_follows_redirects) {
            set(CURLOPT_FOLLOWLOCATION, 1L);
            set(CURLOPT_MAXREDIRS, static_cast<long>(options.redirects.max_follows));
            set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
        } else {
            set(CURLOPT_FOLLOWLOCATION, 0L);
        }
        set(CURLOPT_PROXY, "");
        set(CURLOPT_NOPROXY, "*");
        set(CURLOPT_VERBOSE, 0L);
        set(CURLOPT_NOSIGNAL, 1L);
        if (options.receive_buffer > 0) set(CURLOPT_BUFFERSIZE, static_cast<long>(options.receive_buffer));
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
        // The overall time-out is always set, zero meaning none to curl; the connect limit is set
        // only when given.
        if (options.connect_timeout.count() > 0)
            set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
        // Under 1 byte a second for stall_timeout seconds aborts with curl's time-out code, so a
        // stall reports as Timeout.
        if (options.stall_timeout.count() > 0) {
            set(CURLOPT_LOW_SPEED_LIMIT, 1L);
            set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
        }
        set(CURLOPT_HEADERFUNCTION, &CurlResponse::on_header);
        set(CURLOPT_HEADERDATA, this);
        set(CURLOPT_WRITEFUNCTION, &CurlResponse::on_body);
        set(CURLOPT_WRITEDATA, this);
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, &CurlResponse::on_progress);
        set(CURLOPT_XFERINFODATA, this);
        // The one check for every option above: `code` holds the first failure, reported as Setup.
        if (code != CURLE_OK) return std::unexpected(failure(HttpFailureKind::Setup, curl_easy_strerror(code)));
        if (CURLMcode added = curl_multi_add_handle(m_multi, m_easy); added != CURLM_OK) {
            return std::unexpected(failure(HttpFailureKind::Setup, curl_multi_strerror(added)));
        }
        {
            // Registered before the flag is read, so a cancellation either is seen here or wakes us.
            std::lock_guard lock(in_flight().mutex);
            in_flight().waiting.insert(m_multi);
            m_registered = true;
        }

        // Read waits only for the final head. Skip waits until curl reports the transfer done,
        // which on_body brings about at the first body bytes.
        auto const awaiting = m_body == ResponseBody::Read ? Awaiting::Headers : Awaiting::End;
        while (!m_done && (awaiting == Awaiting::End || !m_headers_done)) {
            // A pump failure, such as a cancellation or a multi error, is Other, since no curl
            // transfer code stands behind it.
            if (auto pumped = pump(awaiting); !pumped) return std::unexpected(failure(HttpFailureKind::Other, pumped.error()));
        }
        // Once the head has arrived the answer is handed over, even when the transfer already
        // failed after it (a body cut short): that failure belongs to the body and comes from
        // next_frame().
        if (awaiting == Awaiting::Headers && m_headers_done) return {};
        // Without a head handed over, curl's own result decides the kind.
        if (m_done && m_result != CURLE_OK) return std::unexpected(failure(kind_of(m_result), error_text()));
        // Reached when curl reported success but no status line of 200 or above ended a header
        // block.
        if (!m_headers_done) return std::unexpected(failure(HttpFailureKind::Other, "the server sent no HTTP answer"));
        return {};
    }

    // Asks curl rather than using m_status_line; curl gives the code of the last response it
    // received, 0 before any.
    int status() const override {
        long code = 0;
        curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &code);
        return static_cast<int>(code);
    }

    // Searches in arrival order, so the first of repeated headers wins. on_header clears the list
    // at each status line, so only the latest response's headers are searched.
    std::optional<std::string> header(std::string_view name) const override {
        for (auto const& [key, value] : m_headers) {
            if (equal_ignoring_ascii_case(key, name)) return value;
        }
        return std::nullopt;
    }

    std::optional<std::uint64_t> content_length() const override {
        // curl reports -1 when the length is unknown, which becomes nothing.
        curl_off_t length = -1;
        if (curl_easy_getinfo(m_easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(length);
    }

    // Hands out every pending byte as one frame. Only when none are pending does it report the end
    // or the error, so bytes received before a failure are delivered first.
    Result<std::optional<std::vector<std::uint8_t>>> next_frame() override {
        while (true) {
            if (!m_pending.empty()) {
                std::vector<std::uint8_t> frame = std::move(m_pending);
                // A moved-from vector is valid but unspecified; clear() makes it empty for the
                // checks that follow.
                m_pending.clear();
                // The bytes curl held back meanwhile come now (or at the next pump).
                if (std::exchange(m_paused, false)) curl_easy_pause(m_easy, CURLPAUSE_CONT);
                return frame;
            }
            if (m_done) {
                if (m_result != CURLE_OK) return fail(error_text());
                return std::nullopt;
            }
            // Loops until a pump leaves bytes pending or the transfer done; a failing pump, for
            // example after cancel_all_transfers(), ends the body with its text.
            TRY(pump(Awaiting::Body));
        }
    }

private:
    enum class Awaiting { Headers, Body, End };

    // Lets curl move the transfer on; when that brought nothing awaited, waits up to a second for
    // the socket (less when curl's own time-out comes sooner).
    Result<void> pump(Awaiting awaiting) {
        // Checked before curl runs, so a cancelled process stops pumping even if curl never calls
        // on_progress again.
        if (transfers_cancelled()) return fail(std::string(kCancelledText));
        int running = 0;
        if (CURLMcode performed = curl_multi_perform(m_multi, &running); performed != CURLM_OK) {
            return fail(curl_multi_strerror(performed));
        }
        int queued = 0;
        // Drains every queued message, but only the DONE message of this easy handle counts.
        while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == m_easy) {
                m_done = true;
                m_result = message->data.result;
                // The write error of a skipped body is the end this request asked for.
                if (m_result == CURLE_WRITE_ERROR && m_body_skipped) m_result = CURLE_OK;
            }
        }
        bool ready = m_done;
        if (awaiting == Awaiting::Headers) ready = ready || m_headers_done;
        if (awaiting == Awaiting::Body) ready = ready || !m_pending.empty();
        if (ready) return {};
        // Returns early on socket activity or curl_multi_wakeup; 1000 ms is the longest it blocks,
        // after which the caller's loop pumps again.
        if (CURLMcode polled = curl_multi_poll(m_multi, nullptr, 0, 1000, nullptr); polled != CURLM_OK) {
            return fail(curl_multi_strerror(polled));
        }
        return {};
    }

    std::string error_text() const {
        // Only an abort seen together with the cancellation flag gets the cancellation text; a
        // stop-token abort falls through. Next comes curl's error buffer, then curl's generic text
        // for the code.
        if (m_result == CURLE_ABORTED_BY_CALLBACK && transfers_cancelled()) return std::string(kCancelledText);
        if (m_error_buffer[0] != '\0') return m_error_buffer;
        return curl_easy_strerror(m_result);
    }

    // curl calls this once per header line, line ending included, for every response of the
    // exchange, interim and redirect answers too; returning `length` accepts the line.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_pointer) {
        auto* self = static_cast<CurlResponse*>(self_pointer);
        std::size_t const length = size * count;
        std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            // A new status line: an interim (1xx) answer's headers are dropped with it.
            self->m_headers.clear();
            auto const space = line.find(' ');
            int status = 0;
            if (space != std::string_view::npos) {
                // Reads up to three characters after the first space, and any non-digit resets the
                // value to 0. For "HTTP/1.1 204 No Content" the space is at 8 and "204" steps
                // through 2, 20, 204.
                for (char c : line.substr(space + 1, 3)) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : 0;
            }
            self->m_status_line = status;
        } else if (trim_ascii_white_space(line).empty()) {
            // A redirect that curl follows is no more final than an interim answer: curl follows
            // a 3xx answer that names a Location.
            bool const followed = self->m_follows_redirects && self->m_status_line >= 300 &&
                                  self->m_status_line < 400 && self->header("Location").has_value();
            // A blank line ends a block, and only a final block sets m_headers_done. A 302 with
            // Location while following is skipped, and the next status line clears its headers; a
            // 302 while not following is final.
            if (self->m_status_line >= 200 && !followed) self->m_headers_done = true;
        } else if (auto const colon = line.find(':'); colon != std::string_view::npos) {
            // Lines without a colon are dropped; names keep their case and values lose surrounding
            // blanks.
            self->m_headers.emplace_back(std::string(line.substr(0, colon)),
                                         std::string(trim_ascii_white_space(line.substr(colon + 1))));
        }
        return length;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_pointer) {
        auto* self = static_cast<CurlResponse*>(self_pointer);
        std::size_t const length = size * count;
        if (self->m_body == ResponseBody::Skip) {
            // Anything but `length` ends the transfer with a write error, taken as the end.
            self->m_body_skipped = true;
            return 0;
        }
        // One pump may read a fast peer's socket many times over: what has not been taken yet is
        // bounded, and curl holds the rest (and stops reading) until next_frame() takes it.
        if (!self->m_pending.empty() && self->m_pending.size() + length > kMaxPending) {
            self->m_paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->m_pending.insert(self->m_pending.end(), data, data + length);
        return length;
    }

    // A non-zero return makes curl abort with CURLE_ABORTED_BY_CALLBACK; NOPROGRESS set to 0 in
    // start() is what makes curl call this.
    static int on_progress(void* self_pointer, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<CurlResponse*>(self_pointer);
        return self->m_stop.stop_requested() || transfers_cancelled() ? 1 : 0;
    }

    std::stop_token m_stop;
    ResponseBody m_body;
    bool m_follows_redirects = false;
    // Set for a Skip body so pump() takes the write error that follows as success.
    bool m_body_skipped = false;
    // Whether m_multi is in the in-flight set; the destructor removes it only then.
    bool m_registered = false;
    CURLM* m_multi = nullptr;
    CURL* m_easy = nullptr;
    curl_slist* m_header_list = nullptr;
    // curl writes its detailed failure text here; zeroed, so an empty text means none was written.
    char m_error_buffer[CURL_ERROR_SIZE] = {};
    std::vector<std::pair<std::string, std::string>> m_headers;
    int m_status_line = 0;  // the status of the latest status line
    // Set once a final header block, status 200 or more and not a followed redirect, has ended.
    bool m_headers_done = false;
    bool m_done = false;
    // Meaningful only once m_done is set from curl's DONE message.
    CURLcode m_result = CURLE_OK;
    // Body bytes received but not yet handed out by next_frame().
    std::vector<std::uint8_t> m_pending;
    bool m_paused = false;  // the body's transfer is paused until m_pending is taken
};

}  // namespace

// The flag is stored before the lock is taken. A request registering later sees it at its first
// pump, and every one already registered is woken here and fails at its next pump.
void cancel_all_transfers() {
    InFlight& all = in_flight();
    all.cancelled.store(true);
    std::lock_guard lock(all.mutex);
    for (CURLM* multi : all.waiting) curl_multi_wakeup(multi);
}

bool transfers_cancelled() { return in_flight().cancelled.load(); }

// Options are validated once here, so request() checks only the per-request headers; time-outs of
// zero pass as no limit.
Result<std::unique_ptr<CurlHttpClient>> CurlHttpClient::create(CurlClientOptions options) {
    TRY(ensure_curl_initialised());
    if (options.timeout.count() < 0 || options.connect_timeout.count() < 0 || options.stall_timeout.count() < 0)
        return fail("HTTP time-out must not be negative");
    for (auto const& header : options.default_headers) {
        if (!is_token(header.name) || !is_safe_value(header.value)) return fail("invalid HTTP header");
    }
    return std::unique_ptr<CurlHttpClient>(new CurlHttpClient(std::move(options)));
}

// The exchange of send(), keeping the failure's text and dropping its kind.
Result<std::unique_ptr<HttpResponse>> CurlHttpClient::get(std::string const& url, HttpHeaders const& headers) {
    auto sent = send(url, headers);
    if (!sent) return fail(std::move(sent.error().text));
    return std::move(*sent);
}

std::expected<std::unique_ptr<HttpResponse>, HttpFailure> CurlHttpClient::send(std::string const& url,
                                                                             HttpHeaders const& headers) {
    return request(url, headers, std::nullopt);
}

std::expected<std::unique_ptr<HttpResponse>, HttpFailure> CurlHttpClient::send_post(std::string const& url,
                                                                                  HttpHeaders const& headers,
                                                                                  std::string body) {
    return request(url, headers, std::move(body));
}

// A header breaking the rules, or a URL holding a NUL that curl's C string would cut short, is
// refused as Setup before anything is sent.
std::expected<std::unique_ptr<HttpResponse>, HttpFailure> CurlHttpClient::request(
    std::string const& url, HttpHeaders const& headers, std::optional<std::string> post_body) {
    for (auto const& header : headers) {
        if (!is_token(header.name) || !is_safe_value(header.value))
            return std::unexpected(failure(HttpFailureKind::Setup, "invalid HTTP header"));
    }
    if (url.find('\0') != std::string::npos) return std::unexpected(failure(HttpFailureKind::Setup, "invalid URL"));
    // After cancellation no handle is even made.
    if (transfers_cancelled()) return std::unexpected(failure(HttpFailureKind::Other, std::string(kCancelledText)));
    HttpHeaders merged;
    // Defaults User-Agent and Accept with request header "accept: text/html" give User-Agent, then
    // "accept: text/html". Defaults come first, and repeats within the request itself are all
    // kept.
    for (auto const& header : m_options.default_headers) {
        bool const replaced = std::ranges::any_of(
            headers, [&](HttpHeader const& request) { return equal_ignoring_ascii_case(request.name, header.name); });
        if (!replaced) merged.push_back(header);
    }
    merged.insert(merged.end(), headers.begin(), headers.end());

    // Each request builds its own response and handles; nothing carries over from earlier
    // responses.
    auto response = std::make_unique<CurlResponse>(m_options.stop, m_options.body);
    if (auto started = response->start(url, merged, m_options, post_body); !started) return std::unexpected(std::move(started.error()));
    return std::unique_ptr<HttpResponse>(std::move(response));
}

}  // namespace tavrelin_core::net
