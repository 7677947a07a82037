// The shell: set-up, the command handler behind the page's bridge, the
// account list and the commands the shell answers itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_config.h"
#include "core_api.h"
#include "platform/credentials.h"
#include "platform/ui.h"
#include "state.h"

namespace lorvane::shell {

// The credential store's fixed service name (not the application identifier).
inline constexpr const char* kCredentialService = "app.lorvane.profile-key";

struct Environment {
  // LORVANE_PROFILE: set counts even when empty.
  std::optional<std::string> profile;
  std::vector<std::string> argv;
};

// Builds the tray; the error says why there is none.
using TrayBuilder = std::function<lv::Result<std::pair<std::shared_ptr<TrayItem>,
                                                       std::shared_ptr<TrayItem>>>(bool dnd)>;

// Where a save dialog lets the user pick a file; nullopt when cancelled.
using SaveDialog = std::function<std::optional<std::string>(
    const std::string& suggested_name, const std::optional<fs::path>& start_folder)>;

struct NotifyTarget {
  std::optional<std::string> chat, account;
};

class Shell {
 public:
  Shell(Core& core, platform::Ui& ui, platform::CredentialStore& store, const AppContext& ctx);

  void set_tray_builder(TrayBuilder b) { tray_builder_ = std::move(b); }
  void set_save_dialog(SaveDialog d) { save_dialog_ = std::move(d); }

  // The setup hook: base folder, settings, tray, profiles, title.
  lv::Status setup(const Environment& env);

  // An application command from the page (`call` and the direct shell
  // commands); `reply` may run on any thread. Answers false for a name that
  // is not an application command.
  using Reply = std::function<void(lv::Result<Json>)>;
  bool handle(const std::string& window_label, const std::string& cmd, const Json& args,
              Reply reply);

  // The body of `call`; runs on a blocking worker.
  lv::Result<Json> run_call(const std::string& cmd, Json args);
  lv::Result<std::shared_ptr<ClientCell>> active_profile();
  void set_main_title(const std::string& handle);

  // Window close request for `label`: true when the close is to be prevented
  // (the window was hidden instead).
  bool on_close_requested(const std::string& label);
  // A page started listening to `event`; pending alerts go to it.
  void on_listen(const std::string& window_label, const std::string& event);

  // The account list.
  ProfileSlot open_profile(const fs::path& dir);
  void save_accounts();

  AppState& state() { return *state_; }
  TrayState& tray() { return *tray_; }
  bool has_state() const { return state_ != nullptr; }
  const AppContext& context() const { return ctx_; }
  std::atomic<bool>& quitting() { return quitting_; }

 private:
  lv::Result<Json> direct(const std::string& window_label, const std::string& cmd,
                          const Json& args);
  lv::Result<Json> apply_dnd(bool on);
  std::optional<lv::Result<Json>> account_command(const std::string& cmd, const Json& args);
  lv::Result<Json> accounts();
  lv::Result<Json> add_account();
  lv::Result<Json> switch_account(size_t index);
  lv::Result<Json> remove_account(size_t index);
  lv::Result<Json> account_avatar(size_t index);
  lv::Result<Json> cancel_add_account();
  lv::Result<Json> open_chat(const std::string& chat, const std::string& title);
  std::string diagnostics_report();
  void delete_profile_files(const fs::path& dir, const std::vector<ProfileSlot>& remaining,
                            bool ignore_errors, lv::Status* status);
  void forget_profile_key(const fs::path& dir, const std::vector<ProfileSlot>& remaining);

  Core& core_;
  platform::Ui& ui_;
  platform::CredentialStore& store_;
  const AppContext& ctx_;
  TrayBuilder tray_builder_;
  SaveDialog save_dialog_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<TrayState> tray_;
  std::atomic<bool> quitting_{false};
  Guarded<std::optional<NotifyTarget>> pending_notify_target_;
  bool profile_env_set_ = false;
};

// "chat-" + the chat id with every character other than an ASCII letter or
// digit replaced by one "_".
std::string chat_window_label(const std::string& chat);
// The save dialog's suggested name for `save_file`'s `name`.
std::string suggested_file_name(const Json& args);
// The account list file's text for these profile folders.
std::string accounts_json(const fs::path& base, const std::vector<fs::path>& dirs, size_t active);
// Profile folders and active index from the account list file's text.
std::pair<std::vector<fs::path>, size_t> parse_accounts(const fs::path& base,
                                                        const std::optional<std::string>& text);

}  // namespace lorvane::shell
