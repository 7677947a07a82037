/*
 * Shows desktop notifications through libnotify and brings clicks on them back to the program.
 * show() builds one, hands it its click callback and, when it carries a link, records its id and
 * link in a file. A click on this run's notification returns through libnotify's action callback;
 * one on an earlier run's is seen as a bus signal, whose id on_signal() looks up in that file. The
 * set of ids shown by this run keeps the second path from repeating the first. The signal path
 * works only once on_earlier_click() has subscribed, which needs a record file.
 */
#include <libnotify/notify.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "platform/fs.h"
#include "platform/notifier.h"

namespace lorvane::platform {

namespace {

// Heap copy of the callback, owned by the notification's action: the destroy function passed along
// with it deletes it.
struct Click {
  std::function<void()> on_click;
};

// The notifications shown last, newest at the end: "id link" lines.
constexpr size_t kRecorded = 100;

class LibnotifyNotifier final : public Notifier {
 public:
  LibnotifyNotifier(std::string app_name, fs::path record)
      : app_name_(std::move(app_name)), record_(std::move(record)) {}
  // The signal callback holds a bare pointer to this object, so the subscription must end before
  // the object goes.
  ~LibnotifyNotifier() override {
    if (bus_ && subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    if (bus_) g_object_unref(bus_);
  }

  void on_earlier_click(std::function<void(const std::string&)> fn) override {
    // Once subscribed, a further call changes nothing and the first callback stays.
    if (record_.empty() || subscription_) return;
    earlier_click_ = std::move(fn);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return;
    // A server that announces a click to every listener reaches this run
    // even when the notification is an earlier run's.
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.Notifications", "org.freedesktop.Notifications", nullptr,
        "/org/freedesktop/Notifications", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, const char*, const char* signal,
            GVariant* params,
            gpointer self) { static_cast<LibnotifyNotifier*>(self)->on_signal(signal, params); },
        this, nullptr);
  }

  lv::Status show(Notification n) override {
    if (!init()) return lv::err("the notification library couldn't start");
    // Servers that take markup in the body would read "<b>" as bold: the
    // page's text is shown as written.
    gchar* body = g_markup_escape_text(n.body.c_str(), -1);
    NotifyNotification* nn = notify_notification_new(n.title.c_str(), body, nullptr);
    g_free(body);
    notify_notification_set_app_name(nn, app_name_.c_str());
    if (!n.desktop_entry.empty())
      notify_notification_set_hint(nn, "desktop-entry",
                                   g_variant_new_string(n.desktop_entry.c_str()));
    if (!n.link.empty())
      notify_notification_set_hint(nn, "x-lorvane-link", g_variant_new_string(n.link.c_str()));
    if (n.silent) notify_notification_set_hint(nn, "suppress-sound", g_variant_new_boolean(TRUE));
    auto* click = new Click{std::move(n.on_click)};
    notify_notification_add_action(
        nn, "default", "Open",
        +[](NotifyNotification*, char*, gpointer p) {
          auto* c = static_cast<Click*>(p);
          if (c->on_click) c->on_click();
        },
        click, +[](gpointer p) { delete static_cast<Click*>(p); });
    // The notification lives until the server closes it: its click comes
    // as a signal to this object.
    g_signal_connect(nn, "closed",
                     G_CALLBACK(+[](NotifyNotification* self, gpointer) { g_object_unref(self); }),
                     nullptr);
    GError* e = nullptr;
    if (!notify_notification_show(nn, &e)) {
      std::string text = e ? e->message : "the notification server refused it";
      if (e) g_error_free(e);
      // A notification that was shown is released by its "closed" handler; one that wasn't is
      // released here.
      g_object_unref(nn);
      return lv::err(text);
    }
    // The server assigns the id when it accepts the notification, so it can be read only after a
    // successful show.
    gint id = 0;
    g_object_get(nn, "id", &id, nullptr);
    own_.insert(uint32_t(id));
    if (!n.link.empty()) remember(uint32_t(id), n.link);
    return {};
  }

