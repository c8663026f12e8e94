// The command bridge: messages a page posts on its view's channel become invocations with the
// caller bound from the view; each is answered exactly once on the main thread. Events go to the
// page as arguments of one fixed function, never spliced into script text.
//
// The main thread only takes a message's text from WebKit and hands a reply's text back: each
// message is read on the worker pool, one of a view at a time so that they reach the handlers in
// the order the page sent them, and each reply's envelope (its JSON text, bytes as base64) is
// written on the pool too.
#include <string>

#include "core/text/text.h"
#include "shell/bridge_message.h"
#include "shell/gtk/gtk_internal.h"

namespace shell::gtk {

namespace {

// The channel name pages post to: window.webkit.messageHandlers.tavrelin.
constexpr char kChannel[] = "tavrelin";

// Runs in the page with `event` and `payload` (JSON text) bound as arguments, never spliced in.
constexpr char kDeliverEvent[] =
    "const deliver = window.__TAVRELIN_SHELL_EVENT__;\n"
    "if (typeof deliver === 'function') deliver(event, payload);\n";

// The WebKit side of one pending reply. WebKit objects are released on the main thread only; one
// dropped elsewhere (a post refused at shutdown) is left to the process exit.
struct PendingReply {
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::thread::id main)
        : reply(webkit_script_message_reply_ref(reply)), context(GObjectRef<JSCContext>::ref(context)), main(main) {}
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
        auto* owned = new std::string(std::move(text));
        GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                   [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
        auto value = GObjectRef<JSCValue>::adopt(jsc_value_new_string_from_bytes(context.get(), bytes));
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(reply, value.get());
    }

    WebKitScriptMessageReply* reply;  // a boxed type, not a GObject: released by hand above
    GObjectRef<JSCContext> context;
    std::thread::id main;
};

// Writes the reply's envelope off the main thread, then sends it on the main thread through the
// queue. A reply given on the main thread has its envelope written by a worker; once the loop has
// stopped (the application is ending) it is written and sent at once.
class GtkReplySink final : public ReplySink {
public:
    GtkReplySink(GtkApp& app, std::shared_ptr<PendingReply> pending)
        : m_app(app), m_queue(app.queue()), m_pending(std::move(pending)) {}

    void deliver(Reply reply) override {
        auto pending = std::move(m_pending);
        if (std::this_thread::get_id() != pending->main) return send(m_queue, std::move(pending), reply);
        if (!m_app.running()) return pending->send(bridge_message::envelope(reply));
        m_app.executor().spawn([queue = m_queue, pending = std::move(pending), reply = std::move(reply)]() mutable {
            send(queue, std::move(pending), reply);
        });
    }

private:
    static void send(std::shared_ptr<MainQueue> const& queue, std::shared_ptr<PendingReply> pending,
                     Reply const& reply) {
        queue->post([pending = std::move(pending), text = bridge_message::envelope(reply)]() mutable {
            pending->send(std::move(text));
        });
    }

    GtkApp& m_app;
    std::shared_ptr<MainQueue> m_queue;
    std::shared_ptr<PendingReply> m_pending;
};

// A message whose head was read; the rest is read where its command is delivered from.
struct UnreadMessage {
    std::string text;
    Caller caller;
    ReplyHandle reply;

    // Reads the whole message once; a malformed one is answered here.
    std::optional<Invocation> read(GtkApp& app) {
        auto message = bridge_message::read_message(text);
        std::string().swap(text);
        if (!message) {
            reply.answer(Reply::error(message.error()));
            return std::nullopt;
        }
        return Invocation{std::move(message->name), std::move(message->args), std::move(caller), &app, std::move(reply)};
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

}  // namespace

Result<void> attach_bridge(WebKitUserContentManager* content, GtkShellWindow& window) {
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr))
        return tavrelin_core::fail("cannot register the bridge channel of window " + window.label());
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                     G_CALLBACK(on_message), &window);
    return {};
}

void handle_bridge_message(GtkApp& app, GtkShellWindow& window, JSCValue* message, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message), app.main_thread());
    ReplyHandle handle(std::make_unique<GtkReplySink>(app, std::move(pending)));
    if (!jsc_value_is_string(message)) {
        handle.answer(Reply::error(std::string(bridge_message::kMalformed)));
        return;
    }
    char* raw = jsc_value_to_string(message);
    std::string text = raw ? raw : "";
    g_free(raw);
    // Only the page's bridge knows the secret: a frame of the page (an opaque-origin one too) that
    // posts on the channel itself is refused here, before anything of the message is read.
    auto name = bridge_message::read_head(text, app.bridge_secret());
    if (!name) {
        handle.answer(Reply::error(std::string(name.error() == bridge_message::HeadError::Refused
                                                   ? kRemoteRefused
                                                   : bridge_message::kMalformed)));
        return;
    }
    // Bound to the view the message came on, never taken from the message.
    auto unread = std::make_shared<UnreadMessage>(
        UnreadMessage{std::move(text), Caller{window.label(), window.origin(), window.label()}, std::move(handle)});
    // Read on the pool in the view's turn, then handed back to the main thread, where the shell's
    // commands and the program's handler take every invocation. The turn passes once the
    // invocation is queued for the main thread, so the next message's comes after it.
    window.message_turns().lock([unread, &app, window = &window](tavrelin_core::AsyncMutex::Guard) {
        auto invocation = unread->read(app);
        if (!invocation) return;
        app.post([owned = std::make_shared<Invocation>(std::move(*invocation)), &app, window] {
            // A shell command goes to its window, if that is still the one under its label.
            GtkShellWindow* shown = app.windows().find(owned->caller.window_label);
            deliver_invocation(app, shown == window ? window : nullptr, *owned);
        });
    });
}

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
