// Native dialogs: GtkFileChooserNative for files and folders, GtkMessageDialog for messages. The
// dialogs service and the plugin:dialog|open, save and message commands show them the same way.
#include <filesystem>

#include "core/text/json.h"
#include "core/text/text.h"
#include "shell/gtk/gtk_internal.h"

namespace shell::gtk {

namespace {

// A member that text_member yields no value for reads as the empty string, which callers treat as
// unset: an empty title picks the default title, an empty defaultPath sets no start.
std::string option_text(Json const& options, char const* key) {
    return tavrelin_core::text_member(options, key).value_or(std::string());
}

// A missing flag reads as false, so "directory" and "multiple" are off unless given.
bool option_flag(Json const& options, char const* key) { return tavrelin_core::boolean_member(options, key).value_or(false); }

// Reads "filters" as an array of {name, extensions}. Entries that are not objects and extensions
// that are not strings are skipped, and a filter with no extensions is still kept. For example,
// [{"name":"Images","extensions":["png",3]},"x"] gives one filter, Images, with ["png"].
std::vector<FileFilter> option_filters(Json const& options) {
    std::vector<FileFilter> out;
    auto filters = options.find("filters");
    if (filters == options.end() || !filters->is_array()) return out;
    for (auto const& entry : *filters) {
        if (!entry.is_object()) continue;
        FileFilter filter{option_text(entry, "name"), {}};
        if (auto extensions = entry.find("extensions"); extensions != entry.end() && extensions->is_array())
            for (auto const& extension : *extensions)
                if (extension.is_string()) filter.extensions.push_back(extension.get<std::string>());
        out.push_back(std::move(filter));
    }
    return out;
}

// Each filter becomes one GtkFileFilter whose patterns are "*." plus each extension.
void add_filters(GtkFileChooser* chooser, std::vector<FileFilter> const& filters) {
    for (auto const& entry : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, entry.name.c_str());
        for (auto const& text : entry.extensions) {
            gtk_file_filter_add_pattern(filter, ("*." + text).c_str());
            // GTK 3 patterns are case-sensitive; the upper-case form covers the usual variants.
            std::string upper = text;
            for (auto& c : upper) c = g_ascii_toupper(c);
            // The upper-case pattern is added only when it differs. "png" adds "*.png" and
            // "*.PNG", while "PNG" adds "*.PNG" once.
            if (upper != text) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// Copies a GLib-allocated string into a path and frees it with g_free, so callers pass the result
// of g_file_get_path or g_file_get_uri straight in.
std::filesystem::path take_path(char* filename) {
    std::filesystem::path path(filename);
    g_free(filename);
    return path;
}

Json path_json(std::filesystem::path const& path) { return tavrelin_core::path_text(path); }

// A chosen file as the dialogs service hands it on: its local path, or its URL when it has none.
std::filesystem::path location_of(GFile* file) {
    if (char* path = g_file_get_path(file)) return take_path(path);
    return take_path(g_file_get_uri(file));
}

}  // namespace

// One dialog on screen: `finish` reads its answer (a GTK response, or none when the application
// ends first) and calls the caller's `done`.
struct GtkDialogs::Shown {
    // Held in the Shown record, so the dialog stays alive until finish destroys it.
    GObjectRef<GObject> dialog;  // a GtkFileChooserNative or a GtkMessageDialog widget
    // Chooses between the gtk_native_dialog_* and gtk_widget_* calls, both for showing in track
    // and for destroying in finish.
    bool native = false;
    // The id of the "response" connection. finish disconnects it before answering, which also
    // frees the Link that track attached to it.
    gulong handler = 0;
    // Receives nullopt only from close_all.
    std::function<void(std::optional<gint> response)> finish;
};

GtkDialogs::GtkDialogs(GtkApp& app) : m_app(app) {}

// Answers every dialog still on screen with kDialogUnavailable, so no done callback is left
// waiting.
GtkDialogs::~GtkDialogs() { close_all(); }

bool GtkDialogs::on_main_thread() const { return m_app.is_main_thread(); }

// Null when no window carries kMainLabel. Dialogs shown through the service then have no parent.
GtkWindow* GtkDialogs::main_window() const {
    auto* main = static_cast<GtkShellWindow*>(m_app.window(kMainLabel));
    return main ? main->gtk_window() : nullptr;
}

// Posted so that any thread may call it. A standalone request gets no parent.
void GtkDialogs::open(OpenDialogOptions options, Done<PickedPaths> done) {
    m_app.post([this, options = std::move(options), done = std::move(done)]() mutable {
        show_open(options.standalone ? nullptr : main_window(), options, std::move(done));
    });
}

void GtkDialogs::save(SaveDialogOptions options, Done<SavePath> done) {
    m_app.post([this, options = std::move(options), done = std::move(done)]() mutable {
        show_save(options.standalone ? nullptr : main_window(), options, std::move(done));
    });
}

// Unlike open and save, a message is always parented to the main window when there is one.
void GtkDialogs::message(MessageDialogOptions options, Done<bool> done) {
    m_app.post([this, options = std::move(options), done = std::move(done)]() mutable {
        show_message(main_window(), options, std::move(done));
    });
}

// Stores the record before connecting, so a response finds it in m_shown. The raw pointer stays
// valid because the unique_ptr owns the record, even as the vector grows.
void GtkDialogs::track(GObjectRef<GObject> dialog, bool native, std::function<void(std::optional<gint>)> finish) {
    auto shown = std::make_unique<Shown>();
    shown->dialog = std::move(dialog);
    shown->native = native;
    shown->finish = std::move(finish);
    Shown* raw = shown.get();
    m_shown.push_back(std::move(shown));
    struct Link {
        GtkDialogs* owner;
        Shown* shown;
    };
    GObject* object = raw->dialog.get();
    // The Link is heap-allocated, and the destroy notify deletes it once the handler is
    // disconnected in finish.
    raw->handler = g_signal_connect_data(
        object, "response", G_CALLBACK(+[](GObject*, gint response, gpointer data) {
            auto* link = static_cast<Link*>(data);
            link->owner->finish(link->shown, response);
        }),
        new Link{this, raw}, [](gpointer data, GClosure*) { delete static_cast<Link*>(data); }, GConnectFlags{});
    // Native dialogs are made modal here. The message dialog is already modal from
    // GTK_DIALOG_MODAL.
    if (native) {
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(object), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(object));
    } else {
        gtk_widget_show(GTK_WIDGET(object));
    }
}

void GtkDialogs::finish(Shown* which, std::optional<gint> response) {
    // A record that is no longer tracked is ignored, so a dialog is answered at most once.
    auto found = std::find_if(m_shown.begin(), m_shown.end(), [which](auto const& shown) { return shown.get() == which; });
    if (found == m_shown.end()) return;
    std::unique_ptr<Shown> shown = std::move(*found);
    // The record is removed before the callback runs, so a callback that shows another dialog does
    // not disturb m_shown.
    m_shown.erase(found);
    // Answered while the dialog still holds its choice; then it goes (the response emission, when
    // there is one, keeps its own reference until it returns).
    g_signal_handler_disconnect(shown->dialog.get(), shown->handler);
    shown->finish(response);
    // Destroyed only after the callback, because the callbacks still read the chooser's choice.
    if (shown->native) gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(shown->dialog.get()));
    else gtk_widget_destroy(GTK_WIDGET(shown->dialog.get()));
}

void GtkDialogs::close_all() {
    // Later show_* calls fail at once, so the loop cannot be refilled. Each finish call erases the
    // front record, which means the loop runs exactly once per open dialog.
    m_closed = true;
    while (!m_shown.empty()) finish(m_shown.front().get(), std::nullopt);
}

std::size_t GtkDialogs::shown_count() const { return m_shown.size(); }

void GtkDialogs::show_open(GtkWindow* parent, OpenDialogOptions const& options, Done<PickedPaths> done) {
    if (m_closed) return done(tavrelin_core::fail(std::string(kDialogUnavailable)));
    // An empty title falls back to "Choose a Folder" when picking folders and to "Open" otherwise.
    std::string title = options.title.empty() ? options.folders ? "Choose a Folder" : "Open" : options.title;
    auto action = options.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    // Null labels leave GTK's default accept and cancel button texts.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    if (!options.start.empty()) {
        // An existing folder becomes the folder shown. Any other start path is preselected as a
        // file.
        if (g_file_test(options.start.c_str(), G_FILE_TEST_IS_DIR))
            gtk_file_chooser_set_current_folder(chooser, options.start.c_str());
        else
            gtk_file_chooser_set_filename(chooser, options.start.c_str());
    }
    add_filters(chooser, options.filters);
    // Takes over the reference returned by gtk_file_chooser_native_new, so tracking owns the
    // dialog.
    auto owned = GObjectRef<GObject>::adopt(G_OBJECT(dialog));
    // The raw chooser pointer is safe to use in the callback because finish destroys the dialog
    // only after the callback returns.
    track(std::move(owned), true, [chooser, done = std::move(done)](std::optional<gint> response) {
        if (!response) return done(tavrelin_core::fail(std::string(kDialogUnavailable)));
        // Cancel, or closing the chooser, answers with an empty PickedPaths.
        if (*response != GTK_RESPONSE_ACCEPT) return done(PickedPaths{});
        std::vector<std::filesystem::path> paths;
        // The list owns a reference to each GFile, and these are released by g_slist_free_full.
        GSList* files = gtk_file_chooser_get_files(chooser);
        for (GSList* at = files; at; at = at->next) paths.push_back(location_of(G_FILE(at->data)));
        g_slist_free_full(files, g_object_unref);
        // An accepted dialog with nothing chosen counts as a cancel.
        done(paths.empty() ? PickedPaths{} : PickedPaths{std::move(paths)});
    });
}

