// The profile's secrets (MLS keys, the device key, the token) pass through
// temporary buffers on every save and load. Whatever a buffer held, it must
// be wiped before it goes back to the allocator: freed memory is reused by
// unrelated code and ends up in crash dumps. This test binary replaces the
// global operator delete so that every freed block is searched for a marker
// text while a case watches.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <string>

#include "account.h"
#include "client/store.h"
#include "lv/codec.h"
#include "platform.h"

namespace {

// Plain storage: the scan must not allocate.
std::atomic<bool> g_watching{false};
std::atomic<int> g_found{0};
char g_marker[96];
size_t g_marker_size = 0;

void scan(void* p) {
  if (!p || !g_watching.load(std::memory_order_relaxed)) return;
  size_t n = malloc_usable_size(p);
  if (n >= g_marker_size && memmem(p, n, g_marker, g_marker_size)) g_found.fetch_add(1);
}

}  // namespace

// New is replaced too, its nothrow forms included (the standard library's
// temporary buffers take those), so that both sides of every allocation are
// malloc's.
void* operator new(size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  scan(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  scan(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  scan(p);
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  scan(p);
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  scan(p);
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  scan(p);
  std::free(p);
}
#pragma GCC diagnostic pop

namespace lorvane {
namespace {

namespace fs = std::filesystem;

// Counts the freed blocks holding `marker` while `body` runs.
template <class F>
int freed_blocks_holding(std::string_view marker, F&& body) {
  EXPECT_LT(marker.size(), sizeof g_marker);
  std::memcpy(g_marker, marker.data(), marker.size());
  g_marker_size = marker.size();
  g_found = 0;
  g_watching = true;
  body();
  g_watching = false;
  return g_found.load();
}

class ProfileSecrets : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("secrets-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam()));
    fs::remove_all(dir_);
    if (GetParam()) set_profile_key(dir_, lv::Secret(32, 0x31), PlainFiles::accept);
  }
  void TearDown() override {
    set_profile_key(dir_, std::nullopt);
    fs::remove_all(dir_);
  }

  AccountState account() {
    SigningKey dev = SigningKey::from_seed(lv::Bytes(32, 0x5a)).value();
    std::string id = "gv:aaaaaaaaaaaaaaaaaaaaaaaa";
    auto mls = new_mls_identity(id, dev, std::nullopt).value();
    // A key whose stored text is the marker the MLS cases look for.
    mls.storage->put(lv::to_bytes("epoch-secret"), lv::Bytes(48, 0xa5));
    ApiSession s = new_api_session("http://127.0.0.1:9");
    s.set_token(std::string(kToken));
    return new_account_state(dir_, std::move(s), "hs.test", id, "me.hs.test", std::move(dev),
                             std::move(mls));
  }

  static constexpr std::string_view kToken = "token-that-must-not-linger-0123456789";
  const std::string mls_marker_ = lv::base64url_encode(lv::Bytes(48, 0xa5));
  const std::string device_marker_ = lv::base64url_encode(lv::Bytes(32, 0x5a));
  fs::path dir_;
};

TEST_P(ProfileSecrets, SavingLeavesNoMlsKeyInFreedMemory) {
  AccountState a = account();
  EXPECT_EQ(freed_blocks_holding(mls_marker_, [&] { ASSERT_TRUE(save_profile_state(a).ok()); }), 0);
  a.mls_identity.storage->put(lv::to_bytes("more"), lv::to_bytes("x"));
  EXPECT_EQ(freed_blocks_holding(mls_marker_, [&] { ASSERT_TRUE(persist_mls_state(a).ok()); }), 0);
}

TEST_P(ProfileSecrets, SavingLeavesNoDeviceKeyTokenAccountKeyOrLinkSecretInFreedMemory) {
  AccountState a = account();
  a.account_key = Key16{};
  a.account_key->fill(0x7b);
  a.link_secret = lv::Secret(32, 0x6c);
  const std::string raw_seed(32, '\x5a'), raw_account_key(16, '\x7b'), raw_link(32, '\x6c');
  for (std::string_view marker : {std::string_view(raw_seed), kToken,
                                  std::string_view(raw_account_key), std::string_view(raw_link)}) {
    // Every file is written afresh each time, as on the first save.
    a.runtime.written_files.clear();
    EXPECT_EQ(freed_blocks_holding(marker, [&] { ASSERT_TRUE(save_profile_state(a).ok()); }), 0)
        << "marker of " << marker.size() << " bytes starting "
        << int(static_cast<unsigned char>(marker[0]));
  }
}

TEST_P(ProfileSecrets, AFailedMlsWriteLeavesNoKeyInFreedMemory) {
  AccountState a = account();
  ASSERT_TRUE(save_profile_state(a).ok());
  a.mls_identity.storage->put(lv::to_bytes("more"), lv::to_bytes("x"));
  // A folder where the temporary file goes makes the write fail.
  fs::create_directory(profile_temp_path(dir_ / "mls.json"));
  EXPECT_EQ(freed_blocks_holding(mls_marker_, [&] { EXPECT_FALSE(persist_mls_state(a).ok()); }), 0);
}

TEST_P(ProfileSecrets, AStateFileThatFailsToParseLeavesNoSecretInFreedMemory) {
  AccountState a = account();
  ASSERT_TRUE(save_profile_state(a).ok());
  // Cut the file short after its secrets, so the parse fails at the end.
  std::string text = lv::to_string(decrypt_profile_file(dir_ / "state.json").value());
  ASSERT_NE(text.find(device_marker_), std::string::npos);
  ASSERT_NE(text.find(kToken), std::string::npos);
  text.pop_back();
  ASSERT_TRUE(encrypt_profile_file(dir_ / "state.json", lv::to_bytes(text)).ok());
  for (std::string_view marker : {std::string_view(device_marker_), kToken}) {
    EXPECT_EQ(freed_blocks_holding(marker, [&] { EXPECT_FALSE(load_profile_state(dir_).ok()); }), 0)
        << marker;
  }
}

TEST_P(ProfileSecrets, LoadingLeavesNoSecretInFreedMemory) {
  ASSERT_TRUE(save_profile_state(account()).ok());
  for (const std::string& marker : {mls_marker_, device_marker_, std::string(kToken)}) {
    // The loaded account lives on past the watch: only the load is judged.
    std::optional<lv::Result<AccountState>> loaded;
    EXPECT_EQ(freed_blocks_holding(marker, [&] { loaded.emplace(load_profile_state(dir_)); }), 0)
        << marker;
    ASSERT_TRUE(loaded->ok()) << loaded->error().text();
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndKeyed, ProfileSecrets, ::testing::Bool());

// The scan itself works: a freed copy of the marker is found.
TEST(FreedMemoryScan, FindsAFreedCopy) {
  EXPECT_EQ(freed_blocks_holding("find-me-in-freed-memory",
                                 [] {
                                   auto* s = new std::string("xx find-me-in-freed-memory xx");
                                   delete s;
                                 }),
            1);
}

}  // namespace
}  // namespace lorvane
