// The shell's own commands ("plugin:{group}|{command}"): page events, the app's name and version,
// the calling window's show/hide/focus, dialogs modal to it, and launch at login. Each is run only
// when the configuration grants it to the calling page.
#include <optional>
#include <string>

#include "core/text/json.h"
#include "core/text/text.h"
#include "shell/gtk/gtk_internal.h"

namespace shell::gtk {

namespace {

Json const& object_args(Invocation const& invocation) {
    static Json const empty = Json::object();
    auto const* json = std::get_if<Json>(&invocation.args);
    return json && json->is_object() ? *json : empty;
}

}  // namespace

void run_shell_command(GtkApp& app, GtkShellWindow& window, Invocation& invocation) {
    auto const& config = app.config();
    auto const& name = invocation.name;
    auto& reply = invocation.reply;
    if (!config.shell_command_allowed || !config.shell_command_allowed(invocation.caller, name)) {
        reply.answer(Reply::error(shell_command_refused(name)));
        return;
    }
    std::string_view command = std::string_view(name).substr(kShellCommandPrefix.size());
    Json const& args = object_args(invocation);

    if (command == "event|listen") {
        auto event = tavrelin_core::text_member(args, "event");
        auto handler = args.find("handler");
        if (!event || handler == args.end() || !handler->is_number_integer())
            return reply.answer(Reply::error("invalid args for " + name + ": expected {event, handler}"));
        window.add_listener(*event, handler->get<std::int64_t>());
        return reply.answer(Reply::ok(*handler));
    }
    if (command == "event|unlisten") {
        auto id = args.find("eventId");
        if (id == args.end() || !id->is_number_integer())
            return reply.answer(Reply::error("invalid args for " + name + ": expected {event, eventId}"));
        window.remove_listener(id->get<std::int64_t>());
        return reply.answer(Reply::ok(nullptr));
    }
    if (command == "event|emit") {
        auto event = tavrelin_core::text_member(args, "event");
        if (!event) return reply.answer(Reply::error("invalid args for " + name + ": expected {event, payload}"));
        auto payload = args.find("payload");
        window.deliver_event(*event, tavrelin_core::to_json_text(payload == args.end() ? Json(nullptr) : *payload));
        return reply.answer(Reply::ok(nullptr));
    }
    if (command == "app|name") return reply.answer(Reply::ok(config.product_name));
    if (command == "app|version") return reply.answer(Reply::ok(config.version));
    if (command == "app|identifier") return reply.answer(Reply::ok(config.identifier));

    Autostart* autostart = app.autostart();
    Result<void> done = tavrelin_core::fail("");
    if (command == "window|show") done = window.show();
    else if (command == "window|hide") done = window.hide();
    else if (command == "window|set_focus") done = window.set_focus();
    else if (command == "window|unminimize") done = window.unminimize();
    else if (command == "dialog|open" || command == "dialog|save" || command == "dialog|message")
        return dialog_command(app.native_dialogs(), window.gtk_window(), command, args, std::move(reply));
    else if (command == "autostart|is_enabled" && autostart) {
        auto enabled = autostart->is_enabled();
        return reply.answer(enabled ? Reply::ok(*enabled) : Reply::error(enabled.error()));
    } else if (command == "autostart|enable" && autostart) done = autostart->enable();
    else if (command == "autostart|disable" && autostart) done = autostart->disable();
    else return reply.answer(Reply::error(shell_command_unsupported(name)));
    reply.answer(done ? Reply::ok(nullptr) : Reply::error(done.error()));
}

}  // namespace shell::gtk
