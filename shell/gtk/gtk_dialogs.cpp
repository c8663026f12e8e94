#include <filesystem>

#include "core/text.h"
#include "shell/gtk/gtk_internal.h"

namespace shell::gtk {

namespace {

std::string option_text(Json const& options, char const* key) {
    auto found = options.find(key);
    return found != options.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool option_flag(Json const& options, char const* key) {
    auto found = options.find(key);
    return found != options.end() && found->is_boolean() && found->get<bool>();
}

std::string path_text(char const* filename) { return tavrelin_core::path_text(std::filesystem::path(filename)); }

void add_filters(GtkFileChooser* chooser, Json const& options) {
    auto filters = options.find("filters");
    if (filters == options.end() || !filters->is_array()) return;
    for (auto const& entry : *filters) {
        if (!entry.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, option_text(entry, "name").c_str());
        if (auto extensions = entry.find("extensions"); extensions != entry.end() && extensions->is_array()) {
            for (auto const& extension : *extensions) {
                if (!extension.is_string()) continue;
                auto text = extension.get<std::string>();
                gtk_file_filter_add_pattern(filter, ("*." + text).c_str());
                // GTK 3 patterns are case-sensitive; the upper-case form covers the usual variants.
                std::string upper = text;
                for (auto& c : upper) c = g_ascii_toupper(c);
                if (upper != text) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
            }
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

struct FileDialog {
    ReplyHandle reply;
    bool multiple = false;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<FileDialog> state(static_cast<FileDialog*>(data));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    Json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (state->multiple) {
            answer = Json::array();
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            for (GSList* at = files; at; at = at->next) answer.push_back(path_text(static_cast<char*>(at->data)));
            g_slist_free_full(files, g_free);
        } else if (char* file = gtk_file_chooser_get_filename(chooser)) {
            answer = path_text(file);
            g_free(file);
        }
    }
    state->reply.answer(Reply::ok(std::move(answer)));
    g_object_unref(dialog);  // the emission holds its own reference until the handler returns
}

}  // namespace

void open_file_dialog(GtkWindow* parent, Json const& options, bool save, ReplyHandle reply) {
    bool directory = !save && option_flag(options, "directory");
    bool multiple = !save && option_flag(options, "multiple");
    std::string title = option_text(options, "title");
    if (title.empty()) title = save ? "Save" : directory ? "Choose a Folder" : "Open";
    auto action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);

    if (auto default_path = option_text(options, "defaultPath"); !default_path.empty()) {
        if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
        } else if (save) {
            std::filesystem::path path(default_path);
            if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
        } else {
            gtk_file_chooser_set_filename(chooser, default_path.c_str());
        }
    }
    add_filters(chooser, options);

    auto* state = new FileDialog{std::move(reply), multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), state);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void open_message_dialog(GtkWindow* parent, Json const& options, ReplyHandle reply) {
    auto message = options.find("message");
    if (message == options.end() || !message->is_string()) {
        reply.answer(Reply::error(std::string("invalid args for plugin:dialog|message: expected {message}")));
        return;
    }
    auto kind = option_text(options, "kind");
    auto type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               type, GTK_BUTTONS_OK, "%s", message->get<std::string>().c_str());
    if (auto title = option_text(options, "title"); !title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
            std::unique_ptr<ReplyHandle> pending(static_cast<ReplyHandle*>(data));
            pending->answer(Reply::ok(response == GTK_RESPONSE_OK));
            gtk_widget_destroy(GTK_WIDGET(self));
        }),
        new ReplyHandle(std::move(reply)), nullptr, GConnectFlags{});
    gtk_widget_show(dialog);
}

}  // namespace shell::gtk
