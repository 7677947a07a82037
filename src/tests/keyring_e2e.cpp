// The profile key in a real Secret Service: gnome-keyring on a private
// session bus, with its keyrings in a temporary home.
#include <gtest/gtest.h>

#include <thread>

#include "platform/credentials.h"
#include "support/shell_fixture.h"

namespace lorvane::testing {
namespace {

using shell::Json;

class Keyring : public ShellTest {
 protected:
  static void SetUpTestSuite() {
    home_ = new fs::path(temp_dir("keyring-home"));
    ::setenv("HOME", home_->c_str(), 1);
    ::setenv("XDG_DATA_HOME", (*home_ / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home_->c_str(), 1);
    bus_ = new SessionBus();
    // A password on standard input creates and unlocks the login keyring without a prompt.
    keyring_ = new Child({"sh", "-c",
                          "printf 'lorvane-test' | exec gnome-keyring-daemon --foreground --unlock "
                          "--components=secrets"},
                         {}, false, true);
    auto store = platform::make_secret_service_store();
    // Ready once the login collection takes an entry (it appears after the service).
    lv::Bytes probe(1, 1);
    for (int ready = 0, i = 0; ready < 3 && i < 600; ++i) {  // up to a minute on a loaded machine
      bool ok = store->store("probe", "probe", lv::view(probe)).ok() &&
                store->read("probe", "probe").kind == platform::CredentialRead::Kind::Found;
      ready = ok ? ready + 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    (void)store->remove("probe", "probe");
  }
  static void TearDownTestSuite() {
    delete keyring_;
    delete bus_;
    fs::remove_all(*home_);
    delete home_;
  }

  static fs::path* home_;
  static SessionBus* bus_;
  static Child* keyring_;
};

fs::path* Keyring::home_ = nullptr;
SessionBus* Keyring::bus_ = nullptr;
Child* Keyring::keyring_ = nullptr;

TEST_F(Keyring, StoresFindsAndForgetsProfileKeys) {
  auto real = platform::make_secret_service_store();
  ASSERT_TRUE(real->open().ok()) << real->open().error().text();
  const std::string service = shell::kCredentialService;
  const std::string user = (base / "p").string();

  EXPECT_EQ(real->read(service, user).kind, platform::CredentialRead::Kind::Missing);
  lv::Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 7);
  key[5] = 0;  // binary secrets keep their zero bytes
  ASSERT_TRUE(real->store(service, user, lv::view(key)).ok());
  auto read = real->read(service, user);
  ASSERT_EQ(read.kind, platform::CredentialRead::Kind::Found);
  EXPECT_EQ(lv::Bytes(read.secret.begin(), read.secret.end()), key);
  EXPECT_EQ(real->read(service + ".other", user).kind, platform::CredentialRead::Kind::Missing);
  ASSERT_TRUE(real->remove(service, user).ok());
  EXPECT_EQ(real->read(service, user).kind, platform::CredentialRead::Kind::Missing);
  EXPECT_TRUE(real->remove(service, user).ok());
}

TEST_F(Keyring, TheShellFindsItsKeyAgainAcrossStartsAndSpellings) {
  auto real = platform::make_secret_service_store();
  // The shell over the real store instead of the fake one.
  sh = std::make_unique<shell::Shell>(core, ui, *real, ctx);
  shell::Environment env;
  env.profile = base.string() + "/./";
  ASSERT_TRUE(sh->setup(env).ok());
  sh->wait_loaded();
  ASSERT_EQ(core.keys.count(base.string()), 1u);
  lv::Secret first = core.keys[base.string()];
  EXPECT_EQ(first.size(), 32u);
  ASSERT_TRUE(sh->run_call("add_account", Json::object()).ok());
  fs::path added = dirs()[1];
  lv::Secret added_key = core.keys[added.string()];

  // A later start, the base named differently, finds both keys.
  core.keys.clear();
  sh = std::make_unique<shell::Shell>(core, ui, *real, ctx);
  env.profile = (base / "accounts" / "..").string();
  ASSERT_TRUE(sh->setup(env).ok());
  sh->wait_loaded();
  EXPECT_EQ(core.keys[base.string()], first);
  EXPECT_EQ(core.keys[added.string()], added_key);

  // Removing an account deletes its credential and nothing else.
  ASSERT_TRUE(sh->run_call("remove_account", Json{{"index", 1}}).ok());
  EXPECT_EQ(real->read(shell::kCredentialService, added.string()).kind,
            platform::CredentialRead::Kind::Missing);
  EXPECT_EQ(real->read(shell::kCredentialService, base.string()).kind,
            platform::CredentialRead::Kind::Found);
  EXPECT_EQ((*sh->run_call("accounts", Json::object()))[0]["storage"], "encrypted");
  (void)real->remove(shell::kCredentialService, base.string());
}

}  // namespace
}  // namespace lorvane::testing
