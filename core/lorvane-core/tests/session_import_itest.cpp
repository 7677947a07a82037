// Bringing an existing profile folder into the profile just opened for it.
#include <gtest/gtest.h>

#include <fstream>

#include "client/session.h"
#include "client/store.h"
#include "lv/crypto.h"
#include "platform.h"
#include "support/homeserver.h"
#include "support/session_accounts.h"

namespace lorvane {
namespace {

namespace fs = std::filesystem;
using testing::fresh_dir;

// Imports a signed-in account's profile folder into a second folder and checks the files, the new
// session and the error texts. A folder's key is set with set_profile_key, and it has to be there
// before the import for the copies to be sealed. Files are then read either as they lie on disk,
// which shows whether they are sealed, or through decrypt_profile_file, which gives their content.
// Since an import signs in again, the source accounts are registered on a running homeserver.
lv::Bytes raw(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return lv::Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Import : ::testing::Test {
  static void SetUpTestSuite() {
    hs = new TestHomeserver("import.test");
    ASSERT_TRUE(hs->ok()) << hs->error();
  }
  static void TearDownTestSuite() {
    delete hs;
    hs = nullptr;
  }
  static TestHomeserver* hs;
};
TestHomeserver* Import::hs = nullptr;

TEST_F(Import, PlainSourceEndsUpSealedAndSignedIn) {
  auto reg = testing::register_on(hs->url(), "ivy");
  ASSERT_TRUE(reg.client.account_state);
  const fs::path source = reg.client.profile_dir;
  // Gives the source a draft, without which the check that no drafts.json reaches the destination
  // would prove nothing.
  ASSERT_TRUE(set_draft(source, "d:x", "unsent").ok());
  const fs::path dest = fresh_dir("dest");
  set_profile_key(dest, lv::random_secret(32));

  auto imported = import_profile_dir(source, dest);
  ASSERT_TRUE(imported.ok()) << imported.error().text();
  ASSERT_TRUE(imported->account_state);
  EXPECT_EQ(imported->profile_dir, dest);
  EXPECT_EQ(imported->account_state->id, reg.account().id);
  ASSERT_TRUE(imported->account_state->session.token());
  // The import signs in for itself, so the new profile has its own token and doesn't share the
  // source's session.
  EXPECT_NE(imported->account_state->session.token(), reg.account().session.token());

  set_profile_key(dest, std::nullopt);
  // Counts the files really compared. Those the source lacks are skipped, so without the minimum
  // of two the loop could pass having checked no seal at all.
  size_t copied = 0;
  for (const char* name : {"state.json", "mls.json", "chats.json", "history.json", "chains.json",
                           "log.json", "profiles.json"}) {
    if (!fs::exists(source / name)) {
      EXPECT_FALSE(fs::exists(dest / name)) << name;
      continue;
    }
    ++copied;
    lv::Bytes sealed = raw(dest / name);
    ASSERT_GE(sealed.size(), 4u) << name;
    EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 4), "LVP1") << name;
  }
  EXPECT_GE(copied, 2u);
  EXPECT_FALSE(fs::exists(dest / "drafts.json"));
}

TEST_F(Import, CopiesOnlyWhatIsThereAndReadsBackTheSame) {
  auto reg = testing::register_on(hs->url(), "jay");
  ASSERT_TRUE(reg.client.account_state);
  // This folder has no key registered and its two files are plain copies, so their bytes can be
  // compared directly with the decrypted ones.
  const fs::path source = fresh_dir("two-files");
  fs::create_directories(source);
  for (const char* name : {"state.json", "mls.json"})
    fs::copy_file(reg.client.profile_dir / name, source / name);
  const fs::path dest = fresh_dir("dest");
  auto key = lv::random_secret(32);
  set_profile_key(dest, key);
  auto imported = import_profile_dir(source, dest);
  ASSERT_TRUE(imported.ok()) << imported.error().text();
  for (const char* name : {"state.json", "mls.json"}) {
    auto back = decrypt_profile_file(dest / name);
    ASSERT_TRUE(back.ok()) << name;
    // state.json was saved again after sign-in; mls.json is as copied.
    if (std::string(name) == "mls.json") {
      EXPECT_EQ(*back, raw(source / name));
    }
  }
  EXPECT_FALSE(fs::exists(dest / "log.json"));
  // The key has to stay registered until both files have been read back, so it is withdrawn last.
  set_profile_key(dest, std::nullopt);
}

TEST_F(Import, Refusals) {
  auto reg = testing::register_on(hs->url(), "kim");
  ASSERT_TRUE(reg.client.account_state);
  const fs::path source = reg.client.profile_dir;

  // Importing a folder into itself is stopped because the destination already holds an account,
  // before anything is written over.
  auto itself = import_profile_dir(source, source);
  ASSERT_FALSE(itself.ok());
  EXPECT_EQ(itself.error().text(), "there's already an account here");

  const fs::path empty = fresh_dir("empty");
  // The folder is created so that the error is about the absent state.json and not about an absent
  // folder.
  fs::create_directories(empty);
  auto nothing = import_profile_dir(empty, fresh_dir("dest"));
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().text(),
            empty.string() + " doesn't contain a Lorvane profile (no state.json)");

  // A sealed source whose key isn't registered: nothing gets copied.
  const fs::path sealed = fresh_dir("sealed");
  fs::create_directories(sealed);
  // The key is registered just long enough to write a sealed state.json. After that the import
  // finds the file but can't open it.
  set_profile_key(sealed, lv::random_secret(32));
  ASSERT_TRUE(encrypt_profile_file(sealed / "state.json", raw(source / "state.json")).ok());
  set_profile_key(sealed, std::nullopt);
  const fs::path dest = fresh_dir("dest");
  auto locked = import_profile_dir(sealed, dest);
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().text(), "this profile is encrypted, and its key isn't available");
  EXPECT_FALSE(fs::exists(dest / "state.json"));
}

TEST_F(Import, SignInFailureIsTheError) {
  // Has its own homeserver because it must be stopped after registration; stopping the shared one
  // would break the other tests.
  TestHomeserver gone("gone.test");
  ASSERT_TRUE(gone.ok()) << gone.error();
  auto reg = testing::register_on(gone.url(), "lee");
  ASSERT_TRUE(reg.client.account_state);
  gone.stop();
  auto imported = import_profile_dir(reg.client.profile_dir, fresh_dir("dest"));
  ASSERT_FALSE(imported.ok());
  // Only the beginning is compared, as the rest is the transport's own wording. A folder that was
  // copied but couldn't sign in counts as a failed import.
  EXPECT_EQ(imported.error().text().rfind("transport: ", 0), 0u) << imported.error().text();
}

}  // namespace
}  // namespace lorvane
