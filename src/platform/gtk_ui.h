// GTK 3 + WebKitGTK windows: the own origin served from a custom URI
// scheme, the bridge through a script message handler with reply, events as
// function arguments.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lorvane/answer.h"
#include "lv/bytes.h"
#include "platform/ui.h"

// GTK's and WebKit's own names for their types, kept out of this header.
// NOLINTBEGIN(bugprone-reserved-identifier)
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWidget GtkWidget;
// NOLINTEND(bugprone-reserved-identifier)

namespace lorvane::platform {

struct ServedFile {
  lv::Bytes body;
  std::string mime;
};

struct GtkUiOptions {
  std::string scheme;  // "lorvane-app"
  std::string origin;  // "lorvane-app://app"
  std::string content_security_policy;
  std::function<std::optional<ServedFile>(const std::string& path)> serve;
  // Hands the main view to a WebDriver session (started with --automation).
  bool automation = false;
  // Prints "first-frame" on stdout once the main page has painted.
  bool startup_mark = false;
};

// Before gtk_init: the rendering choices that must reach GTK in its
// environment.
void prepare_rendering();

using InvokeReply = std::function<void(lv::Result<core::Answer>)>;
using InvokeHandler =
    std::function<void(const std::string& label, bool own_origin, const std::string& cmd,
                       const nlohmann::json& args, InvokeReply reply)>;

class GtkUi final : public Ui {
 public:
  explicit GtkUi(GtkUiOptions options);
  ~GtkUi() override;

  void set_invoke_handler(InvokeHandler h) { invoke_ = std::move(h); }
  // True prevents the close (the handler hid the window instead).
  void set_close_handler(std::function<bool(const std::string&)> h) { close_ = std::move(h); }
  // The main loop; answers the exit code.
  int run();
  // Runs what is queued for the main thread without waiting; after run() has
  // returned, workers still waiting for the main thread are answered this way
  // (a save dialog then counts as cancelled).
  void run_pending();
  // Blocks a worker thread while the main thread shows a save dialog.
  std::optional<std::string> choose_save_path(const std::string& suggested,
                                              const std::optional<std::string>& folder);
  WebKitWebView* view(const std::string& label);

  void set_title(const std::string& label, const std::string& title) override;
  void emit(const std::string& event, const nlohmann::json& payload) override;
  void emit_to(const std::string& label, const std::string& event,
               const nlohmann::json& payload) override;
  bool window_exists(const std::string& label) override;
  lv::Status focus_window(const std::string& label) override;
  lv::Status create_window(const WindowSpec& spec) override;
  lv::Status hide_window(const std::string& label) override;
  void show_main_window() override;
  void request_exit(int code) override;
  lv::Status open_url(const std::string& url) override;
  void restart() override;
  void message_box(const std::string& label, const std::string& title, const std::string& message,
                   bool ok_cancel, std::function<void(bool)> done) override;
  void set_badge_count(const std::string& label, int64_t count) override;

  struct Window;

 private:
  friend struct GtkUiCallbacks;
  bool own_page(WebKitWebView* view) const;
  void dispatch(Window& w, const std::string& event, const std::string& payload_json);
  void window_gone(const std::string& label);

  GtkUiOptions opt_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  InvokeHandler invoke_;
  std::function<bool(const std::string&)> close_;
  int exit_code_ = 0;
  bool main_handed_to_automation_ = false;
  std::atomic<bool> loop_ended_{false};
  bool first_frame_marked_ = false;
};

// Runs `fn` on the main thread: at once when called from the main loop,
// else queued for it (never on the calling thread).
void run_on_main(std::function<void()> fn);

}  // namespace lorvane::platform
