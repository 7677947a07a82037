// System notifications as the shell needs them: show one whose default
// action (a click on it) calls back, and tell whether a notification server
// answers at all.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "lv/result.h"

namespace lorvane::platform {

struct Notification {
  std::string title;
  std::string body;  // plain text: shown as written, never as markup
  bool silent = false;
  std::string desktop_entry;  // the program's identity, without ".desktop"
  // The notification link of its chat and account, carried with it (the
  // "x-lorvane-link" hint), so whoever holds the notification can open it.
  std::string link;
  // Runs on the main thread when the user clicks the notification.
  std::function<void()> on_click;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Main thread. The error is the system's description of the failure.
  virtual lv::Status show(Notification n) = 0;
  // Whether a notification server answers.
  virtual bool available() = 0;
  // A click on a notification an earlier run of the program showed: `fn`
  // gets its link on the main thread.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): a sink, which overriders keep
  virtual void on_earlier_click(std::function<void(const std::string& link)> fn) {}
};

// libnotify over org.freedesktop.Notifications on the session bus. With a
// `record` file it notes each notification's id and link there, so that a
// later run can follow a click the server announces to every listener.
std::unique_ptr<Notifier> make_libnotify_notifier(const std::string& app_name,
                                                  std::filesystem::path record = {});

}  // namespace lorvane::platform
