#include "platform/tray_indicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <system_error>

#include "platform/fs.h"
#include "platform/gtk_ui.h"
#include "tray.h"

namespace lorvane::platform {

namespace {

// Whether something on the session bus would show a status icon.
lv::Status tray_host_present() {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) {
    if (e) g_error_free(e);
    return lv::err("no tray host");
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &e);
  g_object_unref(bus);
  bool host = false;
  if (reply) {
    GVariant* v = nullptr;
    g_variant_get(reply, "(v)", &v);
    host = v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
    if (v) g_variant_unref(v);
    g_variant_unref(reply);
  }
  if (e) g_error_free(e);
  if (!host) return lv::err("no tray host");
  return {};
}

GdkPixbuf* pixbuf_from_png(const lv::Bytes& png) {
  GInputStream* in = g_memory_input_stream_new_from_data(png.data(), gssize(png.size()), nullptr);
  GdkPixbuf* pb = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
  g_object_unref(in);
  return pb;
}

// A menu item the shell changes later; changes may come from any thread and
// are carried out on the main thread.
class GtkTrayItem final : public shell::TrayItem {
 public:
  GtkTrayItem(GtkWidget* w, gulong activate_handler)
      : w_(GTK_WIDGET(g_object_ref(w))), handler_(activate_handler) {}
  ~GtkTrayItem() override {
    GtkWidget* w = w_;
    run_on_main([w] { g_object_unref(w); });
  }
  void set_text(const std::string& text) override {
    GtkWidget* w = GTK_WIDGET(g_object_ref(w_));
    run_on_main([w, text] {
      gtk_menu_item_set_label(GTK_MENU_ITEM(w), text.c_str());
      g_object_unref(w);
    });
  }
  void set_checked(bool on) override {
    GtkWidget* w = GTK_WIDGET(g_object_ref(w_));
    gulong h = handler_;
    run_on_main([w, h, on] {
      // Setting the mark activates a check item; that must not count as a click.
      if (h) g_signal_handler_block(w, h);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), on);
      if (h) g_signal_handler_unblock(w, h);
      g_object_unref(w);
    });
  }

 private:
  GtkWidget* w_;
  gulong handler_;
};

struct MenuHandler {
  std::function<void(const std::string&)> on_menu;
  std::string id;
};

gulong connect_item(GtkWidget* item, const std::function<void(const std::string&)>& on_menu,
                    const char* id) {
  auto* h = new MenuHandler{on_menu, id};
  return g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
        auto* m = static_cast<MenuHandler*>(p);
        m->on_menu(m->id);
      }),
      h, [](gpointer p, GClosure*) { delete static_cast<MenuHandler*>(p); }, GConnectFlags(0));
}

// The indicator and the watch on it. libayatana-appindicator asks for its
// bus connection and watches for the status-notifier watcher at once; when
// the watcher's answer comes first, the library makes its watcher proxy on
// a connection it doesn't have yet and never registers the item (the
// watcher would have to restart for it to try again). An indicator that has
// no watcher proxy a while after it was made is therefore built again.
struct IndicatorKeeper {
  static constexpr guint kFirstCheck = 2;  // seconds; doubled after each rebuild
  static constexpr int kRebuilds = 4;

  GtkWidget* menu;
  GtkWidget* open;
  std::string icon_dir;
  AppIndicator* ind = nullptr;
  int rebuilds = 0;

  void build() {
    ind = app_indicator_new_with_path("main", "lorvane", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                      icon_dir.c_str());
    app_indicator_set_title(ind, "Lorvane");
    app_indicator_set_menu(ind, GTK_MENU(menu));
    // The host's secondary activation (a middle click) stands in for the
    // left click, which an indicator always answers with its menu.
    app_indicator_set_secondary_activate_target(ind, open);
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  }

  bool connected() const {
    gboolean on = FALSE;
    g_object_get(ind, "connected", &on, nullptr);
    return on;
  }

  static gboolean check(gpointer p) {
    auto* k = static_cast<IndicatorKeeper*>(p);
    if (k->connected() || k->rebuilds == kRebuilds) return G_SOURCE_REMOVE;
    // Disposed at once, not when its pending callbacks let go of it: until
    // then it would hold the item's object path on the bus.
    g_object_run_dispose(G_OBJECT(k->ind));
    g_object_unref(k->ind);
    k->build();
    ++k->rebuilds;
    g_timeout_add_seconds(kFirstCheck << k->rebuilds, check, k);
    return G_SOURCE_REMOVE;
  }
};

}  // namespace

bool set_default_window_icon(const lv::Bytes& png) {
  GdkPixbuf* pb = pixbuf_from_png(png);
  if (!pb) return false;
  gtk_window_set_default_icon(pb);
  g_object_unref(pb);
  return true;
}

lv::Result<std::pair<std::shared_ptr<shell::TrayItem>, std::shared_ptr<shell::TrayItem>>>
build_indicator_tray(const TrayIcon& icon, bool dnd,
                     const std::function<void(const std::string& id)>& on_menu) {
  LV_CHECK(tray_host_present());
  if (icon.png.empty()) return lv::err("no app icon");
  // The indicator names its icon; the host loads it from this folder.
  std::error_code ec;
  fs::create_directories(icon.icon_dir, ec);
  if (ec) return lv::err("couldn't create " + icon.icon_dir.string() + ": " + ec.message());
  LV_CHECK(write_file_atomic(
      icon.icon_dir / "lorvane.png",
      std::string_view(reinterpret_cast<const char*>(icon.png.data()), icon.png.size())));

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = gtk_menu_item_new_with_label("Open Lorvane");
  GtkWidget* unread = gtk_menu_item_new_with_label(shell::unread_text(0).c_str());
  gtk_widget_set_sensitive(unread, FALSE);
  GtkWidget* check = gtk_check_menu_item_new_with_label("Do not disturb");
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(check), dnd);
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit Lorvane");
  for (GtkWidget* w :
       {open, unread, gtk_separator_menu_item_new(), check, gtk_separator_menu_item_new(), quit})
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  connect_item(open, on_menu, shell::kTrayOpen);
  gulong dnd_handler = connect_item(check, on_menu, shell::kTrayDnd);
  connect_item(quit, on_menu, shell::kTrayQuit);
  gtk_widget_show_all(menu);

  // Ours, so that an indicator built again finds the menu still there.
  g_object_ref_sink(menu);
  auto* keeper = new IndicatorKeeper{menu, open, icon.icon_dir.string()};
  keeper->build();
  // The keeper lives as long as the program, like the tray registry's icon.
  g_timeout_add_seconds(IndicatorKeeper::kFirstCheck, IndicatorKeeper::check, keeper);

  return std::make_pair(
      std::shared_ptr<shell::TrayItem>(std::make_shared<GtkTrayItem>(unread, 0)),
      std::shared_ptr<shell::TrayItem>(std::make_shared<GtkTrayItem>(check, dnd_handler)));
}

}  // namespace lorvane::platform