void GtkDialogs::show_save(GtkWindow* parent, SaveDialogOptions const& options, Done<SavePath> done) {
    if (m_closed) return done(tavrelin_core::fail(std::string(kDialogUnavailable)));
    std::string title = options.title.empty() ? "Save" : options.title;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // GTK asks before a chosen existing file is replaced.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!options.folder.empty()) gtk_file_chooser_set_current_folder(chooser, options.folder.c_str());
    if (!options.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, options.suggested_name.c_str());
    add_filters(chooser, options.filters);
    auto owned = GObjectRef<GObject>::adopt(G_OBJECT(dialog));
    track(std::move(owned), true, [chooser, done = std::move(done)](std::optional<gint> response) {
        if (!response) return done(tavrelin_core::fail(std::string(kDialogUnavailable)));
        // The chosen file is read only on accept. Any other response, or no file, answers with an
        // empty SavePath.
        GFile* file = *response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_file(chooser) : nullptr;
        if (!file) return done(SavePath{});
        auto location = location_of(file);
        g_object_unref(file);
        done(SavePath{std::move(location)});
    });
}

void GtkDialogs::show_message(GtkWindow* parent, MessageDialogOptions const& options, Done<bool> done) {
    if (m_closed) return done(tavrelin_core::fail(std::string(kDialogUnavailable)));
    // Any kind other than Warning or Error shows as an information message.
    auto type = options.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                : options.kind == MessageKind::Error  ? GTK_MESSAGE_ERROR
                                                     : GTK_MESSAGE_INFO;
    // The "%s" format keeps percent signs in the message from being read as format directives.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL,
                                               type, GTK_BUTTONS_OK, "%s", options.message.c_str());
    if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    // GTK owns the dialog until it is destroyed; the tracker holds a reference of its own besides.
    track(GObjectRef<GObject>::ref(G_OBJECT(dialog)), false, [done = std::move(done)](std::optional<gint> response) {
        if (!response) return done(tavrelin_core::fail(std::string(kDialogUnavailable)));
        // There is only an OK button, so any other response, such as closing the window, answers
        // false.
        done(*response == GTK_RESPONSE_OK);
    });
}

