// The command bridge: messages a page posts on its view's channel become invocations with the
// caller bound from the view; each is answered exactly once on the main thread. Events go to the
// page as arguments of one fixed function, never spliced into script text.
#include <string>

#include "core/text/text.h"
#include "shell/gtk/gtk_internal.h"

namespace shell::gtk {

namespace {

// The channel name pages post to: window.webkit.messageHandlers.tavrelin.
constexpr char kChannel[] = "tavrelin";

// Runs in the page with `event` and `payload` (JSON text) bound as arguments, never spliced in.
constexpr char kDeliverEvent[] =
    "const deliver = window.__TAVRELIN_SHELL_EVENT__;\n"
    "if (typeof deliver === 'function') deliver(event, payload);\n";

std::string envelope(Reply const& reply) {
    Json out = Json::object();
    switch (reply.kind) {
    case Reply::Kind::Value:
        out["ok"] = true;
        out["value"] = reply.value;
        break;
    case Reply::Kind::Bytes:
        out["ok"] = true;
        out["bytes"] = tavrelin_core::base64_encode(reply.bytes);
        break;
    case Reply::Kind::Error:
        out["ok"] = false;
        out["error"] = reply.value;
        break;
    }
    return tavrelin_core::to_json_text(out);
}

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
        auto text = envelope(reply);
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

struct Message {
    std::string name;
    Payload args;
};

// The channel carries {cmd, args} or {cmd, bytes: base64} as JSON text (or as an object, when a
// page posts one itself).
Result<Message> read_message(JSCValue* value) {
    constexpr std::string_view kMalformed = "malformed bridge message";
    char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value)
                : jsc_value_is_object(value) ? jsc_value_to_json(value, 0)
                                             : nullptr;
    if (!raw) return tavrelin_core::fail(std::string(kMalformed));
    std::string text(raw);
    g_free(raw);
    auto parsed = tavrelin_core::parse_json(text, tavrelin_core::Duplicates::Keep);
    if (!parsed || !parsed->is_object()) return tavrelin_core::fail(std::string(kMalformed));
    auto& object = *parsed;
    auto cmd = object.find("cmd");
    if (cmd == object.end() || !cmd->is_string()) return tavrelin_core::fail(std::string(kMalformed));
    Message message{cmd->get<std::string>(), Json::object()};
    if (auto bytes = object.find("bytes"); bytes != object.end()) {
        if (!bytes->is_string()) return tavrelin_core::fail(std::string(kMalformed));
        auto decoded = tavrelin_core::base64_decode(bytes->get<std::string>());
        if (!decoded) return tavrelin_core::fail(std::string(kMalformed));
        message.args = std::move(*decoded);
    } else if (auto args = object.find("args"); args != object.end()) {
        message.args = std::move(*args);
    }
    return message;
}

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
    auto read = read_message(message);
    if (!read) {
        handle.answer(Reply::error(read.error()));
        return;
    }
    Invocation invocation{std::move(read->name), std::move(read->args),
                          // Bound to the view the message came on, never taken from the message.
                          Caller{window.label(), window.origin(), window.label()}, &app, std::move(handle)};
    try {
        if (invocation.name.starts_with(kShellCommandPrefix)) {
            run_shell_command(app, window, invocation);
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
