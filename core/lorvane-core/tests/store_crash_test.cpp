// A process killed at a random moment while it saves a profile leaves every
// file either as it was or as the save meant it to be. The test runs its own
// binary as the saving child (StoreCrash.SaverChild, skipped unless the
// environment names a profile) and kills it with SIGKILL.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "client/store.h"
#include "lv/codec.h"
#include "platform.h"
#include "support/killed_child.h"

namespace lorvane {
namespace {

namespace fs = std::filesystem;

const lv::Secret kProfileKey(32, 0x5a);
constexpr const char* kDirVar = "LORVANE_TEST_SAVER_DIR";

SigningKey other_key() { return SigningKey::from_seed(lv::Bytes(32, 2)).value(); }

// Every file of the profile carries the generation number of the save that
// wrote it.
void stamp(AccountState& a, uint64_t gen) {
  std::string g = std::to_string(gen);
  a.mls_identity.storage->put(lv::to_bytes("gen"), lv::to_bytes(g));
  Chat& c = a.chats["d:gen"];
  c.messages.resize(400);
  for (size_t i = 0; i < c.messages.size(); ++i) {
    c.messages[i].body = "gen " + g + " message " + std::to_string(i);
    c.messages[i].ts = gen;
  }
  a.signed_originals["gen"] = {g};
  a.known_accounts["gv:gen"].chain =
      std::vector<SignedEnvelope>{sign_object("gen-" + g, JsonValue::map(), other_key()).value()};
  a.profiles["gv:gen"] =
      read_profile_record(
          sign_object("profile", json_object({{"v", json_uint(gen)}}), other_key()).value())
          .value();
  a.account_version = gen;
}

struct Gens {
  uint64_t mls, chats, log, chains, profiles, state;
};

Gens generations(const AccountState& a) {
  Gens g;
  g.mls = std::stoull(lv::to_string(*a.mls_identity.storage->get(lv::to_bytes("gen"))));
  const std::string& body = a.chats.at("d:gen").messages.at(0).body;
  g.chats = std::stoull(body.substr(4));
  g.log = std::stoull(a.signed_originals.at("gen").at(0));
  g.chains = std::stoull(a.known_accounts.at("gv:gen").chain->at(0).t.substr(4));
  g.profiles = a.profiles.at("gv:gen").v;
  g.state = a.account_version;
  return g;
}

TEST(StoreCrash, SaverChild) {
  const char* dir = std::getenv(kDirVar);
  if (!dir) GTEST_SKIP() << "runs only as the child of KilledWhileSaving";
  set_profile_key(dir, kProfileKey);
  AccountState a = load_profile_state(dir).value();
  if (!testing::tell_parent_started()) _exit(4);
  for (uint64_t gen = generations(a).state + 1;; ++gen) {
    stamp(a, gen);
    if (!save_profile_state(a).ok()) _exit(3);
  }
}

TEST(StoreCrash, KilledWhileSaving) {
  fs::path dir = fs::path(::testing::TempDir()) / ("store-crash-" + std::to_string(getpid()));
  fs::remove_all(dir);
  set_profile_key(dir, kProfileKey);
  {
    SigningKey dev = SigningKey::from_seed(lv::Bytes(32, 1)).value();
    ApiSession s = new_api_session("http://127.0.0.1:9");
    s.set_client_base("http://127.0.0.1:9/api/");
    AccountState a = new_account_state(dir, std::move(s), "hs", "gv:crash", "me", dev,
                                       new_mls_identity("gv:crash", dev, std::nullopt).value());
    stamp(a, 0);
    ASSERT_TRUE(save_profile_state(a).ok());
  }

  const std::vector<std::string> env = {std::string(kDirVar) + "=" + dir.string()};
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  int mid_save = 0, runs = 300;
  uint64_t last_state = 0;
  for (int run = 0; run < runs; ++run) {
    testing::KilledChild child = testing::run_and_kill("StoreCrash.SaverChild", env,
                                                       std::chrono::microseconds(delay_us(rng)));
    ASSERT_TRUE(child.started) << "the saver didn't start in run " << run;
    ASSERT_TRUE(child.killed) << "the saver stopped by itself in run " << run;

    auto a = load_profile_state(dir);
    ASSERT_TRUE(a.ok()) << "run " << run << ": " << a.error().text();
    Gens g = generations(*a);
    // Files are written chats, log, mls, chains, profiles, state: a save cut
    // short leaves a prefix of them new and the rest old.
    EXPECT_GE(g.chats, g.log) << run;
    EXPECT_GE(g.log, g.mls) << run;
    EXPECT_GE(g.mls, g.chains) << run;
    EXPECT_GE(g.chains, g.profiles) << run;
    EXPECT_GE(g.profiles, g.state) << run;
    EXPECT_LE(g.chats, g.state + 1) << run;
    EXPECT_GE(g.state, last_state) << run;
    last_state = g.state;
    if (g.chats != g.state) ++mid_save;
  }
  // The kills must have landed inside saves now and then, or the test proves nothing.
  EXPECT_GT(mid_save, 0) << "no kill landed inside a save";
  std::printf("kills inside a save: %d of %d; saves made: %llu\n", mid_save, runs,
              static_cast<unsigned long long>(last_state));
  set_profile_key(dir, std::nullopt);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace lorvane
