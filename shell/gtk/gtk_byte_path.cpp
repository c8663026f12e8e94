// The byte path of the command bridge (bridge_message.h): requests the page's bridge POSTs to the
// application's scheme. The secret, the calling view and the lengths are checked on the main thread
// before any of the body is read; the body is read and parsed on the blocking pool, the invocation
// delivered on the main thread in the order the requests arrived, and the answer goes back as the request's response: an envelope,
// or the bytes, fed to the page from the blocking pool when they are a stream.
#include <gio/gunixinputstream.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "core/fs/file_io.h"
#include "shell/bridge_message.h"
#include "shell/gtk/gtk_internal.h"

namespace shell::gtk {

namespace {

namespace message = bridge_message;

// A streamed reply waits at most this long for the page to take more of it.
constexpr int kStalledPageSeconds = 60;
// The socket buffer a streamed reply is fed through (the kernel may give less).
constexpr int kStreamBuffer = 1 << 20;

// One request of the byte path. The WebKit objects are touched and released on the main thread
// only; a holder dropped elsewhere (a post refused at exit) leaves them to the process exit.
struct Request {
    Request(WebKitURISchemeRequest* request, std::thread::id main)
        : request(GObjectRef<WebKitURISchemeRequest>::ref(request)), main(main) {}
    ~Request() {
        if (std::this_thread::get_id() == main) return;
        [[maybe_unused]] auto* left = request.release();
        [[maybe_unused]] auto* body_left = body.release();
    }
    Request(Request const&) = delete;
    Request& operator=(Request const&) = delete;

    // Main thread: answers with `stream` (of `length` bytes, -1 unknown) and its headers.
    void finish(GInputStream* stream, gint64 length, std::string_view type, std::optional<std::uint64_t> size,
                guint status) {
        auto response = GObjectRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream, length));
        std::string const content_type(type);
        webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", content_type.c_str());
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        if (size) soup_message_headers_append(headers, std::string(message::kSizeHeader).c_str(),
                                              std::to_string(*size).c_str());
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
        if (status != 200) webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
        webkit_uri_scheme_request_finish_with_response(request.get(), response.get());
    }

    // Main thread: answers with one whole body.
    void finish(GBytes* bytes, std::string_view type, std::optional<std::uint64_t> size, guint status = 200) {
        auto stream = GObjectRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
        finish(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes)), type, size, status);
    }

    void finish_envelope(std::string const& text, guint status = 200) {
        auto* copy = new std::string(text);
        GBytes* bytes = g_bytes_new_with_free_func(copy->data(), copy->size(),
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
        finish(bytes, message::kEnvelopeType, std::nullopt, status);
        g_bytes_unref(bytes);
    }

    GObjectRef<WebKitURISchemeRequest> request;
    GObjectRef<GInputStream> body;
    std::thread::id main;
};

GBytes* bytes_of(Bytes bytes) {
    auto* owned = new Bytes(std::move(bytes));
    return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                      [](gpointer p) { delete static_cast<Bytes*>(p); }, owned);
}

// Feeds a stream's pieces and its outcome into `fd` (the page reads the other end). Runs on the
// blocking pool; ends early when the page stops reading (the request was dropped, or it stalls).
void feed(ByteStream& stream, int fd) {
    auto send = [fd](std::span<const std::uint8_t> bytes) {
        return tavrelin_core::write_all(fd, std::as_bytes(bytes), tavrelin_core::WriteCall::SendNoSignal) == 0;
    };
    Reply outcome = Reply::ok(nullptr);
    while (true) {
        auto piece = stream.next();
        if (!piece) {
            outcome = Reply::error(std::move(piece.error()));
            break;
        }
        if (!*piece) break;
        if (!send(**piece)) return;
    }
    (void)send(message::byte_reply_end(message::envelope(outcome)));
}

// Answers a request of the byte path; called from any thread, once.
class ByteReplySink final : public ReplySink {
public:
    ByteReplySink(GtkApp& app, std::shared_ptr<Request> request) : m_app(app), m_request(std::move(request)) {}

    void deliver(Reply reply) override {
        auto request = std::move(m_request);
        if (reply.kind == Reply::Kind::Bytes && reply.stream)
            return deliver_stream(std::move(request), std::move(reply.stream));
        if (reply.kind == Reply::Kind::Bytes) {
            // Whole bytes: no conversion, only the outcome after them.
            auto size = static_cast<std::uint64_t>(reply.bytes.size());
            auto end = message::byte_reply_end(message::envelope(Reply::ok(nullptr)));
            on_main([request = std::move(request), data = std::make_shared<Bytes>(std::move(reply.bytes)), end = std::move(end), size] {
                auto stream = GObjectRef<GInputStream>::adopt(g_memory_input_stream_new());
                GBytes* first = bytes_of(std::move(*data));
                GBytes* last = bytes_of(end);
                g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream.get()), first);
                g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream.get()), last);
                auto const length = static_cast<gint64>(g_bytes_get_size(first) + g_bytes_get_size(last));
                g_bytes_unref(first);
                g_bytes_unref(last);
                request->finish(stream.get(), length, message::kBytesType, size, 200);
            });
            return;
        }
        on_main([request = std::move(request), text = message::envelope(reply)] { request->finish_envelope(text); });
    }

