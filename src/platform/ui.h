// The window framework as the shell sees it: windows by label, titles,
// events to pages, and the few desktop services the page may ask for.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "lv/result.h"

namespace lorvane::platform {

struct WindowSpec {
  std::string label;
  std::string page;  // path inside the own origin
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
};

class Ui {
 public:
  virtual ~Ui() = default;
  // Any thread; does nothing when no such window exists.
  virtual void set_title(const std::string& label, const std::string& title) = 0;
  // Any thread; sends the event to every open page.
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
  virtual void emit_to(const std::string& label, const std::string& event,
                       const nlohmann::json& payload) = 0;

  // Main thread only.
  virtual bool window_exists(const std::string& label) = 0;
  virtual lv::Status focus_window(const std::string& label) = 0;
  virtual lv::Status create_window(const WindowSpec& spec) = 0;
  virtual lv::Status hide_window(const std::string& label) = 0;
  virtual void show_main_window() = 0;
  virtual void request_exit(int code) = 0;

  // Services behind the page's framework commands (main thread).
  virtual lv::Status open_url(const std::string& url) = 0;
  virtual void restart() = 0;
  // Native message box; `done` receives true for OK.
  virtual void message_box(const std::string& label, const std::string& title,
                           const std::string& message, bool ok_cancel,
                           std::function<void(bool)> done) = 0;
  virtual void set_badge_count(const std::string& label, int64_t count) = 0;
};

}  // namespace lorvane::platform
