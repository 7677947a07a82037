// The shell: the setup hook that builds its state (settings, tray, profiles,
// title), the owner of the account list and the command handler, and the
// main window's close rule.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
#include "app_config.h"
#include "commands.h"
#include "core_ref.h"
#include "platform/credentials.h"
#include "platform/ui.h"
#include "pump.h"
#include "state.h"

namespace lorvane::shell {

struct Environment {
  // LORVANE_PROFILE: set counts even when empty.
  std::optional<std::string> profile;
  std::vector<std::string> argv;
};

// Builds the tray; the error says why there is none.
using TrayBuilder =
    std::function<lv::Result<std::pair<std::shared_ptr<TrayItem>, std::shared_ptr<TrayItem>>>(
        bool dnd)>;

class Shell {
 public:
  Shell(CoreRef core, platform::Ui& ui, platform::CredentialStore& store, const AppContext& ctx);
  ~Shell();

  void set_tray_builder(TrayBuilder b) { tray_builder_ = std::move(b); }
  void set_save_dialog(SaveDialog d);
  void set_notifier(platform::Notifier* n);
  void set_updater(Updater* u);
  // Registers the lorvane: scheme for this user; run by setup when
  // LORVANE_PROFILE is not set.
  void set_url_scheme_registrar(std::function<lv::Status()> r) { register_scheme_ = std::move(r); }
  // Where work for the main loop goes from another thread (the title once the
  // profiles are open); without one it runs on the calling thread.
  using MainLoopPost = std::function<void(std::function<void()>)>;
  void set_main_loop_post(MainLoopPost p) { post_ = std::move(p); }
  // The background pump's clock and sleep (tests); the steady clock otherwise.
  void set_pump_timing(std::optional<PumpTiming> t) { pump_timing_ = std::move(t); }

  // The setup hook: base folder, settings, tray, then the profiles and the
  // title on a loader thread, so the window and the page needn't wait for
  // them; account commands wait for the loader instead.
  lv::Status setup(const Environment& env);
  // Returns once the loader of the last setup has published the profiles.
  void wait_loaded();

  // The command handler (see Commands); false before setup.
  using Reply = Commands::Reply;
  bool handle(const std::string& window_label, const std::string& cmd, const Json& args,
              Reply reply);
  lv::Result<Json> run_call(const std::string& cmd, const Json& args);
  // Waits for the running calls; the program's last step before the shell goes.
  void shut_down(const std::function<void()>& while_waiting = nullptr);

  // A later start's arguments, handed over by the single-instance handling:
  // its notification link is acted on, else the main window comes back.
  void on_second_instance(const std::vector<std::string>& argv);

  // A chosen tray menu entry (main thread): open, dnd, quit.
  void on_tray_menu_event(const std::string& id);

  // Window close request for `label`: true when the close is to be prevented
  // (the window was hidden instead).
  bool on_close_requested(const std::string& label);

  // The profiles, as the loader published them (waits for it).
  AppState& state() {
    wait_loaded();
    return *state_;
  }
  TrayState& tray() { return *tray_; }
  Accounts& accounts() {
    wait_loaded();
    return *accounts_;
  }
  bool has_state() const { return state_ != nullptr; }
  const AppContext& context() const { return ctx_; }
  std::atomic<bool>& quitting() { return quitting_; }

 private:
  CoreRef core_;
  platform::Ui& ui_;
  platform::CredentialStore& store_;
  const AppContext& ctx_;
  TrayBuilder tray_builder_;
  SaveDialog save_dialog_;
  platform::Notifier* notifier_ = nullptr;
  Updater* updater_ = nullptr;
  std::function<lv::Status()> register_scheme_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<TrayState> tray_;
  std::unique_ptr<Accounts> accounts_;
  std::unique_ptr<Commands> commands_;
  std::atomic<bool> quitting_{false};
  MainLoopPost post_;
  // Opens the profiles; joined before a second setup and at shut-down, so it
  // never outlives the state it fills.
  std::thread loader_;
  void join_loader();
  // Runs for the life of the shell; stopped and joined before the state goes.
  std::optional<PumpTiming> pump_timing_;
  std::unique_ptr<Pump> pump_;
  std::thread pump_thread_;
  void start_pump();
  void stop_pump();
};

}  // namespace lorvane::shell
