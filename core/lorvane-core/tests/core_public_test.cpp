// The program's entry points: profiles open through them as the store wrote
// them, and a plain profile opens under a new key only when that key was just
// made for it.
#include <gtest/gtest.h>

#include <fstream>

#include "client/store.h"
#include "lorvane/core.h"
#include "platform.h"

namespace lorvane {
namespace {

namespace fs = std::filesystem;

class CorePublic : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("core-public-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    lorvane::set_profile_key(dir_, std::nullopt);
    fs::remove_all(dir_);
  }

  // Saves an account into a folder that has no key, then copies its files in.
  void put_plain_profile() {
    fs::path plain = dir_.string() + "-plain";
    fs::remove_all(plain);
    fs::create_directories(plain);
    SigningKey dev = SigningKey::from_seed(lv::Bytes(32, 7)).value();
    std::string id = "gv:aaaaaaaaaaaaaaaaaaaaaaaa";
    auto mls = new_mls_identity(id, dev, std::nullopt).value();
    ApiSession s = new_api_session("http://127.0.0.1:9");
    s.set_client_base("http://127.0.0.1:9/api/");
    AccountState a = new_account_state(plain, std::move(s), "hs.test", id, "me.hs.test",
                                       std::move(dev), std::move(mls));
    ASSERT_TRUE(save_profile_state(a).ok());
    fs::copy(plain, dir_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::remove_all(plain);
  }

  fs::path dir_;
};

TEST_F(CorePublic, APlainProfileOpensUnderAKeyOnlyWhenTheKeyWasJustMade) {
  struct Case {
    const char* name;
    bool profile_before_key;
    core::KeySource source;
    bool opens;
  };
  const Case cases[] = {
      {"just made for an existing profile", true, core::KeySource::just_made, true},
      {"kept from before", true, core::KeySource::stored, false},
      // Nothing was there when the key was made: a plain state showing up
      // later is not the profile the key was made for.
      {"just made for an empty folder", false, core::KeySource::just_made, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.profile_before_key) put_plain_profile();
    core::set_profile_key(dir_, lv::Secret(32, 3), c.source);
    if (!c.profile_before_key) put_plain_profile();
    auto loaded = core::load_profile_state(dir_);
    ASSERT_EQ(loaded.ok(), c.opens) << (loaded.ok() ? "" : loaded.error().text());
    if (!c.opens) {
      EXPECT_NE(loaded.error().text().find("one of its files isn't"), std::string::npos)
          << loaded.error().text();
      continue;
    }
    const Client& client = **loaded;
    EXPECT_TRUE(core::has_account(client));
    EXPECT_EQ(core::handle(client), "me.hs.test");
    EXPECT_EQ(core::account_id(client), "gv:aaaaaaaaaaaaaaaaaaaaaaaa");
    EXPECT_FALSE(core::stream_open(client));
  }
}

TEST_F(CorePublic, AFolderWithoutStateGivesAnEmptyClient) {
  core::set_profile_key(dir_, std::nullopt, core::KeySource::stored);
  EXPECT_FALSE(core::load_profile_state(dir_).ok());
  core::ClientPtr client = core::new_client(dir_);
  EXPECT_FALSE(core::has_account(*client));
  EXPECT_EQ(core::handle(*client), "");
  EXPECT_EQ(core::account_id(*client), "");
}

TEST_F(CorePublic, DiagnosticsNotesReachTheLog) {
  EXPECT_EQ(core::diag_command("diag_note", {{"text", "core-public note"}}),
            nlohmann::json(nullptr));
  EXPECT_NE(core::render_diagnostics().find("core-public note"), std::string::npos);
  EXPECT_EQ(core::diag_command("frobnicate", nlohmann::json::object()), std::nullopt);
}

}  // namespace
}  // namespace lorvane
