// The real tray (AppIndicator) and notifications (libnotify) of the shell on
// a private session bus, read back through a status-notifier watcher, a menu
// reader and a notification server of the test's own.
#include <dlfcn.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstring>

#include "platform/notifier.h"
#include "platform/tray_indicator.h"
#include "support/bus_peer.h"
#include "support/shell_fixture.h"

// The indicator library's start-up race, made to happen: its own bus
// connection arrives only after it has seen the watcher. This program's
// g_bus_get and g_dbus_proxy_new stand in front of GIO's for calls from the
// library (GIO's own calls stay inside GIO); everything passes through
// unless a test holds the library's next connection.
namespace {
// A one-shot switch: the library's next g_bus_get takes it and sets it back to false, so a single
// connection is held and the ones after it go straight through.
std::atomic<bool> hold_indicator_bus{false};
std::atomic<bool> watcher_seen_without_bus{false};

bool from_indicator_library(void* return_address) {
  Dl_info info;
  return dladdr(return_address, &info) && info.dli_fname &&
         std::strstr(info.dli_fname, "appindicator");
}

// One held g_bus_get call. It lives on the heap because it outlasts that call; the timer deletes
// it after running the callback, and until then it owns a reference to the result.
struct HeldBus {
  GAsyncReadyCallback callback;
  gpointer data;
  GAsyncResult* result = nullptr;
};
}  // namespace

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer data) {
  using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  // RTLD_NEXT looks for the definition that comes after this one in the search order; an ordinary
  // lookup by name could find this function again and recurse.
  static auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
  // The order of the two tests matters: the exchange runs only for a call from the library, so
  // another caller can't use up the hold.
  if (!from_indicator_library(__builtin_return_address(0)) || !hold_indicator_bus.exchange(false))
    return real(type, cancellable, callback, data);
  // The real connection is still requested and just its delivery is put off. The reply needs its
  // own reference, since it must outlive the callback that received it by as many 5 ms rounds as
  // the timer takes.
  real(
      type, cancellable,
      [](GObject*, GAsyncResult* res, gpointer p) {
        static_cast<HeldBus*>(p)->result = G_ASYNC_RESULT(g_object_ref(res));
        g_timeout_add(
            5,
            [](gpointer p) -> gboolean {
              if (!watcher_seen_without_bus) return G_SOURCE_CONTINUE;
              auto* held = static_cast<HeldBus*>(p);
              // g_bus_get has no source object, so the callback gets null there, as it would from
              // GIO.
              held->callback(nullptr, held->result, held->data);
              g_object_unref(held->result);
              delete held;
              return G_SOURCE_REMOVE;
            },
            p);
      },
      new HeldBus{callback, data});
}

extern "C" void g_dbus_proxy_new(GDBusConnection* connection, GDBusProxyFlags flags,
                                 GDBusInterfaceInfo* info, const gchar* name,
                                 const gchar* object_path, const gchar* interface_name,
                                 GCancellable* cancellable, GAsyncReadyCallback callback,
                                 gpointer data) {
  using Real = void (*)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*,
                        const gchar*, const gchar*, GCancellable*, GAsyncReadyCallback, gpointer);
  static auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_dbus_proxy_new"));
  // GIO would refuse the missing connection the same way, with a warning.
  if (!connection && from_indicator_library(__builtin_return_address(0))) {
    // The callback isn't run for this call, so the library waits for a proxy that never comes.
    // Setting the flag first lets the timer release the held connection, which then arrives too
    // late for this attempt.
    watcher_seen_without_bus = true;
    return;
  }
  real(connection, flags, info, name, object_path, interface_name, cancellable, callback, data);
}

