// The account list: opening profile folders with their keys from the
// credential store, "accounts.json", and the six account commands of `call`.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command_table.h"
#include "core_ref.h"
#include "platform/credentials.h"
#include "platform/ui.h"
#include "state.h"

namespace lorvane::shell {

// The credential store's fixed service name (not the application identifier).
inline constexpr const char* kCredentialService = "app.lorvane.profile-key";

// Refusal of every core command on a profile whose key can't be had: nothing
// may be created over the account it holds.
inline constexpr const char* kLockedProfile =
    "this profile's key isn't available from the keychain, so its account stays closed";

class Accounts {
 public:
  Accounts(CoreRef core, platform::Ui& ui, platform::CredentialStore& store, AppState& state)
      : core_(core), ui_(ui), store_(store), state_(state) {}

  // Never fails: problems go to standard error and leave the slot without a
  // key, without an account, or closed (`KeyState::unavailable`).
  ProfileSlot open_profile(const fs::path& dir);
  // Opening the listed profiles can take seconds, so it may run on a thread
  // of its own: begin_load marks the list as not there yet, load opens every
  // folder, publishes the slots with the active index, runs `loaded` with the
  // active account's handle (if it has one), and only then lets the waiting
  // account commands, active_slot and wait_loaded through.
  void begin_load();
  void load(const std::vector<fs::path>& dirs, size_t active,
            const std::function<void(const std::string& handle)>& loaded);
  void wait_loaded();
  void save_accounts();
  // A new reference to the active slot's client; active_slot with its folder
  // and key state.
  lv::Result<std::shared_ptr<ClientCell>> active_profile();
  lv::Result<ProfileSlot> active_slot();

  // `accounts`, `add_account`, `switch_account`, `remove_account`,
  // `account_avatar`, `cancel_add_account`: each waits for the list to load.
  static std::span<const ShellCommand<Accounts>> commands();

 private:
  lv::Result<Json> accounts();
  lv::Result<Json> add_account();
  lv::Result<Json> switch_account(size_t index);
  lv::Result<Json> remove_account(size_t index);
  lv::Result<Json> account_avatar(size_t index);
  lv::Result<Json> cancel_add_account();
  void close_stream_of_active();
  void delete_profile_files(const fs::path& dir, const std::vector<ProfileSlot>& remaining,
                            bool ignore_errors, lv::Status* status);
  void forget_profile_key(const fs::path& dir, const std::vector<ProfileSlot>& remaining);

  CoreRef core_;
  platform::Ui& ui_;
  platform::CredentialStore& store_;
  AppState& state_;
  std::mutex load_m_;
  std::condition_variable load_done_;
  bool loaded_ = true;
};

// Sets the main window's title to "Lorvane - @{handle}".
void set_main_title(platform::Ui& ui, const std::string& handle);
// What the page is told about a profile's files: "encrypted", "unencrypted"
// or "locked".
const char* storage_name(KeyState key);
// The account list file's text for these profile folders.
std::string accounts_json(const fs::path& base, const std::vector<fs::path>& dirs, size_t active);
// Profile folders and active index from the account list file's text.
std::pair<std::vector<fs::path>, size_t> parse_accounts(const fs::path& base,
                                                        const std::optional<std::string>& text);

}  // namespace lorvane::shell