// ---- the plugin:dialog commands ----

void dialog_command(GtkDialogs& dialogs, GtkWindow* parent, std::string_view command, Json const& options,
                    ReplyHandle reply) {
    // The reply handle is shared, so each answer lambda below can capture it by copy and all of
    // them answer through the one handle.
    auto pending = std::make_shared<ReplyHandle>(std::move(reply));
    if (command == "dialog|open") {
        // "defaultPath" is the start path and "directory" selects folders.
        OpenDialogOptions open{option_text(options, "title"), option_text(options, "defaultPath"),
                               option_filters(options), option_flag(options, "directory"),
                               option_flag(options, "multiple")};
        bool multiple = open.multiple;
        return dialogs.show_open(parent, open, [pending, multiple](Result<PickedPaths> answer) {
            if (!answer) return pending->answer(Reply::error(answer.error()));
            // The page's own panels hand on local files only: a remote choice counts as a cancel.
            if (*answer) std::erase_if(**answer, [](auto const& path) { return !path.is_absolute(); });
            // A failure-free answer with nothing left, or a cancel, replies null.
            if (!*answer || (**answer).empty()) return pending->answer(Reply::ok(nullptr));
            // With multiple off, the reply is the first path as a string, for example "/a". With
            // multiple on, it is an array, for example ["/a","/b"].
            if (!multiple) return pending->answer(Reply::ok(path_json((**answer).front())));
            Json paths = Json::array();
            for (auto const& path : **answer) paths.push_back(path_json(path));
            pending->answer(Reply::ok(std::move(paths)));
        });
    }
    if (command == "dialog|save") {
        SaveDialogOptions save{option_text(options, "title"), {}, {}, option_filters(options)};
        // For "/home/u/notes.txt", which is not a folder, the dialog opens in "/home/u" with the
        // name "notes.txt". A bare "notes.txt" has an empty parent, so no folder is set.
        if (auto default_path = option_text(options, "defaultPath"); !default_path.empty()) {
            std::filesystem::path path(default_path);
            if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
                save.folder = path;
            } else {
                save.folder = path.parent_path();
                save.suggested_name = path.filename().string();
            }
        }
        return dialogs.show_save(parent, save, [pending](Result<SavePath> answer) {
            if (!answer) return pending->answer(Reply::error(answer.error()));
            // A remote choice, or a cancel, replies null.
            if (*answer && !(*answer)->is_absolute()) return pending->answer(Reply::ok(nullptr));
            pending->answer(Reply::ok(*answer ? path_json(**answer) : Json(nullptr)));
        });
    }
    // Any command other than dialog|open and dialog|save is handled as dialog|message, which
    // requires a string "message".
    auto message = options.find("message");
    if (message == options.end() || !message->is_string())
        return pending->answer(Reply::error(std::string("invalid args for plugin:dialog|message: expected {message}")));
    // A missing or unknown "kind" shows as information.
    auto kind = option_text(options, "kind");
    MessageDialogOptions shown{option_text(options, "title"), message->get<std::string>(),
                               kind == "warning" ? MessageKind::Warning
                               : kind == "error" ? MessageKind::Error
                                                 : MessageKind::Info};
    dialogs.show_message(parent, shown, [pending](Result<bool> answer) {
        // Replies true only when OK was pressed, and replies with the error when the dialogs were
        // closed.
        pending->answer(answer ? Reply::ok(*answer) : Reply::error(answer.error()));
    });
}

}  // namespace shell::gtk
