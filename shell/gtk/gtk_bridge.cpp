// The command bridge: messages a page posts on its view's channel become invocations with the
// caller bound from the view; each is answered exactly once on the main thread. Events go to the
// page as arguments of one fixed function, never spliced into script text.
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

    void send(std::string const& text) const {
        auto value = GObjectRef<JSCValue>::adopt(jsc_value_new_string(context.get(), text.c_str()));
        webkit_script_message_reply_return_value(reply, value.get());
    }

    WebKitScriptMessageReply* reply;  // a boxed type, not a GObject: released by hand above
    GObjectRef<JSCContext> context;
    std::thread::id main;
};

// Answers on the main thread: at once when already there, else through the queue.
class GtkReplySink final : public ReplySink {
public:
    GtkReplySink(std::shared_ptr<MainQueue> queue, std::shared_ptr<PendingReply> pending)
        : m_queue(std::move(queue)), m_pending(std::move(pending)) {}

    void deliver(Reply reply) override {
        auto text = bridge_message::envelope(reply);
        auto pending = std::move(m_pending);
        if (std::this_thread::get_id() == pending->main) {
            pending->send(text);
            return;
        }
        m_queue->post([pending = std::move(pending), text = std::move(text)] { pending->send(text); });
    }

private:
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
    ReplyHandle handle(std::make_unique<GtkReplySink>(app.queue(), std::move(pending)));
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
    auto const& off_main = app.config().read_off_main;
    if (name->starts_with(kShellCommandPrefix) || !off_main || !off_main(*name)) {
        if (auto invocation = unread->read(app)) deliver_invocation(app, &window, *invocation);
        return;
    }
    // A command that answers from a task: its message is read on the runtime's pool and handed back
    // to the main thread, where the program's handler takes every invocation.
    app.executor().spawn([unread, &app] {
        auto invocation = unread->read(app);
        if (!invocation) return;
        app.post([owned = std::make_shared<Invocation>(std::move(*invocation)), &app] {
            deliver_invocation(app, nullptr, *owned);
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
