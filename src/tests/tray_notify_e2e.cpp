// The real tray (AppIndicator) and notifications (libnotify) of the shell on
// a private session bus, read back through a status-notifier watcher, a menu
// reader and a notification server of the test's own.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <future>
#include <thread>

#include "platform/notifier.h"
#include "platform/tray_indicator.h"
#include "support/shell_fixture.h"

namespace lorvane::testing {
namespace {

using shell::Json;
using namespace std::chrono_literals;

const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

const char* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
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

// The test's side of the bus: its own connection and main loop on a thread.
class BusPeer {
 public:
  struct Shown {
    std::string sender, summary, body;
    std::vector<std::string> actions;
    std::map<std::string, std::string> hints;  // printed values
  };

  BusPeer() {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::promise<void> ready;
    thread_ = std::thread([this, &ready] {
      g_main_context_push_thread_default(ctx_);
      GError* e = nullptr;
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
  ~BusPeer() {
    g_main_loop_quit(loop_);
    thread_.join();
    if (conn_) g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  // Runs `fn` on the peer's thread and waits, while the calling (main)
  // thread keeps serving its own main loop: the shell's objects live there.
  template <class F>
  auto on_peer(F fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto f = task.get_future();
    auto* t = new std::packaged_task<decltype(fn())()>(std::move(task));
    g_main_context_invoke_full(ctx_, G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
      (*static_cast<decltype(t)>(p))();
      return G_SOURCE_REMOVE;
    }, t, [](gpointer p) { delete static_cast<decltype(t)>(p); });
    while (f.wait_for(5ms) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
    return f.get();
  }
  // Serves the main loop until `check` holds or `limit` passed.
  bool until(const std::function<bool()>& check, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (check()) return true;
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(2ms);
    }
    return check();
  }

  void serve_watcher(bool with_host) {
    host_ = with_host;
    on_peer([this] {
      export_object(kWatcherXml, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher");
      return 0;
    });
  }
  void serve_notifications() {
    on_peer([this] {
      export_object(kNotificationsXml, "/org/freedesktop/Notifications", "org.freedesktop.Notifications");
      return 0;
    });
  }

  // The registered item: its bus name and object path.
  std::optional<std::pair<std::string, std::string>> item() {
    std::lock_guard<std::mutex> l(m_);
    return item_;
  }
  std::vector<Shown> shown() {
    std::lock_guard<std::mutex> l(m_);
    return shown_;
  }
  void click(uint32_t id) {
    on_peer([this, id] {
      g_dbus_connection_emit_signal(conn_, shown_sender(id).c_str(), "/org/freedesktop/Notifications",
                                    "org.freedesktop.Notifications", "ActionInvoked",
                                    g_variant_new("(us)", id, "default"), nullptr);
      return 0;
    });
  }

  // The menu as (label, enabled, type, toggle state) per entry, in order.
  struct Entry {
    int id;
    std::string label, type;
    bool enabled;
    int toggle;
  };
  std::vector<Entry> menu() {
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
      menu_ = {it->first, path};
      GVariant* layout = call(it->first, path, "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
      if (!layout) return out;
      GVariant* root = g_variant_get_child_value(layout, 1);
      GVariant* children = g_variant_get_child_value(root, 2);
      for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        Entry e{0, "", "standard", true, -1};
        GVariant* props;
        g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
        const char* s;
        if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
        if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
        gboolean b;
        if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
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
  void menu_click(int id) {
    on_peer([this, id] {
      GVariant* r = call(menu_.first, menu_.second, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
      if (r) g_variant_unref(r);
      return 0;
    });
  }
  void secondary_activate() {
    on_peer([this] {
      auto it = item();
      GVariant* r = call(it->first, it->second, "org.kde.StatusNotifierItem", "SecondaryActivate",
                         g_variant_new("(ii)", 0, 0));
      if (r) g_variant_unref(r);
      return 0;
    });
  }

 private:
  GVariant* call(const std::string& name, const std::string& path, const char* iface, const char* method,
                 GVariant* args) {
    return g_dbus_connection_call_sync(conn_, name.c_str(), path.c_str(), iface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
  std::string shown_sender(uint32_t id) {
    std::lock_guard<std::mutex> l(m_);
    return id >= 1 && id <= shown_.size() ? shown_[id - 1].sender : "";
  }
  void export_object(const char* xml, const char* path, const char* name) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* inv, gpointer p) {
          static_cast<BusPeer*>(p)->method(sender, method, params, inv);
        },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
            gpointer p) -> GVariant* { return static_cast<BusPeer*>(p)->property(prop); },
        nullptr, {}};
    g_dbus_connection_register_object(conn_, path, info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }
  GVariant* property(const std::string& prop) {
    std::lock_guard<std::mutex> l(m_);
    if (prop == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(host_);
    if (prop == "ProtocolVersion") return g_variant_new_int32(0);
    const char* none[] = {nullptr};
    return g_variant_new_strv(none, -1);
  }
  void method(const std::string& sender, const std::string& m, GVariant* params, GDBusMethodInvocation* inv) {
    std::lock_guard<std::mutex> l(m_);
    if (m == "RegisterStatusNotifierItem") {
      const char* s;
      g_variant_get(params, "(&s)", &s);
      std::string arg = s;
      item_ = arg.starts_with("/") ? std::make_pair(sender, arg) : std::make_pair(arg, std::string("/StatusNotifierItem"));
      return g_dbus_method_invocation_return_value(inv, nullptr);
    }
    if (m == "GetServerInformation")
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "test", "test", "1", "1.2"));
    if (m == "GetCapabilities") {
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
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
      n.summary = summary, n.body = body;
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
        gchar* printed = g_variant_print(v, FALSE);
        n.hints[k] = printed;
        g_free(printed), g_variant_unref(v);
      }
      g_variant_unref(actions), g_variant_unref(hints);
      shown_.push_back(n);
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", guint32(shown_.size())));
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  GMainContext* ctx_;
  GMainLoop* loop_;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  std::mutex m_;
  bool host_ = true;
  std::optional<std::pair<std::string, std::string>> item_;
  std::pair<std::string, std::string> menu_;
  std::vector<Shown> shown_;
};

// One display and one bus for the whole program: libnotify and GDBus keep
// the first session bus they meet.
struct Desktop {
  Xvfb xvfb;
  SessionBus bus;
  Desktop() { gtk_init(nullptr, nullptr); }
};
Desktop& desktop() {
  static Desktop d;
  return d;
}

class RealTray : public ShellTest {
 protected:
  RealTray() { desktop(); }
  void start_with_indicator() {
    sh = std::make_unique<shell::Shell>(core, ui, store, ctx);
    sh->set_tray_builder([this](bool dnd) {
      platform::TrayIcon icon;
      icon.png = *ctx.assets->lookup("/favicon.png");
      icon.icon_dir = base / "icons";
      return platform::build_indicator_tray(icon, dnd, [this](const std::string& id) { sh->on_tray_menu_event(id); });
    });
    sh->set_notifier(notifier_.get());
    shell::Environment env;
    env.profile = base.string();
    ASSERT_TRUE(sh->setup(env).ok());
    sh->wait_loaded();
  }
  std::unique_ptr<platform::Notifier> notifier_ = platform::make_libnotify_notifier("Lorvane");
};

// Ordered as these run: without a notification server first, since libnotify
// keeps what it learnt of the bus.
TEST_F(RealTray, NoTrayWithoutAHostAndNoNotificationsWithoutAServer) {
  BusPeer peer;
  peer.serve_watcher(/*with_host=*/false);
  ::testing::internal::CaptureStderr();
  start_with_indicator();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("no tray icon (no tray host): closing the window quits Lorvane"), std::string::npos) << err;
  EXPECT_EQ(*direct("keep_running"), (Json{{"on", true}, {"tray", false}}));
  auto r = direct("notify_show", {{"title", "t"}, {"body", "b"}, {"chat", nullptr}, {"account", nullptr}, {"silent", false}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text().starts_with("couldn't show a notification: ")) << r.error().text();
  EXPECT_EQ(*direct("notify_permission", {{"request", true}}), "unavailable");
}

TEST_F(RealTray, TheIndicatorsMenuReadsBackAndItsEntriesWork) {
  BusPeer peer;
  peer.serve_watcher(/*with_host=*/true);
  start_with_indicator();
  ASSERT_TRUE(peer.until([&] { return peer.item().has_value(); })) << "no item registered";
  EXPECT_TRUE(fs::exists(base / "icons" / "lorvane.png"));
  std::vector<BusPeer::Entry> menu;
  ASSERT_TRUE(peer.until([&] { return (menu = peer.menu()).size() == 6; })) << menu.size();
  std::vector<std::tuple<std::string, std::string, bool>> got;
  for (auto& e : menu) got.push_back({e.label, e.type, e.enabled});
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, bool>>{
                     {"Open Lorvane", "standard", true},
                     {"No unread messages", "standard", false},
                     {"", "separator", true},
                     {"Do not disturb", "standard", true},
                     {"", "separator", true},
                     {"Quit Lorvane", "standard", true}}));
  EXPECT_EQ(menu[3].toggle, 0);

  for (auto [n, text] : {std::pair{0, "No unread messages"}, {1, "1 unread message"}, {2, "2 unread messages"},
                         {1000, "1000 unread messages"}}) {
    ASSERT_TRUE(direct("tray_unread", {{"count", n}}).ok());
    EXPECT_TRUE(peer.until([&, text = std::string(text)] { return peer.menu()[1].label == text; })) << text;
  }
  for (Json bad : {Json(-1), Json(2.5), Json("x")}) EXPECT_FALSE(direct("tray_unread", {{"count", bad}}).ok());
  EXPECT_EQ(peer.menu()[1].label, "1000 unread messages");

  peer.menu_click(menu[0].id);
  EXPECT_TRUE(peer.until([&] { return ui.shown == 1; }));
  peer.secondary_activate();
  EXPECT_TRUE(peer.until([&] { return ui.shown == 2; }));

  peer.menu_click(menu[3].id);
  EXPECT_TRUE(peer.until([&] { return peer.menu()[3].toggle == 1; }));
  EXPECT_TRUE(*direct("dnd"));
  EXPECT_EQ(slurp(base / "shell.json"), R"({"dnd":true})");
  // shell.json can't be written: the setting stays on, and so does the mark.
  fs::remove(base / "shell.json");
  fs::create_directories(base / "shell.json" / "x");
  peer.menu_click(menu[3].id);
  peer.until([] { return false; }, 1s);  // lets the click and the mark settle
  EXPECT_TRUE(*direct("dnd"));
  EXPECT_EQ(peer.menu()[3].toggle, 1);

  peer.menu_click(menu[5].id);
  EXPECT_TRUE(peer.until([&] { return ui.exit_code.has_value(); }));
  EXPECT_EQ(ui.exit_code, 0);
  EXPECT_TRUE(sh->quitting());
}

TEST_F(RealTray, NotificationsReachTheServerAsTextAndTheirClickLeadsToTheChat) {
  BusPeer peer;
  peer.serve_watcher(true);
  peer.serve_notifications();
  start_with_indicator();
  EXPECT_EQ(*direct("notify_permission", {{"request", false}}), "granted");
  ASSERT_TRUE(direct("notify_show", {{"title", "Ann <b>"}, {"body", "<i>hi</i> & bye"}, {"chat", "c1"},
                                     {"account", "gv:a"}, {"silent", true}})
                  .ok());
  ASSERT_TRUE(direct("notify_show", {{"title", "Ben"}, {"body", "x"}, {"chat", "c2"}, {"account", nullptr},
                                     {"silent", false}})
                  .ok());
  auto shown = peer.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].summary, "Ann <b>");
  EXPECT_EQ(shown[0].body, "&lt;i&gt;hi&lt;/i&gt; &amp; bye");
  EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"default", "Open"}));
  EXPECT_EQ(shown[0].hints["desktop-entry"], "'app.lorvane.desktop'");
  EXPECT_EQ(shown[0].hints["suppress-sound"], "true");
  EXPECT_EQ(shown[1].hints.count("suppress-sound"), 0u);

  peer.click(1);
  EXPECT_TRUE(peer.until([&] { return ui.shown == 1; }));
  EXPECT_EQ(*direct("notify_take"), (Json{{"chat", "c1"}, {"account", "gv:a"}}));
  peer.click(2);
  EXPECT_TRUE(peer.until([&] { return ui.shown == 2; }));
  EXPECT_EQ(*direct("notify_take"), (Json{{"chat", "c2"}, {"account", nullptr}}));
  EXPECT_EQ(*direct("notify_take"), nullptr);

  ASSERT_TRUE(direct("set_dnd", {{"on", true}}).ok());
  ASSERT_TRUE(direct("notify_show", {{"title", "t"}, {"body", "b"}, {"chat", nullptr}, {"account", nullptr},
                                     {"silent", false}})
                  .ok());
  EXPECT_EQ(peer.shown().size(), 2u);
}

}  // namespace
}  // namespace lorvane::testing
