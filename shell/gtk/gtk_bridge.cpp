// The command bridge: messages a page posts on its view's channel become invocations with the
// caller bound from the view; each is answered exactly once on the main thread. Events go to the
// page as arguments of one fixed function, never spliced into script text.
//
// A small message (bridge_message::kOnMainBytes) is read and delivered on the main thread as it
// arrives, unless an earlier one of its view is still on the pool. A larger one is read on the
// worker pool, one of a view at a time so that they reach the handlers in the order the page sent
// them, and handed back to the main thread. A reply's envelope (its JSON text, bytes as base64)
// is written where the reply is given, or on the pool when a large one is given on the main thread.
//
// Test builds stamp every message at each step of its way (the control channel's "hops").
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/text.h"
#include "shell/bridge_message.h"
#include "shell/gtk/gtk_internal.h"

#if TAVRELIN_TEST_HOOKS
#include <array>
#include <chrono>
#include <mutex>
#include <vector>
#endif

namespace shell::gtk {

namespace {

// The steps of a message's way, in the order a command answered from a task takes them.
enum class Hop {
    Received,         // WebKit handed the message over (main thread)
    SecretChecked,    // its head was read and its secret checked
    PoolTurn,         // a worker took it in its view's turn
    Read,             // it was read whole
    OnMain,           // back on the main thread (a message read on the pool)
    Dispatched,       // the handler returned
    Answered,         // the reply was given (on the thread that gave it)
    EnvelopeWritten,  // the reply's envelope was written
    Sending,          // the main thread took the envelope
    ValueMade,        // the envelope became a value of the page's engine
    Returned,         // WebKit took the reply
    kCount,
};

#if TAVRELIN_TEST_HOOKS
constexpr std::array<char const*, static_cast<std::size_t>(Hop::kCount)> kHopNames = {
    "received", "secret checked", "taken by a worker", "read", "on the main thread", "dispatched",
    "answered", "envelope written", "taken by the main thread", "made a value of the engine", "returned to the engine"};

// When one message passed each step, in nanoseconds of the steady clock (-1: not taken). Each step
// is written by the one thread that has the message at the time (a task's answer may come while
// the main thread finishes its dispatch: two threads, two different steps). Kept in the log when
// the last holder lets go, once its reply was returned.
struct HopStamps {
    std::array<std::int64_t, static_cast<std::size_t>(Hop::kCount)> at;
    bool on_main = false;
    HopStamps() { at.fill(-1); }
};
using Trace = std::shared_ptr<HopStamps>;

struct HopLog {
    static constexpr std::size_t kKept = 20'000;  // about 2 MB
    std::mutex mutex;
    std::vector<HopStamps> messages;
};

HopLog& hop_log() {
    static HopLog log;
    return log;
}

Trace new_trace() {
    return Trace(new HopStamps, [](HopStamps* stamps) {
        std::unique_ptr<HopStamps> owned(stamps);
        if (stamps->at[static_cast<std::size_t>(Hop::Returned)] < 0) return;
        auto& log = hop_log();
        std::lock_guard lock(log.mutex);
        if (log.messages.size() < HopLog::kKept) log.messages.push_back(*stamps);
    });
}

void mark(Trace const& trace, Hop hop) {
    trace->at[static_cast<std::size_t>(hop)] =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

void mark_on_main(Trace const& trace) { trace->on_main = true; }
#else
struct Trace {};
Trace new_trace() { return {}; }
void mark(Trace const&, Hop) {}
void mark_on_main(Trace const&) {}
#endif

// The channel name pages post to: window.webkit.messageHandlers.tavrelin.
constexpr char kChannel[] = "tavrelin";

// Runs in the page with `event` and `payload` (JSON text) bound as arguments, never spliced in.
constexpr char kDeliverEvent[] =
    "const deliver = window.__TAVRELIN_SHELL_EVENT__;\n"
    "if (typeof deliver === 'function') deliver(event, payload);\n";

// The WebKit side of one pending reply. WebKit objects are released on the main thread only; one
// dropped elsewhere (a post refused at shutdown) is left to the process exit.
struct PendingReply {
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::thread::id main, Trace trace)
        : reply(webkit_script_message_reply_ref(reply)),
          context(GObjectRef<JSCContext>::ref(context)),
          main(main),
          trace(std::move(trace)) {}
    ~PendingReply() {
        if (std::this_thread::get_id() != main) {
            [[maybe_unused]] JSCContext* left = context.release();
            return;
        }
        webkit_script_message_reply_unref(reply);
    }
    PendingReply(PendingReply const&) = delete;
    PendingReply& operator=(PendingReply const&) = delete;

    // Main thread. The text goes in as UTF-8 bytes with their length (moved here, not copied): the
    // engine then copies ASCII text as it is, where from a C string it first widens all of it to
    // UTF-16 (a 2 MB answer took 5 ms instead of 0.3 ms, far more where new memory is slow to touch).
    void send(std::string text) const {
        mark(trace, Hop::Sending);
        auto& last = last_reply();
        bool const again = last.value && last.text == text && jsc_value_get_context(last.value.get()) == context.get();
        GObjectRef<JSCValue> value = again ? GObjectRef<JSCValue>::ref(last.value.get()) : make_value(std::move(text));
        mark(trace, Hop::ValueMade);
        webkit_script_message_reply_return_value(reply, value.get());
        mark(trace, Hop::Returned);
    }

    GObjectRef<JSCValue> make_value(std::string text) const {
        auto& last = last_reply();
        bool const keep = text.size() <= LastReply::kLongest;
        if (keep) last.text = text;
        auto* owned = new std::string(std::move(text));
        GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                   [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
        auto value = GObjectRef<JSCValue>::adopt(jsc_value_new_string_from_bytes(context.get(), bytes));
        g_bytes_unref(bytes);
        if (keep) last.value = GObjectRef<JSCValue>::ref(value.get());
        return value;
    }

    // The value of the last short reply, given again for the same text in the same context: most
    // short replies repeat ({"ok":true,"value":null} and the like). Main thread only; never
    // released, as the engine goes only with the process.
    struct LastReply {
        static constexpr std::size_t kLongest = 64;
        std::string text;
        GObjectRef<JSCValue> value;
    };
    static LastReply& last_reply() {
        static auto* last = new LastReply;
        return *last;
    }

    WebKitScriptMessageReply* reply;  // a boxed type, not a GObject: released by hand above
    GObjectRef<JSCContext> context;
    std::thread::id main;
    [[no_unique_address]] Trace trace;
};

std::string written_envelope(PendingReply const& pending, Reply const& reply) {
    auto text = bridge_message::envelope(reply);
    mark(pending.trace, Hop::EnvelopeWritten);
    return text;
}

// A reply given off the main thread has its envelope written there and is sent on the main thread
// through the queue. One given on the main thread is written and sent at once when its envelope
// is small (or the loop has stopped: the application is ending), else written by a worker.
class GtkReplySink final : public ReplySink {
public:
    GtkReplySink(GtkApp& app, std::shared_ptr<PendingReply> pending)
        : m_app(app), m_queue(app.queue()), m_pending(std::move(pending)) {}

    void deliver(Reply reply) override {
        auto pending = std::move(m_pending);
        mark(pending->trace, Hop::Answered);
        if (std::this_thread::get_id() != pending->main) return send(m_queue, std::move(pending), reply);
        if (!m_app.running() || bridge_message::envelope_within(reply, bridge_message::kOnMainBytes))
            return pending->send(written_envelope(*pending, reply));
        m_app.executor().spawn([queue = m_queue, pending = std::move(pending), reply = std::move(reply)]() mutable {
            send(queue, std::move(pending), reply);
        });
    }

private:
    static void send(std::shared_ptr<MainQueue> const& queue, std::shared_ptr<PendingReply> pending,
                     Reply const& reply) {
        auto text = written_envelope(*pending, reply);
        queue->post([pending = std::move(pending), text = std::move(text)]() mutable { pending->send(std::move(text)); });
    }

    GtkApp& m_app;
    std::shared_ptr<MainQueue> m_queue;
    std::shared_ptr<PendingReply> m_pending;
};

// Reads a whole message whose head was read; a malformed one is answered here.
std::optional<Invocation> read_invocation(std::string_view text, Caller& caller, ReplyHandle& reply,
                                          Trace const& trace, GtkApp& app) {
    auto message = bridge_message::read_message(text);
    mark(trace, Hop::Read);
    if (!message) {
        reply.answer(Reply::error(message.error()));
        return std::nullopt;
    }
    return Invocation{std::move(message->name), std::move(message->args), std::move(caller), &app, std::move(reply)};
}

// A message whose head was read, on its way to the pool to be read there.
struct UnreadMessage {
    std::string text;
    Caller caller;
    ReplyHandle reply;
    [[no_unique_address]] Trace trace;

    std::optional<Invocation> read(GtkApp& app) {
        auto invocation = read_invocation(text, caller, reply, trace, app);
        std::string().swap(text);
        return invocation;
    }
};

}  // namespace

void deliver_invocation(GtkApp& app, GtkShellWindow* window, Invocation& invocation) {
    try {
        if (invocation.name.starts_with(kShellCommandPrefix)) {
            if (!window) return invocation.reply.answer(Reply::error(std::string(bridge_message::kMalformed)));
            run_shell_command(app, *window, invocation);
            return;
        }
        auto const& invoke = app.invoke_handler();
        bool taken = invoke && invoke(invocation);
        if (!taken && invocation.reply.pending())
            invocation.reply.answer(Reply::error(command_not_found(invocation.name)));
    } catch (...) {
        if (invocation.reply.pending()) invocation.reply.answer(Reply::error(std::string(kInternalError)));
    }
}

namespace {

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto& window = *static_cast<GtkShellWindow*>(data);
    handle_bridge_message(window.app(), window, value, reply);
    return TRUE;
}

// Main thread. A shell command goes to the window the message came from, if that is still the
// one under its label.
void deliver_from(GtkApp& app, GtkShellWindow* window, Invocation& invocation) {
    GtkShellWindow* shown = app.windows().find(invocation.caller.window_label);
    deliver_invocation(app, shown == window ? window : nullptr, invocation);
}

}  // namespace

Result<void> attach_bridge(WebKitUserContentManager* content, GtkShellWindow& window) {
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr))
        return tavrelin_core::fail("cannot register the bridge channel of window " + window.label());
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                     G_CALLBACK(on_message), &window);
    return {};
}

