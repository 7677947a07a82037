// The program's entry points: profiles open through them as the store wrote
// them, and a plain profile opens under a new key only when that key was just
// made for it.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "client/chats.h"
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
  void put_plain_profile(const std::function<void(AccountState&)>& arrange = {}) {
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
    if (arrange) arrange(a);
    ASSERT_TRUE(save_profile_state(a).ok());
    fs::copy(plain, dir_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::remove_all(plain);
  }

  fs::path dir_;
  std::unique_ptr<core::Core> core_ = core::make_core(std::nullopt);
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
    core_->set_profile_key(dir_, lv::Secret(32, 3), c.source);
    if (!c.profile_before_key) put_plain_profile();
    auto loaded = core_->load_profile_state(dir_);
    ASSERT_EQ(loaded.ok(), c.opens) << (loaded.ok() ? "" : loaded.error().text());
    if (!c.opens) {
      EXPECT_NE(loaded.error().text().find("one of its files isn't"), std::string::npos)
          << loaded.error().text();
      continue;
    }
    const core::Client& client = **loaded;
    EXPECT_TRUE(core_->has_account(client));
    EXPECT_EQ(core_->handle(client), "me.hs.test");
    EXPECT_EQ(core_->account_id(client), "gv:aaaaaaaaaaaaaaaaaaaaaaaa");
    EXPECT_FALSE(core_->stream_open(client));
    EXPECT_EQ(core_->unread_total(client), 0u);
  }
}

// The badge's number comes from the loaded profile without the chat list,
// and is what the list's entries add up to.
TEST_F(CorePublic, TheUnreadTotalIsWhatTheChatListAddsUpTo) {
  const std::string bob = "gv:bbbbbbbbbbbbbbbbbbbbbbbb", cid = "gv:cccccccccccccccccccccccc",
                    dan = "gv:dddddddddddddddddddddddd";
  put_plain_profile([&](AccountState& a) {
    auto message = [](const std::string& from, bool out) {
      StoredMessage m;
      m.id = "AAAAAAAAAAAAAAAAAAAAA" + std::to_string(out);
      m.from = from;
      m.body = "hi";
      m.out = out;
      m.ts = 1700000000;
      return m;
    };
    a.peers[bob] = Contact{"bob.hs.test", std::nullopt, ContactState::contact};
    a.peers[cid] = Contact{"cid.hs.test", std::nullopt, ContactState::pending_in};
    a.peers[dan] = Contact{"dan.hs.test", std::nullopt, ContactState::pending_in};
    // Bob's chat: one read, one of ours, a deleted one, two unread.
    Chat& b = a.chats["d:" + bob];
    b.peer = bob;
    for (bool out : {false, true, false, false, false}) push_message(b, message(bob, out));
    b.messages[2].deleted = true;
    b.seen = 1;
    // Cid asks to be a contact and wrote once; Dan only asks.
    Chat& c = a.chats["d:" + cid];
    c.peer = cid;
    push_message(c, message(cid, false));
    Chat& g = a.chats["g:group"];
    g.kind = ChatKind::group;
    push_message(g, message(bob, false));
  });
  core_->set_profile_key(dir_, std::nullopt, core::KeySource::stored);
  auto loaded = core_->load_profile_state(dir_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  core::Client& client = **loaded;

  auto chats = core::value_of(core_->dispatch_command(client, "chats", nlohmann::json::object()));
  ASSERT_TRUE(chats.ok()) << chats.error().text();
  uint64_t listed = 0;
  for (const auto& chat : *chats) {
    listed += chat.value("unread", uint64_t(0));
    if (chat["state"] == "pending-in") ++listed;
  }
  EXPECT_EQ(chats->size(), 4u);
  EXPECT_EQ(listed, 2u + (1 + 1) + 1 + 1);
  EXPECT_EQ(core_->unread_total(client), listed);
}

TEST_F(CorePublic, AFolderWithoutStateGivesAnEmptyClient) {
  core_->set_profile_key(dir_, std::nullopt, core::KeySource::stored);
  EXPECT_FALSE(core_->load_profile_state(dir_).ok());
  core::ClientPtr client = core_->new_client(dir_);
  EXPECT_FALSE(core_->has_account(*client));
  EXPECT_EQ(core_->handle(*client), "");
  EXPECT_EQ(core_->account_id(*client), "");
  EXPECT_EQ(core_->unread_total(*client), 0u);
}

TEST_F(CorePublic, DiagnosticsNotesReachTheLog) {
  EXPECT_EQ(core_->diag_command("diag_note", {{"text", "core-public note"}}),
            nlohmann::json(nullptr));
  EXPECT_NE(core_->render_diagnostics().find("core-public note"), std::string::npos);
  EXPECT_EQ(core_->diag_command("frobnicate", nlohmann::json::object()), std::nullopt);
}

}  // namespace
}  // namespace lorvane
