// Accounts for the session tests: fresh profile folders and registration
// through the register command.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api.h"
#include "app.h"
#include "client/mod.h"
#include "client/session.h"
#include "json.h"
#include "lv/codec.h"
#include "lv/crypto.h"

namespace lorvane::testing {

// Sets the clock offset the client keeps back to none when a case ends, for
// cases against a server whose clock is elsewhere.
struct ClockReset {
  ~ClockReset() { set_clock_offset(0); }
};

// The folders fresh_dir handed out, removed when the test program ends:
// thousands of them left in the machine's temporary folder slow down
// whatever lists it later (a save dialog's completion of a typed path).
class FreshDirs : public ::testing::EmptyTestEventListener {
 public:
  static FreshDirs& instance() {
    // The listener list owns it once appended, and lives to the program's end.
    static FreshDirs* const dirs = [] {
      auto* d = new FreshDirs;
      ::testing::UnitTest::GetInstance()->listeners().Append(d);
      return d;
    }();
    return *dirs;
  }
  void add(const std::filesystem::path& dir) {
    std::lock_guard lock(mutex_);
    dirs_.push_back(dir);
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    std::lock_guard lock(mutex_);
    for (const auto& dir : dirs_) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    dirs_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::filesystem::path> dirs_;
};

// An empty folder of its own for each call.
inline std::filesystem::path fresh_dir(std::string_view tag) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info ? info->name() : "x");
  for (char& c : name)
    if (c == '/') c = '_';
  auto dir =
      std::filesystem::path(::testing::TempDir()) /
      ("session-" + name + "-" + std::string(tag) + "-" + lv::hex_encode(lv::random_bytes(4)));
  std::filesystem::remove_all(dir);
  FreshDirs::instance().add(dir);
  return dir;
}

inline JsonValue register_args(std::string_view server, std::string_view name,
                               std::string_view invite = "") {
  JsonValue args = json_object({{"server", json_text(server)}, {"name", json_text(name)}});
  if (!invite.empty()) args.push_member("invite", json_text(invite));
  return args;
}

// A command through the command table that must succeed: its reply, or null
// with the failure recorded.
inline nlohmann::json run_command(Client& c, const char* name,
                                  nlohmann::json args = nlohmann::json::object()) {
  auto r = dispatch_command(c, name, args);
  EXPECT_TRUE(r.ok()) << name << ": " << r.error().text();
  return r.ok() ? *r : nlohmann::json();
}

// A command that must fail: its error text, or "" with the success recorded.
inline std::string failing_command(Client& c, const char* name,
                                   nlohmann::json args = nlohmann::json::object()) {
  auto r = dispatch_command(c, name, args);
  EXPECT_FALSE(r.ok()) << name << " gave " << r->dump();
  return r.ok() ? "" : r.error().text();
}

struct Registered {
  Client client;
  nlohmann::json reply;
  AccountState& account() { return *client.account_state; }
};

// Registers `name` on the server at `url` in a fresh folder; fails the test
// when that doesn't work.
inline Registered register_on(const std::string& url, std::string_view name,
                              std::string_view invite = "") {
  Client client(fresh_dir(name));
  auto reply = sign_up(client, register_args(url, name, invite));
  EXPECT_TRUE(reply.ok()) << reply.error().text();
  if (!reply.ok()) return {std::move(client), nlohmann::json()};
  EXPECT_FALSE(reply->contains("warning")) << reply->dump();
  return {std::move(client), std::move(*reply)};
}

// A fresh invite code of `r`'s, made with the create_invite command.
inline std::string invite_of(Registered& r, nlohmann::json args = nlohmann::json::object()) {
  auto made = dispatch_command(r.client, "create_invite", args);
  EXPECT_TRUE(made.ok()) << made.error().text();
  return made.ok() ? made->get<std::string>() : std::string();
}

}  // namespace lorvane::testing