void handle_bridge_message(GtkApp& app, GtkShellWindow& window, JSCValue* message, WebKitScriptMessageReply* reply) {
    auto trace = new_trace();
    mark(trace, Hop::Received);
    JSCContext* context = jsc_value_get_context(message);
    app.keep_message_context(context);
    auto pending = std::make_shared<PendingReply>(reply, context, app.main_thread(), trace);
    ReplyHandle handle(std::make_unique<GtkReplySink>(app, std::move(pending)));
    if (!jsc_value_is_string(message)) {
        handle.answer(Reply::error(std::string(bridge_message::kMalformed)));
        return;
    }
    std::unique_ptr<char, decltype(&g_free)> raw(jsc_value_to_string(message), g_free);
    std::string_view const text = raw ? raw.get() : "";
    // Only the page's bridge knows the secret: a frame of the page (an opaque-origin one too) that
    // posts on the channel itself is refused here, before anything of the message is read.
    auto name = bridge_message::read_head(text, app.bridge_secret());
    if (!name) {
        handle.answer(Reply::error(std::string(name.error() == bridge_message::HeadError::Refused
                                                   ? kRemoteRefused
                                                   : bridge_message::kMalformed)));
        return;
    }
    mark(trace, Hop::SecretChecked);
    // Bound to the view the message came on, never taken from the message.
    Caller caller{window.label(), window.origin(), window.label()};
    auto& on_their_way = window.messages_on_pool();
    if (bridge_message::read_on_main(text.size(), *on_their_way)) {
        // Nothing of the view is on its way: read and delivered now, in the order sent.
        mark_on_main(trace);
        auto invocation = read_invocation(text, caller, handle, trace, app);
        if (!invocation) return;
        deliver_from(app, &window, *invocation);
        mark(trace, Hop::Dispatched);
        return;
    }
    // Read on the pool in the view's turn, then handed back to the main thread, where the shell's
    // commands and the program's handler take every invocation. The turn passes once the
    // invocation is queued for the main thread, so the next message's comes after it; until the
    // main thread has it, the view's next messages follow it through the pool.
    ++*on_their_way;
    auto shared = std::make_shared<UnreadMessage>(
        UnreadMessage{std::string(text), std::move(caller), std::move(handle), std::move(trace)});
    window.message_turns().lock([shared, on_their_way, &app, window = &window](tavrelin_core::AsyncMutex::Guard) {
        mark(shared->trace, Hop::PoolTurn);
        auto invocation = shared->read(app);
        auto owned = invocation ? std::make_shared<Invocation>(std::move(*invocation)) : nullptr;
        app.post([owned = std::move(owned), on_their_way, trace = shared->trace, &app, window] {
            --*on_their_way;
            if (!owned) return;  // malformed: answered where it was read
            mark(trace, Hop::OnMain);
            deliver_from(app, window, *owned);
            mark(trace, Hop::Dispatched);
        });
    });
}

#if TAVRELIN_TEST_HOOKS
std::string take_bridge_hops() {
    std::vector<HopStamps> messages;
    {
        auto& log = hop_log();
        std::lock_guard lock(log.mutex);
        messages.swap(log.messages);
    }
    Json report = {{"steps", kHopNames}, {"messages", Json::array()}};
    for (auto const& message : messages) {
        auto const start = message.at[static_cast<std::size_t>(Hop::Received)];
        Json at = Json::array();
        for (auto const stamp : message.at) at.push_back(stamp < 0 ? -1.0 : static_cast<double>(stamp - start) / 1000.0);
        report["messages"].push_back({{"path", message.on_main ? "main" : "pool"}, {"at", std::move(at)}});
    }
    return tavrelin_core::to_json_text(report);
}
#endif

void call_page_event(WebKitWebView* view, std::string const& event, std::string const& payload_json) {
    // GVariant strings must be UTF-8 (the payload text always is: it is written by to_json_text).
    if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr)) return;
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "event", "s", event.c_str());
    g_variant_dict_insert(&arguments, "payload", "s", payload_json.c_str());
    webkit_web_view_call_async_javascript_function(view, kDeliverEvent, -1, g_variant_dict_end(&arguments), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
}

}  // namespace shell::gtk
