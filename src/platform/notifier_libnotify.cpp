#include <libnotify/notify.h>

#include <mutex>

#include "platform/notifier.h"

namespace lorvane::platform {

namespace {

struct Click {
  std::function<void()> on_click;
};

class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

  lv::Status show(Notification n) override {
    if (!init()) return lv::err("the notification library couldn't start");
    // Servers that take markup in the body would read "<b>" as bold: the
    // page's text is shown as written.
    gchar* body = g_markup_escape_text(n.body.c_str(), -1);
    NotifyNotification* nn = notify_notification_new(n.title.c_str(), body, nullptr);
    g_free(body);
    notify_notification_set_app_name(nn, app_name_.c_str());
    if (!n.desktop_entry.empty())
      notify_notification_set_hint(nn, "desktop-entry", g_variant_new_string(n.desktop_entry.c_str()));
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
    g_signal_connect(nn, "closed", G_CALLBACK(+[](NotifyNotification* self, gpointer) { g_object_unref(self); }),
                     nullptr);
    GError* e = nullptr;
    if (!notify_notification_show(nn, &e)) {
      std::string text = e ? e->message : "the notification server refused it";
      if (e) g_error_free(e);
      g_object_unref(nn);
      return lv::err(text);
    }
    return {};
  }

  bool available() override {
    if (!init()) return false;
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    bool ok = notify_get_server_info(&name, &vendor, &version, &spec);
    g_free(name), g_free(vendor), g_free(version), g_free(spec);
    return ok;
  }

 private:
  bool init() {
    std::lock_guard<std::mutex> l(m_);
    return notify_is_initted() || notify_init(app_name_.c_str());
  }
  std::string app_name_;
  std::mutex m_;
};

}  // namespace

std::unique_ptr<Notifier> make_libnotify_notifier(const std::string& app_name) {
  return std::make_unique<LibnotifyNotifier>(app_name);
}

}  // namespace lorvane::platform
