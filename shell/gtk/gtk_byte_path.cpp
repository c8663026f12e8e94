// The byte path of the command bridge (bridge_message.h): requests the page's bridge POSTs to the
// application's scheme. The secret, the calling view and the lengths are checked on the main thread
// before any of the body is read; the body is read and parsed on the blocking pool, and the
// invocations of a view are delivered on the main thread in the order they arrived. The answer is
// the request's response: an envelope, or bytes. A streamed reply goes in pieces of about
// kStreamPiece bytes, each read on the blocking pool when the page asks for it, so the program
// holds at most one piece of it, and none of a stream the page has left. What a page can make
// the program hold follows what it sends, never what it declares: a body's buffer grows with the
// bytes that arrive, a view reads kMaxRunning requests at once and runs kMaxRunning of each command
// (the rest wait their turn without a thread), keeps kMaxStreams streams open, and a stream it
// stops asking for is soon dropped.
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "shell/bridge_message.h"
#include "shell/gtk/gtk_internal.h"

namespace shell::gtk {

namespace {

namespace message = bridge_message;

// A stream's piece. WebKit hands a response to the page in small reads whose cost grows with the
// response: 64 MiB took 8-9 s in pieces of 1 MiB against 11-13 s in pieces of 4 MiB and 9.5 s in
// pieces of 2 MiB on a loaded machine; smaller pieces did no better (bench/exports). With reads
// under 4 KiB (kInlineRead) pieces of 128 KiB to 1 MiB did alike, and 4 MiB took the program
// twice the processor time.
constexpr std::size_t kStreamPiece = 1 << 20;
// The source's own pieces (the service's frames) end a piece a little past that.
constexpr std::size_t kStreamPieceSlack = 256 << 10;
// A stream the page stops asking for is dropped after this long; the page asks for the next piece
// as soon as it has copied the one before.
constexpr guint kStreamIdleSeconds = 15;
// Streams a view keeps open: opening one more drops the one asked for least recently. As many as
// the requests of one command that may run at once (one command streams), so a stream whose first
// piece is being read is never dropped for one opened beside it.
constexpr std::size_t kMaxStreams = 16;
// A view's requests being read at once, and its requests of one command being run at once; the
// rest wait for a turn, in the order they came. A read holds a thread of the blocking pool, so this
// bounds the threads a page's flood takes (a command's calls are bounded by its row). A command's
// turns are its own: requests stalled on one command (a peer that never answers) hold none of
// another's, and none to be read; one waiting for its command's turn holds the body the page sent.
constexpr std::size_t kMaxRunning = 16;
// The first step of a body's buffer, which then grows with what arrives.
constexpr std::uint64_t kBodyStep = 256 << 10;

// WebKit reads a response in reads of up to 8 KiB and hands each to the web process as one
// message; a message over 4 KiB goes through shared memory mapped and unmapped on both sides, and
// the unmapping stops every processor the web process ran on. A read of at most kInlineRead bytes
// keeps the message inline on the socket: reading 64 MiB took 6.8 s of the program's processor time
// and 9.0 s of the web process's before, 1.0 s and 1.5 s after.
constexpr gsize kInlineRead = 4096 - 256;

// A memory stream whose reads give at most kInlineRead bytes.
struct InlineStream {
    GMemoryInputStream parent;
};
struct InlineStreamClass {
    GMemoryInputStreamClass parent;
};
G_DEFINE_TYPE(InlineStream, inline_stream, G_TYPE_MEMORY_INPUT_STREAM)

gssize inline_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
    return G_INPUT_STREAM_CLASS(inline_stream_parent_class)
        ->read_fn(stream, buffer, std::min(count, kInlineRead), cancellable, error);
}
void inline_stream_class_init(InlineStreamClass* type) { G_INPUT_STREAM_CLASS(type)->read_fn = inline_stream_read; }
void inline_stream_init(InlineStream*) {}

GInputStream* inline_stream_of(GBytes* bytes) {
    auto* stream = G_INPUT_STREAM(g_object_new(inline_stream_get_type(), nullptr));
    g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream), bytes);
    return stream;
}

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

    // Main thread: answers with `bytes`, of content type `type`, and the byte path's headers.
    void finish(GBytes* bytes, std::string_view type, std::optional<std::uint64_t> size = std::nullopt,
                std::string const& more = {}, guint status = 200) {
        auto stream = GObjectRef<GInputStream>::adopt(inline_stream_of(bytes));
        auto response = GObjectRef<WebKitURISchemeResponse>::adopt(
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
        std::string const content_type(type);
        webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", content_type.c_str());
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        auto add = [headers](std::string_view name, std::string const& value) {
            soup_message_headers_append(headers, std::string(name).c_str(), value.c_str());
        };
        if (size) add(message::kSizeHeader, std::to_string(*size));
        if (!more.empty()) add(message::kMoreHeader, more);
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
        if (status != 200) webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
        webkit_uri_scheme_request_finish_with_response(request.get(), response.get());
    }

    void finish_envelope(std::string text, guint status = 200) {
        auto* copy = new std::string(std::move(text));
        GBytes* bytes = g_bytes_new_with_free_func(copy->data(), copy->size(),
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
        finish(bytes, message::kEnvelopeType, std::nullopt, {}, status);
        g_bytes_unref(bytes);
    }

    GObjectRef<WebKitURISchemeRequest> request;
    GObjectRef<GInputStream> body;
    std::thread::id main;
};

// `bytes` for a response; `released` runs (on the thread that lets them go, WebKit's main thread)
// once WebKit has let them go, the page having taken them.
GBytes* bytes_of(Bytes bytes, std::function<void()> released = {}) {
    struct Owned {
        Bytes bytes;
        std::function<void()> released;
    };
    auto* owned = new Owned{std::move(bytes), std::move(released)};
    return g_bytes_new_with_free_func(owned->bytes.data(), owned->bytes.size(),
                                      [](gpointer p) {
                                          auto* owned = static_cast<Owned*>(p);
                                          if (owned->released) owned->released();
                                          delete owned;
                                      },
                                      owned);
}

// The byte path's state of one view, kept with the view (main thread only): the order of its
// requests, so a page may send a command's chunks without waiting for each answer, the turns of
// its requests (to be read, then to run as their command), and the streamed replies it has still
// to take.
struct ViewState {
    // A piece of a streamed reply; the last carries the outcome after its bytes.
    struct Piece {
        Bytes bytes;
        bool last = false;
    };
    // A piece is read when the page asks for it and answered once it was read: a stream the page
    // leaves holds no piece.
    struct Stream {
        std::shared_ptr<ByteStream> source;
        std::optional<std::uint64_t> size;    // the source's, taken before its first piece is read
        std::shared_ptr<Request> asked;       // the page's request for the piece being read
        std::function<void()> taken;          // runs once the page has taken that piece, or it failed
        std::uint64_t last_asked = 0;         // when the page last asked for a piece (a count)
        guint idle_timer = 0;
    };
    // Starts a request's next step once it has a turn. The state is handed in, never held by a
    // waiting step, so a view that goes with requests waiting takes them along.
    using Start = std::function<void(std::shared_ptr<ViewState> const&)>;
    // Turns of one kind: at most kMaxRunning are held at once; the others wait in order.
    struct Turns {
        std::size_t running = 0;
        std::deque<Start> queued;
    };

    explicit ViewState(GtkApp& app) : app(app) {}
    ~ViewState() {
        for (auto& [id, stream] : streams) drop(stream);
    }
    ViewState(ViewState const&) = delete;
    ViewState& operator=(ViewState const&) = delete;

    // Hands over the request that arrived `index`-th once all before it were handed over.
    void ready(std::uint64_t index, std::function<void()> deliver) {
        waiting.emplace(index, std::move(deliver));
        while (!waiting.empty() && waiting.begin()->first == delivered) {
            auto next = std::move(waiting.begin()->second);
            waiting.erase(waiting.begin());
            ++delivered;
            next();
        }
    }

    // Reads a request now when fewer than kMaxRunning are read or wait to be handed over, else
    // once one has been handed over (read_ended()). Turns are given in the order the requests
    // came, so the one ready() waits for is never queued behind those waiting for it.
    static void take_read_turn(std::shared_ptr<ViewState> const& self, Start start) {
        take(self, self->reading, std::move(start));
    }
    static void read_ended(std::shared_ptr<ViewState> const& self) {
        if (auto next = pass(self->reading)) (*next)(self);
    }

    // Runs a handed-over request of `command` now when fewer than kMaxRunning of that command run,
    // else once one of them has ended (command_ended()).
    static void take_command_turn(std::shared_ptr<ViewState> const& self, std::string const& command, Start start) {
        take(self, self->commands[command], std::move(start));
    }
    static void command_ended(std::shared_ptr<ViewState> const& self, std::string const& command) {
        auto found = self->commands.find(command);
        auto next = pass(found->second);
        if (!next) {
            if (found->second.running == 0) self->commands.erase(found);
            return;
        }
        // From the main loop: an answer given inside its dispatch would otherwise start the next
        // request from within the one before, as deep as the queue.
        self->app.post([weak = std::weak_ptr(self), next = std::move(*next)] {
            if (auto state = weak.lock()) next(state);
        });
    }

    // Closing a source may wait on its peer: done on the blocking pool.
    void drop(Stream& stream) {
        if (stream.idle_timer) g_source_remove(stream.idle_timer);
        stream.idle_timer = 0;
        if (stream.source) app.executor().spawn_blocking([source = std::move(stream.source)] {});
    }

    // Drops the stream `id`; a page's request waiting for its piece is refused.
    void close(std::string const& id) {
        auto found = streams.find(id);
        if (found == streams.end()) return;
        if (auto asked = std::exchange(found->second.asked, nullptr))
            asked->finish_envelope(message::envelope(Reply::error(std::string(message::kMalformed))), 400);
        if (auto taken = std::exchange(found->second.taken, nullptr)) taken();
        drop(found->second);
        streams.erase(found);
    }

    // Makes room for one more stream: past kMaxStreams the one asked for least recently goes, one
    // the page is not waiting on first.
    void make_room() {
        while (streams.size() >= kMaxStreams) {
            auto oldest = streams.end();
            for (auto it = streams.begin(); it != streams.end(); ++it) {
                if (oldest == streams.end()) oldest = it;
                auto rank = [](Stream const& stream) { return std::pair(stream.asked != nullptr, stream.last_asked); };
                if (rank(it->second) < rank(oldest->second)) oldest = it;
            }
            close(oldest->first);
        }
    }

    void watch_idle(std::string const& id) {
        auto& stream = streams.at(id);
        if (stream.idle_timer) g_source_remove(stream.idle_timer);
        struct Idle {
            ViewState* state;
            std::string id;
        };
        stream.idle_timer = g_timeout_add_seconds_full(
            G_PRIORITY_DEFAULT, kStreamIdleSeconds,
            [](gpointer data) -> gboolean {
                auto& idle = *static_cast<Idle*>(data);
                auto found = idle.state->streams.find(idle.id);
                found->second.idle_timer = 0;
                idle.state->close(idle.id);
                return G_SOURCE_REMOVE;
            },
            new Idle{this, id}, [](gpointer data) { delete static_cast<Idle*>(data); });
    }

    GtkApp& app;
    std::uint64_t arrived = 0;
    std::uint64_t delivered = 0;
    std::map<std::uint64_t, std::function<void()>> waiting;
    Turns reading;
    std::map<std::string, Turns, std::less<>> commands;  // those with a turn held or asked for
    std::uint64_t next_stream = 0;
    std::uint64_t asks = 0;
    std::map<std::string, Stream, std::less<>> streams;

private:
    static void take(std::shared_ptr<ViewState> const& self, Turns& turns, Start start) {
        if (turns.running < kMaxRunning) {
            ++turns.running;
            return start(self);
        }
        turns.queued.push_back(std::move(start));
    }
    // The turn passes to the first waiting, whose start is returned, or is given back.
    static std::optional<Start> pass(Turns& turns) {
        if (turns.queued.empty()) {
            --turns.running;
            return std::nullopt;
        }
        auto next = std::move(turns.queued.front());
        turns.queued.pop_front();
        return next;
    }
};

std::shared_ptr<ViewState> state_of(GtkApp& app, WebKitWebView* view) {
    constexpr char kKey[] = "tavrelin-byte-path";
    using Held = std::shared_ptr<ViewState>;
    auto* held = static_cast<Held*>(g_object_get_data(G_OBJECT(view), kKey));
    if (!held) {
        held = new Held(std::make_shared<ViewState>(app));
        g_object_set_data_full(G_OBJECT(view), kKey, held, [](gpointer p) { delete static_cast<Held*>(p); });
    }
    return *held;
}

// Blocking pool: the next piece of `source`, about kStreamPiece bytes, or the last one with the
// outcome after its bytes.
ViewState::Piece read_piece(ByteStream& source) {
    ViewState::Piece piece;
    std::optional<Reply> outcome;
    while (!outcome && piece.bytes.size() < kStreamPiece) {
        auto next = source.next();
        if (!next) {
            outcome = Reply::error(std::move(next.error()));
        } else if (!*next) {
            outcome = Reply::ok(nullptr);
        } else if (piece.bytes.empty()) {
            piece.bytes = std::move(**next);
        } else {
            // Made room for once, when a second of the source's pieces comes.
            if (piece.bytes.capacity() < kStreamPiece) piece.bytes.reserve(kStreamPiece + kStreamPieceSlack);
            piece.bytes.insert(piece.bytes.end(), (*next)->begin(), (*next)->end());
        }
    }
    if (outcome) {
        auto end = message::byte_reply_end(message::envelope(*outcome));
        piece.bytes.insert(piece.bytes.end(), end.begin(), end.end());
        piece.last = true;
    }
    return piece;
}

// Main thread: answers `request` with `piece` of the stream `id` of `state`.
void answer_piece(std::shared_ptr<ViewState> const& state, std::string const& id,
                  std::shared_ptr<Request> const& request, ViewState::Piece piece) {
    auto found = state->streams.find(id);
    GBytes* bytes = bytes_of(std::move(piece.bytes), std::exchange(found->second.taken, nullptr));
    request->finish(bytes, message::kBytesType, found->second.size, piece.last ? std::string() : id);
    g_bytes_unref(bytes);
    if (piece.last) {
        state->drop(found->second);
        state->streams.erase(found);
        return;
    }
    state->watch_idle(id);
}

// Main thread: the page asks for the next piece of the stream `id` of `state` with `request`; it is
// read on the blocking pool and answered once read.
// `taken` runs once the page has taken the piece (or the stream failed before it was read).
void ask_piece(GtkApp& app, std::shared_ptr<Request> request, std::shared_ptr<ViewState> const& state,
               std::string const& id, std::function<void()> taken = {}) {
    auto& stream = state->streams.at(id);
    if (stream.idle_timer) g_source_remove(stream.idle_timer);
    stream.idle_timer = 0;
    stream.last_asked = ++state->asks;
    stream.asked = std::move(request);
    stream.taken = std::move(taken);
    std::weak_ptr<ViewState> weak = state;
    app.executor().spawn_blocking([&app, weak, id, source = stream.source]() mutable {
        auto piece = std::make_shared<ViewState::Piece>(read_piece(*source));
        app.post([weak, id, piece] {
            auto state = weak.lock();
            if (!state) return;  // the view went meanwhile
            auto found = state->streams.find(id);
            if (found == state->streams.end() || !found->second.asked) return;  // the stream was dropped
            answer_piece(state, id, std::exchange(found->second.asked, nullptr), std::move(*piece));
        });
    });
}

// Answers a request of the byte path; called from any thread, once. The answer ends the turn the
// request holds as its command's (ViewState::take_command_turn), when it has one.
class ByteReplySink final : public ReplySink {
public:
    ByteReplySink(GtkApp& app, std::shared_ptr<Request> request, std::shared_ptr<ViewState> state,
                  std::optional<std::string> command)
        : m_app(app), m_request(std::move(request)), m_state(std::move(state)), m_command(std::move(command)) {}

    void deliver(Reply reply) override {
        auto request = std::move(m_request);
        if (reply.kind == Reply::Kind::Bytes && reply.stream) {
            on_main([&app = m_app, request = std::move(request), state = std::move(m_state),
                     command = std::move(m_command), source = std::move(reply.stream)]() mutable {
                state->make_room();
                auto const id = std::to_string(state->next_stream++);
                auto& stream = state->streams[id];
                stream.size = source->size();
                stream.source = std::move(source);
                // The request's turn lasts until the page has taken the first piece, so the pieces
                // on their way to the page are bounded by the turns too.
                std::weak_ptr<ViewState> weak = state;
                ask_piece(app, std::move(request), state, id, [&app, weak, command = std::move(command)] {
                    app.post([weak, command] {
                        if (auto state = weak.lock()) end_turn(state, command);
                    });
                });
            });
            return;
        }
        // The view's state goes with the answer, so it is dropped on the main thread.
        if (reply.kind == Reply::Kind::Bytes) {
            // Whole bytes, as they are, then the outcome.
            auto const size = static_cast<std::uint64_t>(reply.bytes.size());
            auto end = message::byte_reply_end(message::envelope(Reply::ok(nullptr)));
            reply.bytes.insert(reply.bytes.end(), end.begin(), end.end());
            on_main([request = std::move(request), state = std::move(m_state), command = std::move(m_command),
                     data = std::make_shared<Bytes>(std::move(reply.bytes)), size] {
                GBytes* bytes = bytes_of(std::move(*data));
                request->finish(bytes, message::kBytesType, size);
                g_bytes_unref(bytes);
                end_turn(state, command);
            });
            return;
        }
        on_main([request = std::move(request), state = std::move(m_state), command = std::move(m_command),
                 text = message::envelope(reply)]() mutable {
            request->finish_envelope(std::move(text));
            end_turn(state, command);
        });
    }

private:
    static void end_turn(std::shared_ptr<ViewState> const& state, std::optional<std::string> const& command) {
        if (command) ViewState::command_ended(state, *command);
    }
    void on_main(std::function<void()> fn) {
        if (m_app.is_main_thread()) return fn();
        m_app.post(std::move(fn));
    }

    GtkApp& m_app;
    std::shared_ptr<Request> m_request;
    std::shared_ptr<ViewState> m_state;
    std::optional<std::string> m_command;
};

// The whole body of `stream`, which must be exactly `length` bytes; nothing when it is not. The
// buffer grows with what arrives (doubling, from kBodyStep, up to `length`), so a declared length
// costs nothing until its bytes are there.
std::optional<Bytes> read_body(GInputStream* stream, std::uint64_t length) {
    Bytes body;
    while (body.size() < length) {
        if (!stream) return std::nullopt;
        if (body.size() == body.capacity())
            body.reserve(std::min<std::uint64_t>(length, std::max<std::uint64_t>(kBodyStep, 2 * body.capacity())));
        auto const at = body.size();
        body.resize(std::min<std::uint64_t>(body.capacity(), length));
        gssize const got = g_input_stream_read(stream, body.data() + at, body.size() - at, nullptr, nullptr);
        body.resize(at + static_cast<std::size_t>(std::max<gssize>(got, 0)));
        if (got <= 0) return std::nullopt;
    }
    std::uint8_t extra = 0;
    if (stream && g_input_stream_read(stream, &extra, 1, nullptr, nullptr) != 0) return std::nullopt;
    return body;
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
    auto state = state_of(app, view);
    if (auto more = header(headers, message::kMoreHeader); !more.empty()) {
        // The next piece of a streamed reply of this view.
        auto found = state->streams.find(more);
        if (found == state->streams.end() || found->second.asked) return refuse(message::kMalformed, 400);
        return ask_piece(app, std::move(pending), state, more);
    }
    auto head = message::read_length(header(headers, message::kHeadHeader), message::kMaxHead);
    auto length = message::read_length(header(headers, message::kLengthHeader), message::kMaxBody);
    if (!head || !length || *head > *length) return refuse(message::kMalformed, 400);
    pending->body = GObjectRef<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
    Caller caller{window->label(), window->origin(), window->label(), true};
    auto const index = state->arrived++;
    ViewState::take_read_turn(state, [&app, pending, index, caller = std::move(caller), head = *head,
                                      length = *length](std::shared_ptr<ViewState> const& state) mutable {
        // The request and the view's state go back to the main thread with the closure, which
        // drops them there.
        app.executor().spawn_blocking([&app, pending, state, index, caller = std::move(caller), head,
                                       length]() mutable {
            auto body = read_body(pending->body.get(), length);
            auto read = body ? message::read_byte_message(std::move(*body), head)
                             : tavrelin_core::fail(std::string(message::kMalformed));
            app.post([&app, pending = std::move(pending), state = std::move(state), index, caller = std::move(caller),
                      read = std::make_shared<decltype(read)>(std::move(read))] {
                pending->body = {};
                state->ready(index, [&app, pending, state, caller, read] {
                    // Handed over: the next request may be read, and this one waits for its
                    // command's turn alone.
                    ViewState::read_ended(state);
                    if (!*read) {
                        ReplyHandle(std::make_unique<ByteReplySink>(app, pending, state, std::nullopt))
                            .answer(Reply::error(read->error()));
                        return;
                    }
                    auto const command = (*read)->name;
                    ViewState::take_command_turn(state, command, [&app, pending, caller, read,
                                                                  command](std::shared_ptr<ViewState> const& state) {
                        ReplyHandle reply(std::make_unique<ByteReplySink>(app, pending, state, command));
                        Invocation invocation{std::move((*read)->name), std::move((*read)->args), caller, &app,
                                              std::move(reply)};
                        deliver_invocation(app, app.windows().find(caller.window_label), invocation);
                    });
                });
            });
        });
    });
}

}  // namespace shell::gtk