namespace lorvane::testing {
namespace {

using shell::Json;
using namespace std::chrono_literals;

// One display and one bus for the whole program: libnotify and GDBus keep
// the first session bus they meet.
struct Desktop {
  // Members are constructed before the constructor's body, so the display and the bus are there by
  // the time gtk_init runs, which ends the program if it can't open a display.
  Xvfb xvfb;
  SessionBus bus;
  Desktop() { gtk_init(nullptr, nullptr); }
};
Desktop& desktop() {
  static Desktop d;
  return d;
}

// Runs the shell with the indicator tray and the libnotify notifier. A test sets up its BusPeer
// first and calls start_with_indicator() after that, because the shell looks for a tray host while
// it starts.
class RealTray : public ShellTest {
 protected:
  RealTray() { desktop(); }
  void start_with_indicator() {
    sh = std::make_unique<shell::Shell>(core, ui, store, ctx);
    sh->set_tray_builder([this](bool dnd) {
      platform::TrayIcon icon;
      icon.png = *ctx.assets->lookup("/favicon.png");
      icon.icon_dir = base / "icons";
      return platform::build_indicator_tray(
          icon, dnd, [this](const std::string& id) { sh->on_tray_menu_event(id); });
    });
    // The shell gets a plain pointer; notifier_ remains the owner.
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
  EXPECT_NE(err.find("no tray icon (no tray host): closing the window quits Lorvane"),
            std::string::npos)
      << err;
  // The setting and the tray are reported apart: keeping the program running is still on although
  // there is no tray to reach it by.
  EXPECT_EQ(*direct("keep_running"), (Json{{"on", true}, {"tray", false}}));
  auto r = direct(
      "notify_show",
      {{"title", "t"}, {"body", "b"}, {"chat", nullptr}, {"account", nullptr}, {"silent", false}});
  ASSERT_FALSE(r.ok());
  // The text after the prefix is left open, as it carries the reason for the failure.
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
  // Six items are four entries and two separators. The positions used below follow from that: 0
  // opens the window, 1 shows the unread count, 3 is do not disturb and 5 quits.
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

  // Covers the wording for zero, the singular for one, the plural, and a large number written
  // without a thousands separator.
  for (auto [n, text] : {std::pair{0, "No unread messages"},
                         {1, "1 unread message"},
                         {2, "2 unread messages"},
                         {1000, "1000 unread messages"}}) {
    ASSERT_TRUE(direct("tray_unread", {{"count", n}}).ok());
    // The init-capture gives the lambda a string of its own instead of a reference to the
    // structured binding, which not every compiler lets a lambda capture.
    EXPECT_TRUE(peer.until([&, text = std::string(text)] { return peer.menu()[1].label == text; }))
        << text;
  }
  // A negative count, a fraction and a string are refused, and the label keeps the last good
  // count, 1000.
  for (Json bad : {Json(-1), Json(2.5), Json("x")})
    EXPECT_FALSE(direct("tray_unread", {{"count", bad}}).ok());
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
  // A directory with something in it takes the file's place, so the name can neither be opened for
  // writing nor replaced by renaming a file over it. Unlike permission bits, this also holds when
  // the tests run as root.
  fs::create_directories(base / "shell.json" / "x");
  peer.menu_click(menu[3].id);
  // The expected state equals the one before the click, so there is no change to wait for, and an
  // immediate check would pass before the click was handled. The predicate is never true, which
  // makes this run for the whole second.
  peer.until([] { return false; }, 1s);  // lets the click and the mark settle
  EXPECT_TRUE(*direct("dnd"));
  EXPECT_EQ(peer.menu()[3].toggle, 1);

  peer.menu_click(menu[5].id);
  EXPECT_TRUE(peer.until([&] { return ui.exit_code.has_value(); }));
  EXPECT_EQ(ui.exit_code, 0);
  EXPECT_TRUE(sh->quitting());
}

// The library's race left the first indicator without its watcher: the
// indicator is built again and its menu still works.
TEST_F(RealTray, AnIndicatorThatNeverReachedTheWatcherIsBuiltAgain) {
  BusPeer peer;
  peer.serve_watcher(/*with_host=*/true);
  // Must be set before the shell starts, since the hold applies to the first connection the
  // library asks for.
  hold_indicator_bus = true;
  start_with_indicator();
  // The longer limit covers the first indicator's failed attempt as well as the building of the
  // second.
  ASSERT_TRUE(peer.until([&] { return peer.item().has_value(); }, 30s)) << "no item registered";
  // Without this check the test would also pass when the first indicator registered normally.
  EXPECT_TRUE(watcher_seen_without_bus) << "the race didn't happen";
  std::vector<BusPeer::Entry> menu;
  ASSERT_TRUE(peer.until([&] { return (menu = peer.menu()).size() == 6; })) << menu.size();
  EXPECT_EQ(menu[0].label, "Open Lorvane");
  // Both directions are tried on the new indicator: a click has to reach the window, and a new
  // count has to reach the menu.
  peer.menu_click(menu[0].id);
  EXPECT_TRUE(peer.until([&] { return ui.shown == 1; }));
  ASSERT_TRUE(direct("tray_unread", {{"count", 3}}).ok());
  EXPECT_TRUE(peer.until([&] { return peer.menu()[1].label == "3 unread messages"; }));
}

TEST_F(RealTray, NotificationsReachTheServerAsTextAndTheirClickLeadsToTheChat) {
  BusPeer peer;
  peer.serve_watcher(true);
  peer.serve_notifications();
  start_with_indicator();
  EXPECT_EQ(*direct("notify_permission", {{"request", false}}), "granted");
  ASSERT_TRUE(direct("notify_show", {{"title", "Ann <b>"},
                                     {"body", "<i>hi</i> & bye"},
                                     {"chat", "c1"},
                                     {"account", "gv:a"},
                                     {"silent", true}})
                  .ok());
  ASSERT_TRUE(direct("notify_show", {{"title", "Ben"},
                                     {"body", "x"},
                                     {"chat", "c2"},
                                     {"account", nullptr},
                                     {"silent", false}})
                  .ok());
  auto shown = peer.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].summary, "Ann <b>");
  // The body is sent as markup, so its special characters are escaped: <i> becomes &lt;i&gt; and &
  // becomes &amp;. The summary above is plain text and goes out unchanged.
  EXPECT_EQ(shown[0].body, "&lt;i&gt;hi&lt;/i&gt; &amp; bye");
  EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"default", "Open"}));
  // Hints are compared in GVariant's text form, where strings carry single quotes and booleans
  // don't.
  EXPECT_EQ(shown[0].hints["desktop-entry"], "'app.lorvane.desktop'");
  EXPECT_EQ(shown[0].hints["suppress-sound"], "true");
  // A notification that isn't silent leaves the hint out rather than sending false.
  EXPECT_EQ(shown[1].hints.count("suppress-sound"), 0u);
  // The colon in gv:a is percent-encoded as %3A. A null account drops the parameter altogether, as
  // the second link shows.
  EXPECT_EQ(shown[0].hints["x-lorvane-link"], "'lorvane://notification?chat=c1&account=gv%3Aa'");
  EXPECT_EQ(shown[1].hints["x-lorvane-link"], "'lorvane://notification?chat=c2'");

  peer.click(1);
  EXPECT_TRUE(peer.until([&] { return ui.shown == 1; }));
  // Taking the target also clears it, which is why the third call below gives null.
  EXPECT_EQ(*direct("notify_take"), (Json{{"chat", "c1"}, {"account", "gv:a"}}));
  peer.click(2);
  EXPECT_TRUE(peer.until([&] { return ui.shown == 2; }));
  EXPECT_EQ(*direct("notify_take"), (Json{{"chat", "c2"}, {"account", nullptr}}));
  EXPECT_EQ(*direct("notify_take"), nullptr);

  // Under do not disturb the call still succeeds, but nothing reaches the server: the count stays
  // at 2.
  ASSERT_TRUE(direct("set_dnd", {{"on", true}}).ok());
  ASSERT_TRUE(direct("notify_show", {{"title", "t"},
                                     {"body", "b"},
                                     {"chat", nullptr},
                                     {"account", nullptr},
                                     {"silent", false}})
                  .ok());
  EXPECT_EQ(peer.shown().size(), 2u);
}

}  // namespace
}  // namespace lorvane::testing
