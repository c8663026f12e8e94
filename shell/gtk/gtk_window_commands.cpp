// The shell's own commands ("plugin:{group}|{command}"): page events, the app's name and version,
// the calling window's show/hide/focus, dialogs modal to it, and launch at login. Each is run only
// when the configuration grants it to the calling page (the grant is the configuration's data);
// kShellCommands is the one list of the commands carried out here, each name beside its handler.
// A granted name without a row answers that Linux does not support it.
#include <optional>
#include <string>

#include "core/text/json.h"
#include "core/text/text.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/gtk_internal.h"

namespace shell::gtk {

namespace {

// One call of a shell command: its arguments (an empty object unless the page gave one) and its
// reply, answered exactly once.
struct ShellCall {
    GtkApp& app;
    GtkShellWindow& window;
    std::string const& name;   // "plugin:{group}|{command}"
    std::string_view command;  // "{group}|{command}"
    Json const& args;
    ReplyHandle& reply;

    void answer(Result<void> const& done) { reply.answer(done ? Reply::ok(nullptr) : Reply::error(done.error())); }
    void unsupported() { reply.answer(Reply::error(shell_command_unsupported(name))); }
    void invalid(std::string_view expected) {
        reply.answer(Reply::error("invalid args for " + name + ": expected " + std::string(expected)));
    }
};

Json const& object_args(Invocation const& invocation) {
    static Json const empty = Json::object();
    auto const* json = std::get_if<Json>(&invocation.args);
    return json && json->is_object() ? *json : empty;
}

void event_listen(ShellCall& call) {
    auto event = tavrelin_core::text_member(call.args, "event");
    auto handler = call.args.find("handler");
    if (!event || handler == call.args.end() || !handler->is_number_integer()) return call.invalid("{event, handler}");
    call.window.add_listener(*event, handler->get<std::int64_t>());
    call.reply.answer(Reply::ok(*handler));
}

void event_unlisten(ShellCall& call) {
    auto id = call.args.find("eventId");
    if (id == call.args.end() || !id->is_number_integer()) return call.invalid("{event, eventId}");
    call.window.remove_listener(id->get<std::int64_t>());
    call.reply.answer(Reply::ok(nullptr));
}

void event_emit(ShellCall& call) {
    auto event = tavrelin_core::text_member(call.args, "event");
    if (!event) return call.invalid("{event, payload}");
    auto payload = call.args.find("payload");
    call.window.deliver_event(*event, tavrelin_core::to_json_text(payload == call.args.end() ? Json(nullptr) : *payload));
    call.reply.answer(Reply::ok(nullptr));
}

void app_name(ShellCall& call) { call.reply.answer(Reply::ok(call.app.config().product_name)); }
void app_version(ShellCall& call) { call.reply.answer(Reply::ok(call.app.config().version)); }
void app_identifier(ShellCall& call) { call.reply.answer(Reply::ok(call.app.config().identifier)); }

void window_show(ShellCall& call) { call.answer(call.window.show()); }
void window_hide(ShellCall& call) { call.answer(call.window.hide()); }
void window_set_focus(ShellCall& call) { call.answer(call.window.set_focus()); }
void window_unminimize(ShellCall& call) { call.answer(call.window.unminimize()); }

void dialog(ShellCall& call) {
    dialog_command(call.app.native_dialogs(), call.window.gtk_window(), call.command, call.args, std::move(call.reply));
}

// Launch at login, where the shell has an autostart entry to keep.
void autostart_is_enabled(ShellCall& call) {
    Autostart* autostart = call.app.autostart();
    if (!autostart) return call.unsupported();
    auto enabled = autostart->is_enabled();
    call.reply.answer(enabled ? Reply::ok(*enabled) : Reply::error(enabled.error()));
}
void autostart_enable(ShellCall& call) {
    Autostart* autostart = call.app.autostart();
    if (!autostart) return call.unsupported();
    call.answer(autostart->enable());
}
void autostart_disable(ShellCall& call) {
    Autostart* autostart = call.app.autostart();
    if (!autostart) return call.unsupported();
    call.answer(autostart->disable());
}

struct ShellCommand {
    std::string_view name;  // "{group}|{command}"
    void (*run)(ShellCall&);
};

constexpr ShellCommand kShellCommands[] = {
    {"event|listen", event_listen},
    {"event|unlisten", event_unlisten},
    {"event|emit", event_emit},
    {"app|name", app_name},
    {"app|version", app_version},
    {"app|identifier", app_identifier},
    {"window|show", window_show},
    {"window|hide", window_hide},
    {"window|set_focus", window_set_focus},
    {"window|unminimize", window_unminimize},
    {"dialog|open", dialog},
    {"dialog|save", dialog},
    {"dialog|message", dialog},
    {"autostart|is_enabled", autostart_is_enabled},
    {"autostart|enable", autostart_enable},
    {"autostart|disable", autostart_disable},
};

constexpr bool names_are_unique() {
    for (std::size_t i = 0; i < std::size(kShellCommands); ++i)
        for (std::size_t j = i + 1; j < std::size(kShellCommands); ++j)
            if (kShellCommands[i].name == kShellCommands[j].name) return false;
    return true;
}
static_assert(names_are_unique());

}  // namespace

std::vector<std::string_view> shell_command_names() {
    std::vector<std::string_view> names;
    for (auto const& row : kShellCommands) names.push_back(row.name);
    return names;
}

void run_shell_command(GtkApp& app, GtkShellWindow& window, Invocation& invocation) {
    auto const& config = app.config();
    auto const& name = invocation.name;
    if (!config.shell_command_allowed || !config.shell_command_allowed(invocation.caller, name)) {
        invocation.reply.answer(Reply::error(shell_command_refused(name)));
        return;
    }
    ShellCall call{app, window, name, std::string_view(name).substr(kShellCommandPrefix.size()), object_args(invocation),
                   invocation.reply};
    for (auto const& row : kShellCommands)
        if (row.name == call.command) return row.run(call);
    call.unsupported();
}

}  // namespace shell::gtk