  bool available() override {
    if (!init()) return false;
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    // Asking the server to describe itself is the test. The strings start as null, which g_free
    // accepts, so a failed call needs no branch of its own.
    bool ok = notify_get_server_info(&name, &vendor, &version, &spec);
    g_free(name), g_free(vendor), g_free(version), g_free(spec);
    return ok;
  }

 private:
  using Records = std::deque<std::pair<uint32_t, std::string>>;

  // A failed read gives an empty list, the same as a file with no records.
  Records read_records() {
    Records out;
    auto text = read_file(record_);
    if (!text || !*text) return out;
    std::istringstream in(**text);
    for (std::string line; std::getline(in, line);) {
      // Only the first space splits: "42 a b" gives id 42 and link "a b". A line with no space, or
      // with nothing before it, is skipped.
      size_t sp = line.find(' ');
      if (sp == std::string::npos || sp == 0) continue;
      try {
        out.emplace_back(uint32_t(std::stoul(line.substr(0, sp))), line.substr(sp + 1));
      } catch (const std::exception&) {
        // a damaged line is skipped
      }
    }
    return out;
  }

  // The result of the write is dropped, so a record that can't be saved doesn't make show() fail.
  void write_records(const Records& records) {
    std::string text;
    for (const auto& [id, link] : records) text += std::to_string(id) + " " + link + "\n";
    (void)write_file_atomic(record_, text);
  }

  void remember(uint32_t id, const std::string& link) {
    if (record_.empty()) return;
    Records records = read_records();
    // An id the server hands out again replaces its old record and moves to the end. Ids thus stay
    // unique and the oldest leave first: with 100 records, a new id makes 101 and the front one
    // goes.
    std::erase_if(records, [&](const auto& r) { return r.first == id; });
    records.emplace_back(id, link);
    while (records.size() > kRecorded) records.pop_front();
    write_records(records);
  }

  // Takes the link recorded for `id`, if any.
  std::optional<std::string> take(uint32_t id) {
    Records records = read_records();
    auto it =
        std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.first == id; });
    // An unknown id leaves the file unwritten, as with signals about other programs'
    // notifications.
    if (it == records.end()) return std::nullopt;
    std::string link = it->second;
    records.erase(it);
    write_records(records);
    return link;
  }

  // The subscription names no signal, so others of the interface arrive here too. The type is
  // checked before g_variant_get, which needs a value that matches its format.
  void on_signal(const char* signal, GVariant* params) {
    std::string name = signal;
    if (name == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
      guint32 id;
      const char* action;
      // "&s" borrows the string from `params`: it must not be freed or kept after this call.
      g_variant_get(params, "(u&s)", &id, &action);
      if (std::string(action) != "default") return;
      auto link = take(id);
      // This run's own notifications answer through libnotify.
      if (link && !own_.count(id) && earlier_click_) earlier_click_(*link);
    } else if (name == "NotificationClosed" &&
               g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
      // A closed notification's id may come back for another program's
      // once the server restarts: its record goes.
      guint32 id, reason;
      g_variant_get(params, "(uu)", &id, &reason);
      (void)take(id);
    }
  }

  // The lock makes the check and the start one step, so two callers can't both start the library.
  bool init() {
    std::lock_guard<std::mutex> l(m_);
    return notify_is_initted() || notify_init(app_name_.c_str());
  }
  std::string app_name_;
  fs::path record_;
  std::mutex m_;
  // Main thread only: shows and the bus signals are both handled there.
  std::set<uint32_t> own_;
  // Null until on_earlier_click() gets the bus; the reference is this object's own.
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  std::function<void(const std::string&)> earlier_click_;
};

}  // namespace

std::unique_ptr<Notifier> make_libnotify_notifier(const std::string& app_name, fs::path record) {
  return std::make_unique<LibnotifyNotifier>(app_name, std::move(record));
}

}  // namespace lorvane::platform
