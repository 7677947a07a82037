// The shell's command router: the ten direct commands and `call`, whose body
// offers each command to the shell's tables (its own, the accounts', the
// updater's) before the active profile's core.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "accounts.h"
#include "app_config.h"
#include "command_table.h"
#include "core_ref.h"
#include "guarded.h"
#include "links.h"
#include "platform/notifier.h"
#include "platform/ui.h"
#include "settings.h"
#include "state.h"
#include "transfers.h"
#include "updates.h"
#include "workers.h"

namespace lorvane::shell {

// Where a save dialog lets the user pick a file; nullopt when cancelled.
using SaveDialog = std::function<std::optional<std::string>(
    const std::string& suggested_name, const std::optional<fs::path>& start_folder)>;

class Commands {
 public:
  using Reply = std::function<void(lv::Result<core::Answer>)>;

  Commands(CoreRef core, platform::Ui& ui, const AppContext& ctx, AppState& state, TrayState& tray,
           Accounts& accounts)
      : core_(core), ui_(ui), ctx_(ctx), state_(state), tray_(tray), accounts_(accounts) {}

  void set_save_dialog(SaveDialog d) { save_dialog_ = std::move(d); }
  // Without a notifier, `notify_show` is refused and permission "unavailable".
  void set_notifier(platform::Notifier* n) { notifier_ = n; }
  // Without an updater the three update commands are refused.
  void set_updater(Updater* u) { updater_ = u; }
  // What this start knows of the version before it, for `version_start`.
  void set_version_start(VersionStart v) { version_start_ = std::move(v); }

  // A clicked notification or a link: keeps the target for `notify_take`,
  // brings the main window back and tells its page (main thread).
  void emit_notify_click(NotifyTarget target);
  // Acts on the first notification link among `args`; false when none is one.
  bool handle_deep_links(const std::vector<std::string>& args);

  // An application command from the page; `reply` may run on any thread.
  // Answers false for a name that is not an application command.
  bool handle(const std::string& window_label, const std::string& cmd, const Json& args,
              Reply reply);
  // The body of `call`; runs on a worker.
  lv::Result<core::Answer> run_call(const std::string& cmd, const Json& args);
  // The shell's own commands, direct and inside `call`.
  static std::span<const ShellCommand<Commands>> commands();
  // Saves and applies do-not-disturb: flag, the tray's mark and every page.
  lv::Result<Json> apply_dnd(bool on);
  // Waits for every running `call` (see Workers::join_all).
  void join_workers(const std::function<void()>& while_waiting = nullptr) {
    workers_.join_all(while_waiting);
  }

 private:
  // A command of the active profile's core, under its lock, watched: its
  // progress goes to the pages under the job the page named (`job`, taken
  // out of the arguments), and cancel_job stops its transfers.
  lv::Result<core::Answer> run_core(const std::string& cmd, const Json& args);
  // The same on arguments of the caller's, which lose `job`.
  lv::Result<core::Answer> run_core_on(const std::string& cmd, Json& args);
  lv::Result<Json> save_file(const Json& args);
  // send_files whose files name uploads: their bytes go to the core, and
  // every upload named is gone afterwards, sent or not.
  lv::Result<Json> send_files(const Json& args);
  lv::Result<Json> upload_chunk(const Json& args);
  // A message's file read by the core and held for the page to take in slices.
  lv::Result<Json> file_open(const Json& args);
  lv::Result<Json> file_slice(const Json& args);
  lv::Result<Json> set_keep_running(bool on);
  lv::Result<Json> chat_target(const std::string& window_label);
  lv::Result<Json> notify_take();
  lv::Result<Json> audio(const ShellCall& call);
  lv::Result<Json> open_chat(const std::string& chat, const std::string& title);
  lv::Result<Json> notify_show(const Json& args);
  std::string diagnostics_report();

  CoreRef core_;
  platform::Ui& ui_;
  const AppContext& ctx_;
  AppState& state_;
  TrayState& tray_;
  Accounts& accounts_;
  SaveDialog save_dialog_;
  platform::Notifier* notifier_ = nullptr;
  Updater* updater_ = nullptr;
  VersionStart version_start_;
  Uploads uploads_;
  Downloads downloads_;
  Jobs jobs_;
  Guarded<std::optional<NotifyTarget>> pending_notify_target_;
  // Clicks of notifications shown by this handler reach it only while it lives.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Last member: destroyed (joined) first, while everything a call uses lives.
  Workers workers_;
};

// "chat-" + the chat id with every character other than an ASCII letter or
// digit replaced by one "_".
std::string chat_window_label(const std::string& chat);
// The save dialog's suggested name for `save_file`'s `name`.
std::string suggested_file_name(const Json& args);

}  // namespace lorvane::shell
