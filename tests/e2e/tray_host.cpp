// e2e-tray-host: a stand-in for the desktop's tray on the session bus, so an end-to-end test can
// see what a tray would show. It is the StatusNotifierWatcher that tray icons register with and a
// host of them: an item is on screen from its registration until its status is "Passive" or its
// owner leaves the bus. One line on standard output for each thing it learns:
//     ready                      the watcher's name is owned
//     registered SENDER          an item registered (its status follows)
//     status SENDER STATUS       the item's status, read at registration and from each NewStatus
//     gone SENDER                the item's owner left the bus
// It runs until it is ended.
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr char kWatcherXml[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";

std::vector<std::string> g_items;  // "SENDER/PATH" of each registered item

void say(std::string const& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

struct Item {
    std::string sender;
    std::string path;
};

void on_status(GObject* source, GAsyncResult* result, gpointer data) {
    auto* item = static_cast<Item*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        say("status " + item->sender + " unreadable");
        g_clear_error(&error);
        return;
    }
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    if (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING))
        say("status " + item->sender + " " + g_variant_get_string(boxed, nullptr));
    if (boxed) g_variant_unref(boxed);
    g_variant_unref(reply);
}

void on_new_status(GDBusConnection*, char const* sender, char const*, char const*, char const*, GVariant* parameters,
                   gpointer) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) return;
    char const* status = nullptr;
    g_variant_get(parameters, "(&s)", &status);
    say(std::string("status ") + sender + " " + status);
}

void on_vanished(GDBusConnection*, char const* name, gpointer) { say(std::string("gone ") + name); }

void on_method(GDBusConnection* connection, char const* sender, char const*, char const*, char const* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "RegisterStatusNotifierHost") == 0) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    char const* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // The item names its object path (or its bus name, with the protocol's default path).
    auto* item = new Item{sender, service[0] == '/' ? service : "/StatusNotifierItem"};
    if (service[0] != '/') item->sender = service;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    g_items.push_back(item->sender + item->path);
    say("registered " + item->sender);
    g_dbus_connection_signal_subscribe(connection, item->sender.c_str(), kItemInterface, "NewStatus", item->path.c_str(),
                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_new_status, nullptr, nullptr);
    g_bus_watch_name_on_connection(connection, item->sender.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                   on_vanished, nullptr, nullptr);
    g_dbus_connection_call(connection, item->sender.c_str(), item->path.c_str(), "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", kItemInterface, "Status"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_status, item);
}

GVariant* on_property(GDBusConnection*, char const*, char const*, char const*, char const* property, GError**,
                      gpointer) {
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (auto const& item : g_items) g_variant_builder_add(&items, "s", item.c_str());
    return g_variant_builder_end(&items);
}

GDBusInterfaceVTable const kVtable{on_method, on_property, nullptr, {}};

void on_bus(GDBusConnection* connection, char const*, gpointer data) {
    auto* info = static_cast<GDBusNodeInfo*>(data);
    GError* error = nullptr;
    if (g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0], &kVtable, nullptr,
                                          nullptr, &error) == 0) {
        std::fprintf(stderr, "e2e-tray-host: %s\n", error->message);
        std::exit(1);
    }
}

void on_name(GDBusConnection*, char const*, gpointer) { say("ready"); }

void on_name_lost(GDBusConnection*, char const* name, gpointer) {
    std::fprintf(stderr, "e2e-tray-host: cannot own %s\n", name);
    std::exit(1);
}

}  // namespace

int main() {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                   on_name_lost, info, nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
