// A shell window's own operations: show, hide, focus, title, icon, drag, scripts, the menu bar, and
// the page's event listeners. Building it and its web view is the window host's (gtk_window_host.cpp).
#include "shell/gtk/gtk_internal.h"

namespace shell::gtk {

GtkShellWindow::GtkShellWindow(GtkApp& app, std::string label)
    : m_app(app), m_label(std::move(label)), m_message_turns(app.executor()) {}

GtkShellWindow::~GtkShellWindow() {
    // An outside window's view is dropped from the host's download choices first, so a later
    // download is never matched to this view once it is gone.
    if (m_outside && m_view) m_app.outside_views().forget_downloads(m_view.get());
    // Handlers whose data is this window are disconnected before the window widget is destroyed,
    // so no signal raised during destruction reaches a half-destroyed object.
    if (m_content) g_signal_handlers_disconnect_by_data(m_content.get(), this);
    if (m_view) g_signal_handlers_disconnect_by_data(m_view.get(), this);
    if (m_window) {
        g_signal_handlers_disconnect_by_data(m_window.get(), this);
        gtk_widget_destroy(m_window.get());
    }
}

Result<void> GtkShellWindow::show() {
    gtk_widget_show(m_window.get());
    return {};
}

Result<void> GtkShellWindow::hide() {
    gtk_widget_hide(m_window.get());
    return {};
}

Result<void> GtkShellWindow::unminimize() {
    gtk_window_deiconify(gtk_window());
    return {};
}

Result<void> GtkShellWindow::set_focus() {
    gtk_window_present(gtk_window());
    return {};
}

Result<void> GtkShellWindow::set_title(std::string_view title) {
    gtk_window_set_title(gtk_window(), std::string(title).c_str());
    return {};
}

Result<void> GtkShellWindow::set_icon(Image const& icon) {
    auto pixbuf = pixbuf_from(icon);
    if (!pixbuf) return tavrelin_core::fail("the icon is not a valid RGBA image");
    gtk_window_set_icon(gtk_window(), pixbuf.get());
    return {};
}

// Needs a button press recorded by on_button_press and not yet cleared by a release; the drag
// starts from that press's button, root coordinates and time.
Result<void> GtkShellWindow::start_drag() {
    if (!m_last_press) return tavrelin_core::fail("no mouse button is held down on the window");
    auto const& press = m_last_press->button;
    gtk_window_begin_move_drag(gtk_window(), static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                               static_cast<gint>(press.y_root), press.time);
    return {};
}

void GtkShellWindow::eval_script(std::string_view script) {
    webkit_web_view_evaluate_javascript(m_view.get(), script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

bool GtkShellWindow::visible() const { return gtk_widget_get_visible(m_window.get()); }

// Guarded by m_destroyed, so a second call, from the delete handler or from a caller, does
// nothing.
void GtkShellWindow::destroy() {
    if (m_destroyed) return;
    m_destroyed = true;
    gtk_widget_hide(m_window.get());
    m_app.windows().retire(m_label);  // the widgets go on the next turn; a caller may still hold this
}

// Any earlier bar is destroyed first; a null menu leaves the window with none.
void GtkShellWindow::set_menu_bar(Menu const* menu) {
    if (m_menu_bar) {
        gtk_widget_destroy(m_menu_bar);
        m_menu_bar = nullptr;
    }
    if (!menu) return;
    m_menu_bar = gtk_menu_bar_new();
    GtkApp& app = m_app;
    fill_menu(GTK_MENU_SHELL(m_menu_bar), *menu, [&app](std::string const& id) { app.raise_app_menu_event(id); }, app);
    gtk_box_pack_start(GTK_BOX(m_box), m_menu_bar, FALSE, FALSE, 0);
    // Packed at the end of the box, then moved to index 0 so the bar sits above the content area.
    gtk_box_reorder_child(GTK_BOX(m_box), m_menu_bar, 0);
    gtk_widget_show_all(m_menu_bar);
}

// Removing the id first keeps each id on at most one event, so listening again with the same id
// moves it.
void GtkShellWindow::add_listener(std::string event, std::int64_t id) {
    remove_listener(id);
    m_listeners.emplace_back(std::move(event), id);
}

void GtkShellWindow::remove_listener(std::int64_t id) {
    std::erase_if(m_listeners, [id](auto const& listener) { return listener.second == id; });
}

void GtkShellWindow::deliver_event(std::string const& event, std::string const& payload_json) {
    bool listened = false;
    // The page is called once however many listeners match, and never for an event it has no
    // listener for.
    for (auto const& listener : m_listeners) listened = listened || listener.first == event;
    if (listened) call_page_event(m_view.get(), event, payload_json);
}

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto& self = *static_cast<GtkShellWindow*>(data);
    // When m_on_close returns true, the close is refused and the window stays as it is.
    if (self.m_on_close && self.m_on_close()) return TRUE;
    self.destroy();
    return TRUE;  // destroyed through the window host, not by GTK under our feet
}

gboolean GtkShellWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto& self = *static_cast<GtkShellWindow*>(data);
    // Double and triple presses are skipped, so the first press stays the recorded one; FALSE lets
    // every press go on to the page.
    if (event->type != GDK_BUTTON_PRESS) return FALSE;
    // Copied because the event exists only for this signal.
    self.m_last_press.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
    return FALSE;
}

gboolean GtkShellWindow::on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
    // A drag asked for after the button came up would grab the pointer with nothing held.
    static_cast<GtkShellWindow*>(data)->m_last_press.reset();
    return FALSE;
}

}  // namespace shell::gtk
