/*
 * Plays the desktop's side of the session bus for tests: the tray's watcher, the notification
 * server and the user who clicks. The peer has a connection and a main loop of its own on a
 * separate thread; method() and property() answer the program's calls there. What arrives is kept
 * in item_ and shown_ under the lock m_, and tests read copies of both. Clicks and menu requests
 * go the other way through on_peer. An object has to be served before the program looks for it,
 * and menu() has to run before menu_click(), which uses the address it found.
 */
#include "support/bus_peer.h"

#include <cstdlib>

#include "eventually.h"

namespace lorvane::testing {

using namespace std::chrono_literals;

namespace {

// GDBus checks incoming calls against this description, so a method that isn't listed, or one with
// other argument types, is turned away before it reaches method().
const char* const kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

// The in arguments of Notify have to stay in step with the format string that method() unpacks
// them with, and its out argument with the id returned there.
const char* const kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>)";

}  // namespace

BusPeer::BusPeer() {
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  // The constructor waits for the connection attempt, so conn_ is settled before another thread
  // can use it. The wait also keeps `ready` alive for the thread, which holds it by reference.
  std::promise<void> ready;
  thread_ = std::thread([this, &ready] {
    // GDBus delivers to the context that is the thread's default when a connection is made or an
    // object registered, so this has to come first.
    g_main_context_push_thread_default(ctx_);
    GError* e = nullptr;
    // A connection of its own, not the process's shared one, gives the peer a separate bus name,
    // so it looks like another program even when the tested code runs in this process.
    conn_ = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    ready.set_value();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
  ready.get_future().wait();
}

BusPeer::~BusPeer() {
  // The loop is told to stop before the join, which would otherwise never return. The objects are
  // let go only after the thread that uses them has ended.
  g_main_loop_quit(loop_);
  thread_.join();
  if (conn_) g_object_unref(conn_);
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

// Turns the default main context from the calling thread without blocking, so that work queued
// there gets done while the test waits for it. The peer's own context runs on its thread and isn't
// affected.
bool BusPeer::until(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  for (auto end = lv_testing::Deadline(limit).at(); std::chrono::steady_clock::now() < end;) {
    if (check()) return true;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(2ms);
  }
  // One more look after the limit catches a change that came during the last sleep, and gives a
  // limit of zero its one check.
  return check();
}

void BusPeer::serve_watcher(bool with_host) {
  // Set before the object is exported, so the first question about a registered host already gets
  // the right answer.
  host_ = with_host;
  on_peer([this] {
    export_object(kWatcherXml, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher");
    return 0;
  });
}

void BusPeer::serve_notifications() {
  on_peer([this] {
    export_object(kNotificationsXml, "/org/freedesktop/Notifications",
                  "org.freedesktop.Notifications");
    return 0;
  });
}

// Hands out a copy made under the lock, empty until an item has registered.
std::optional<std::pair<std::string, std::string>> BusPeer::item() {
  std::lock_guard<std::mutex> l(m_);
  return item_;
}

std::vector<BusPeer::Shown> BusPeer::shown() {
  std::lock_guard<std::mutex> l(m_);
  return shown_;
}

// Addresses the signal to the sender of the notification, or with to_every_listener to the whole
// bus. An id that was never given out has no sender and therefore goes to everyone too.
void BusPeer::click(uint32_t id, bool to_every_listener) {
  on_peer([this, id, to_every_listener] {
    std::string to = to_every_listener ? std::string() : shown_sender(id);
    g_dbus_connection_emit_signal(conn_, to.empty() ? nullptr : to.c_str(),
                                  "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, "default"), nullptr);
    return 0;
  });
}

// Asks the item for the path of its menu first and then the menu for its layout. Without an item,
// or when either call fails, the list is empty.
std::vector<BusPeer::Entry> BusPeer::menu() {
  return on_peer([this] {
    std::vector<Entry> out;
    auto it = item();
    if (!it) return out;
    GVariant* menu = call(it->first, it->second, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (!menu) return out;
    GVariant* v;
    g_variant_get(menu, "(v)", &v);
    std::string path = g_variant_get_string(v, nullptr);
    g_variant_unref(v), g_variant_unref(menu);
    // Kept for menu_click(), which sends its event to this name and path.
    menu_ = {it->first, path};
    // Parent 0 is the root, depth -1 asks for all levels, and the empty list of names asks for all
    // properties.
    GVariant* layout = call(it->first, path, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!layout) return out;
    // The reply is a revision number followed by the root; the root in turn holds its id, its
    // properties and its children, each child boxed in a variant.
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      // A menu may leave out properties that have their default value, so the entry starts out
      // with those: standard, enabled and, with -1, without a toggle.
      Entry e{0, "", "standard", true, -1};
      GVariant* props;
      g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
      // The strings point into props, so they are copied into the entry before props is released
      // below.
      const char* s;
      if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
      if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
      gboolean b;
      if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
      // Comes after the type is read, so that an invisible entry is dropped whatever its type.
      if (g_variant_lookup(props, "visible", "b", &b) && !b) e.type = "hidden";
      gint32 t;
      if (g_variant_lookup(props, "toggle-state", "i", &t)) e.toggle = t;
      g_variant_unref(props), g_variant_unref(child), g_variant_unref(boxed);
      if (e.type != "hidden") out.push_back(e);
    }
    g_variant_unref(children), g_variant_unref(root), g_variant_unref(layout);
    return out;
  });
}

// Needs a menu() call before it, for the address as well as for the ids.
void BusPeer::menu_click(int id) {
  on_peer([this, id] {
    GVariant* r = call(menu_.first, menu_.second, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
    return 0;
  });
}

// Call it only once item() has a value. The two zeros are the pointer's position.
void BusPeer::secondary_activate() {
  on_peer([this] {
    auto it = item();
    GVariant* r = call(it->first, it->second, "org.kde.StatusNotifierItem", "SecondaryActivate",
                       g_variant_new("(ii)", 0, 0));
    if (r) g_variant_unref(r);
    return 0;
  });
}

// Blocks for up to five seconds and returns null on failure, with the reason dropped. A result
// belongs to the caller, who has to unref it.
GVariant* BusPeer::call(const std::string& name, const std::string& path, const char* iface,
                        const char* method, GVariant* args) {
  return g_dbus_connection_call_sync(conn_, name.c_str(), path.c_str(), iface, method, args,
                                     nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

// Ids count from 1, so notification 1 is shown_[0]; 0 and ids past the end give an empty name.
std::string BusPeer::shown_sender(uint32_t id) {
  std::lock_guard<std::mutex> l(m_);
  return id >= 1 && id <= shown_.size() ? shown_[id - 1].sender : "";
}

void BusPeer::export_object(const char* xml, const char* path, const char* name) {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
          GVariant* params, GDBusMethodInvocation* inv,
          gpointer p) { static_cast<BusPeer*>(p)->method(sender, method, params, inv); },
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
          gpointer p) -> GVariant* { return static_cast<BusPeer*>(p)->property(prop); },
      nullptr,
      {}};
  // The object is registered before the name is requested, so a program that sees the name appear
  // already gets answers. `this` is passed as a bare pointer, so the peer has to outlive the
  // calls.
  g_dbus_connection_register_object(conn_, path, info->interfaces[0], &vtable, this, nullptr,
                                    nullptr);
  g_dbus_node_info_unref(info);
  GVariant* r = g_dbus_connection_call_sync(
      conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r) g_variant_unref(r);
}

GVariant* BusPeer::property(const std::string& prop) {
  std::lock_guard<std::mutex> l(m_);
  if (prop == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(host_);
  if (prop == "ProtocolVersion") return g_variant_new_int32(0);
  // The one other property described above is the list of registered items, which is answered as
  // empty whatever item_ holds.
  const char* none[] = {nullptr};
  return g_variant_new_strv(none, -1);
}

void BusPeer::method(const std::string& sender, const std::string& m, GVariant* params,
                     GDBusMethodInvocation* inv) {
  std::lock_guard<std::mutex> l(m_);
  if (m == "RegisterStatusNotifierItem") {
    const char* s;
    g_variant_get(params, "(&s)", &s);
    std::string arg = s;
    // An item may register with an object path or with a bus name. "/a/b" is taken as a path on
    // the sender's connection, while "org.x" is taken as the name, with the usual path
    // /StatusNotifierItem.
    item_ = arg.starts_with("/") ? std::make_pair(sender, arg)
                                 : std::make_pair(arg, std::string("/StatusNotifierItem"));
    return g_dbus_method_invocation_return_value(inv, nullptr);
  }
  if (m == "GetServerInformation")
    return g_dbus_method_invocation_return_value(
        inv, g_variant_new("(ssss)", "test", "test", "1", "1.2"));
  if (m == "GetCapabilities") {
    // With body-markup announced the body is read as markup, so plain text such as & has to arrive
    // escaped.
    const char* caps[] = {"actions", "body", "body-markup", nullptr};
    return g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
  }
  if (m == "Notify") {
    Shown n;
    n.sender = sender;
    const char *app, *icon, *summary, *body;
    guint32 replaces;
    gint32 timeout;
    GVariant *actions, *hints;
    // The & strings are borrowed from params, while the @ values are new references that are
    // released below.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &timeout);
    n.summary = summary, n.body = body;
    // The list alternates between an action's key and its label, and both are kept in that order.
    for (gsize i = 0; i < g_variant_n_children(actions); ++i) {
      GVariant* a = g_variant_get_child_value(actions, i);
      n.actions.push_back(g_variant_get_string(a, nullptr));
      g_variant_unref(a);
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, hints);
    const char* k;
    GVariant* v;
    while (g_variant_iter_next(&iter, "{&sv}", &k, &v)) {
      // Hints are kept in GVariant's text form without type marks, so a string keeps its quotes: x
      // is stored as 'x'.
      gchar* printed = g_variant_print(v, FALSE);
      n.hints[k] = printed;
      g_free(printed), g_variant_unref(v);
    }
    g_variant_unref(actions), g_variant_unref(hints);
    shown_.push_back(n);
    // The id is the new length of the list, 1 for the first notification, which is what
    // shown_sender() counts on. `replaces` isn't looked at, so a replacement is stored as a
    // further entry.
    return g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", guint32(shown_.size())));
  }
  // The remaining methods, CloseNotification and RegisterStatusNotifierHost, return nothing, so an
  // empty reply is enough for them.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

}  // namespace lorvane::testing
