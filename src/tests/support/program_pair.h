// Two real programs at once under one Xvfb, each with its own profile folder,
// home folder and WebKitWebDriver, signed in to accounts on two federated
// loopback homeservers. One pair serves a whole scenario: starting programs
// and registering is the slow part.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/desktop.h"
#include "support/homeserver.h"
#include "support/program_driver.h"

namespace lorvane::testing {

struct ProgramUser {
  std::string name;
  std::filesystem::path profile, home;
  std::unique_ptr<ProgramWindow> window;
  // Added to the program's environment at every start (a session bus, say).
  std::map<std::string, std::string> env;
  // Filled by registration.
  std::string id, handle, words;
  // The direct chat with the other user, "d:" and the other's id.
  std::string chat;

  // The folder the save dialog opens: the home's Downloads.
  std::filesystem::path downloads() const { return home / "Downloads"; }
  nlohmann::json call(const std::string& cmd,
                      const nlohmann::json& args = nlohmann::json::object()) {
    return window->call(cmd, args);
  }
  // The program's environment: its own home and XDG folders, then `env`.
  std::map<std::string, std::string> environment() const;
};

// Starts `u.name`'s program, with a profile and a home folder of its own
// (u.profile, u.home; the caller removes them) and `env` added to its
// environment, and registers it on `server` through the page's `call`, or
// with `onboard` through the onboarding screen as a user does; fills u.id,
// u.handle and u.words. Empty on success, else what failed.
std::string start_program_user(ProgramUser& u, const TestHomeserver& server,
                               const std::map<std::string, std::string>& env = {},
                               bool onboard = false);
// Removes the program user's window, then its folders.
void end_program_user(ProgramUser& u);

// Polls `check` every `every` until it holds; false once `timeout` passed.
bool poll_until(const std::function<bool()>& check, std::chrono::milliseconds timeout,
                std::chrono::milliseconds every = std::chrono::milliseconds(250));

struct ProgramPairOptions {
  // The screenshots' folder under <build>/screenshots.
  std::string screenshots = "program";
  std::vector<std::string> first_server_args, second_server_args;
  // Added to Ann's and Ben's program environments.
  std::map<std::string, std::string> ann_env, ben_env;
  // Registration through the onboarding screen instead of `register`.
  bool onboard = false;
};

class ProgramPair {
 public:
  // `scenario` names the screenshots, <build>/screenshots/program/<scenario>-NN-<step>-<user>.png.
  // `second_server_args` go to the second homeserver.
  explicit ProgramPair(std::string scenario, std::vector<std::string> second_server_args = {});
  ProgramPair(std::string scenario, ProgramPairOptions options);
  ~ProgramPair();
  ProgramPair(const ProgramPair&) = delete;
  ProgramPair& operator=(const ProgramPair&) = delete;

  // Starts both servers and both programs and registers "ann" on the first
  // server and "ben" on the second, through the page's `call`. Empty on
  // success, else what failed.
  std::string start();
  // Ann hands out an invite code, Ben adds her with it, Ann accepts: both
  // hold a direct chat whose group is ready. Empty on success.
  std::string befriend();

  ProgramUser& ann() { return users_[0]; }
  ProgramUser& ben() { return users_[1]; }
  const TestHomeserver& first_server() const { return *first_; }
  const TestHomeserver& second_server() const { return *second_; }

  // A picture of each window for `step`; never fails the test.
  void screenshot(const std::string& step);

  // `who`'s last page of its direct chat once `check` holds for it; the last
  // page read otherwise (the caller's expectations then say what is missing).
  nlohmann::json wait_for_history(ProgramUser& who,
                                  const std::function<bool(const nlohmann::json&)>& check,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(45));
  // `who`'s chat list entry for `chat` once `check` holds for it; null when it never did.
  nlohmann::json wait_for_chat(ProgramUser& who, const std::string& chat,
                               const std::function<bool(const nlohmann::json&)>& check,
                               std::chrono::milliseconds timeout = std::chrono::seconds(45));

 private:
  std::string scenario_;
  ProgramPairOptions options_;
  int shots_ = 0;
  std::optional<Xvfb> xvfb_;
  std::unique_ptr<TestHomeserver> first_, second_;
  ProgramUser users_[2];
};

// The message of a history page whose field `key` equals `value`; null when none.
nlohmann::json message_where(const nlohmann::json& page, const std::string& key,
                             const nlohmann::json& value);

}  // namespace lorvane::testing