private:
    void on_main(std::function<void()> fn) {
        if (m_app.is_main_thread()) return fn();
        m_app.post(std::move(fn));
    }

    // The page reads one end of a socket pair as the response; the blocking pool feeds the other.
    void deliver_stream(std::shared_ptr<Request> request, std::shared_ptr<ByteStream> stream) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            on_main([request = std::move(request)] {
                request->finish_envelope(message::envelope(Reply::error(std::string(kInternalError))));
            });
            return;
        }
        tavrelin_core::UniqueFd page_end(fds[0]);
        tavrelin_core::UniqueFd feed_end(fds[1]);
        int const buffer = kStreamBuffer;
        (void)::setsockopt(feed_end.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        timeval const stalled{.tv_sec = kStalledPageSeconds, .tv_usec = 0};
        (void)::setsockopt(feed_end.get(), SOL_SOCKET, SO_SNDTIMEO, &stalled, sizeof stalled);
        auto const size = stream->size();
        on_main([request = std::move(request), fd = page_end.release(), size] {
            auto input = GObjectRef<GInputStream>::adopt(g_unix_input_stream_new(fd, TRUE));
            request->finish(input.get(), -1, message::kBytesType, size, 200);
        });
        m_app.executor().spawn_blocking(
            [stream = std::move(stream), fd = std::make_shared<tavrelin_core::UniqueFd>(std::move(feed_end))] {
                feed(*stream, fd->get());
            });
    }

    GtkApp& m_app;
    std::shared_ptr<Request> m_request;
};

// The whole body of `stream`, which must be exactly `length` bytes; nothing when it is not.
std::optional<Bytes> read_body(GInputStream* stream, std::uint64_t length) {
    Bytes body(length);
    gsize read = 0;
    if (length > 0 && (!stream || !g_input_stream_read_all(stream, body.data(), body.size(), &read, nullptr, nullptr) ||
                       read != length))
        return std::nullopt;
    std::uint8_t extra = 0;
    if (stream && g_input_stream_read(stream, &extra, 1, nullptr, nullptr) != 0) return std::nullopt;
    return body;
}

// The byte-path requests of one view, delivered in the order they arrived however long each body
// takes to read, so a page may send a command's chunks without waiting for each answer. Main
// thread only; every request that arrived is handed back once.
struct Arrivals {
    std::uint64_t arrived = 0;
    std::uint64_t delivered = 0;
    std::map<std::uint64_t, std::function<void()>> waiting;

    void ready(std::uint64_t index, std::function<void()> deliver) {
        waiting.emplace(index, std::move(deliver));
        while (!waiting.empty() && waiting.begin()->first == delivered) {
            auto next = std::move(waiting.begin()->second);
            waiting.erase(waiting.begin());
            ++delivered;
            next();
        }
    }
};

std::shared_ptr<Arrivals> arrivals_of(WebKitWebView* view) {
    constexpr char kKey[] = "tavrelin-byte-path-arrivals";
    using Held = std::shared_ptr<Arrivals>;
    auto* held = static_cast<Held*>(g_object_get_data(G_OBJECT(view), kKey));
    if (!held) {
        held = new Held(std::make_shared<Arrivals>());
        g_object_set_data_full(G_OBJECT(view), kKey, held, [](gpointer p) { delete static_cast<Held*>(p); });
    }
    return *held;
}

std::string header(SoupMessageHeaders* headers, std::string_view name) {
    char const* value = headers ? soup_message_headers_get_one(headers, std::string(name).c_str()) : nullptr;
    return value ? value : "";
}

}  // namespace

void serve_byte_path(GtkApp& app, WebKitURISchemeRequest* request) {
    auto pending = std::make_shared<Request>(request, app.main_thread());
    auto refuse = [&](std::string_view error, guint status) {
        pending->finish_envelope(message::envelope(Reply::error(std::string(error))), status);
    };
    char const* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || std::strcmp(method, "POST") != 0) return refuse(message::kMalformed, 405);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    // Only the page's bridge knows the secret; the caller is the view the request came from.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    GtkShellWindow* window = view ? app.windows().find_view(view) : nullptr;
    if (!message::same_secret(header(headers, message::kSecretHeader), app.bridge_secret()) || !window)
        return refuse(kRemoteRefused, 403);
    auto head = message::read_length(header(headers, message::kHeadHeader), message::kMaxHead);
    auto length = message::read_length(header(headers, message::kLengthHeader), message::kMaxBody);
    if (!head || !length || *head > *length) return refuse(message::kMalformed, 400);
    pending->body = GObjectRef<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
    Caller caller{window->label(), window->origin(), window->label(), true};
    auto arrivals = arrivals_of(view);
    auto const index = arrivals->arrived++;
    // The request is given back to the main thread with the closure, which drops it there.
    app.executor().spawn_blocking([&app, pending, arrivals, index, caller = std::move(caller), head = *head,
                                   length = *length]() mutable {
        auto body = read_body(pending->body.get(), length);
        auto read = body ? message::read_byte_message(std::move(*body), head)
                         : tavrelin_core::fail(std::string(message::kMalformed));
        app.post([&app, pending = std::move(pending), arrivals = std::move(arrivals), index, caller = std::move(caller),
                  read = std::make_shared<decltype(read)>(std::move(read))] {
            pending->body = {};
            arrivals->ready(index, [&app, pending, caller, read] {
                ReplyHandle reply(std::make_unique<ByteReplySink>(app, pending));
                if (!*read) return reply.answer(Reply::error(read->error()));
                Invocation invocation{std::move((*read)->name), std::move((*read)->args), caller, &app,
                                      std::move(reply)};
                deliver_invocation(app, app.windows().find(caller.window_label), invocation);
            });
        });
    });
}

}  // namespace shell::gtk
