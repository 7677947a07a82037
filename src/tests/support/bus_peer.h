// The other side of the session bus for tests of the tray and the
// notifications: a status-notifier watcher (with or without a host), a
// notification server that keeps what it was asked to show and can click it,
// and a reader of the registered tray item's menu. Runs its own connection
// and main loop on a thread, so the program under test may be this process
// or another one on the same bus.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lorvane::testing {

class BusPeer {
 public:
  struct Shown {
    std::string sender, summary, body;
    std::vector<std::string> actions;
    std::map<std::string, std::string> hints;  // printed values
  };
  // A menu entry of the tray item: label, enabled, type and toggle state.
  struct Entry {
    int id;
    std::string label, type;
    bool enabled;
    int toggle;
  };

  // Connects to the bus of DBUS_SESSION_BUS_ADDRESS.
  BusPeer();
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  // Runs `fn` on the peer's thread and waits, while the calling thread keeps
  // serving its own main loop: a shell in this process lives there.
  template <class F>
  auto on_peer(F fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto f = task.get_future();
    auto* t = new std::packaged_task<decltype(fn())()>(std::move(task));
    g_main_context_invoke_full(
        ctx_, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<decltype(t)>(p))();
          return G_SOURCE_REMOVE;
        },
        t, [](gpointer p) { delete static_cast<decltype(t)>(p); });
    while (f.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
      g_main_context_iteration(nullptr, FALSE);
    return f.get();
  }
  // Serves the calling thread's main loop until `check` holds or `limit` passed.
  bool until(const std::function<bool()>& check,
             std::chrono::milliseconds limit = std::chrono::seconds(10));

  void serve_watcher(bool with_host);
  void serve_notifications();

  // The registered item: its bus name and object path.
  std::optional<std::pair<std::string, std::string>> item();
  // The notifications asked for so far, in order; the n-th has the id n.
  std::vector<Shown> shown();
  // The default action of notification `id`, as a click on it: sent to the
  // program that showed it, or to every listener (as some servers do).
  void click(uint32_t id, bool to_every_listener = false);

  // The item's menu, hidden entries left out; empty before an item registered.
  std::vector<Entry> menu();
  void menu_click(int id);
  void secondary_activate();

 private:
  GVariant* call(const std::string& name, const std::string& path, const char* iface,
                 const char* method, GVariant* args);
  std::string shown_sender(uint32_t id);
  void export_object(const char* xml, const char* path, const char* name);
  GVariant* property(const std::string& prop);
  void method(const std::string& sender, const std::string& m, GVariant* params,
              GDBusMethodInvocation* inv);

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

}  // namespace lorvane::testing
