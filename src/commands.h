// The shell's command handler: the ten direct commands and `call`, whose body
// offers each command to the shell's own handlers before the active
// profile's core.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "accounts.h"
#include "app_config.h"
#include "core_api.h"
#include "guarded.h"
#include "platform/ui.h"
#include "state.h"
#include "workers.h"

namespace lorvane::shell {

// Where a save dialog lets the user pick a file; nullopt when cancelled.
using SaveDialog = std::function<std::optional<std::string>(
    const std::string& suggested_name, const std::optional<fs::path>& start_folder)>;

struct NotifyTarget {
  std::optional<std::string> chat, account;
};

class Commands {
 public:
  using Reply = std::function<void(lv::Result<Json>)>;

  Commands(Core& core, platform::Ui& ui, const AppContext& ctx, AppState& state, TrayState& tray,
           Accounts& accounts)
      : core_(core), ui_(ui), ctx_(ctx), state_(state), tray_(tray), accounts_(accounts) {}

  void set_save_dialog(SaveDialog d) { save_dialog_ = std::move(d); }

  // An application command from the page; `reply` may run on any thread.
  // Answers false for a name that is not an application command.
  bool handle(const std::string& window_label, const std::string& cmd, const Json& args,
              Reply reply);
  // The body of `call`; runs on a worker.
  lv::Result<Json> run_call(const std::string& cmd, Json args);
  // Waits for every running `call` (see Workers::join_all).
  void join_workers(const std::function<void()>& while_waiting = nullptr) {
    workers_.join_all(while_waiting);
  }

 private:
  lv::Result<Json> direct(const std::string& window_label, const std::string& cmd,
                          const Json& args);
  lv::Result<Json> apply_dnd(bool on);
  lv::Result<Json> open_chat(const std::string& chat, const std::string& title);
  std::string diagnostics_report();

  Core& core_;
  platform::Ui& ui_;
  const AppContext& ctx_;
  AppState& state_;
  TrayState& tray_;
  Accounts& accounts_;
  SaveDialog save_dialog_;
  Guarded<std::optional<NotifyTarget>> pending_notify_target_;
  // Last member: destroyed (joined) first, while everything a call uses lives.
  Workers workers_;
};

// "chat-" + the chat id with every character other than an ASCII letter or
// digit replaced by one "_".
std::string chat_window_label(const std::string& chat);
// The save dialog's suggested name for `save_file`'s `name`.
std::string suggested_file_name(const Json& args);

}  // namespace lorvane::shell
