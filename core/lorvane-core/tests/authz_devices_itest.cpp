// Device lookups against a scripted homeserver: when a held chain answers,
// when it is fetched fresh, and the Undecided errors of unreachable chains.
#include <gtest/gtest.h>

#include "client/authz.h"
#include "client/group_state.h"
#include "client/session.h"
#include "support/session_accounts.h"
#include "support/session_chains.h"
#include "support/session_fake_server.h"

namespace lorvane {
namespace {

using testing::api_error_reply;
using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeServer;
using testing::fresh_dir;
using testing::json_reply;
using testing::TestAccount;

// Plays the homeserver for one chain: `served` goes out in order as the "entries" list. `down`
// refuses every chain request, `fresh_down` just those carrying fresh=1, so a test can let the
// plain lookup through and fail the fresh one after it.
struct DeviceChainHome {
  std::vector<SignedEnvelope> served;
  bool down = false, fresh_down = false;
  FakeReply operator()(const FakeRequest& r) {
    if (r.op().rfind("chain/", 0) != 0) return api_error_reply(404, "not-found");
    bool fresh = r.path.find("&fresh=1") != std::string::npos;
    if (down || (fresh && fresh_down)) return api_error_reply(503, "unavailable", "resting");
    JsonValue list = JsonValue::array();
    for (const auto& e : served) list.push_element(envelope_to_json(e));
    return json_reply(json_object({{"entries", std::move(list)}}));
  }
};

// Member order matters: `fake` answers through `home`, so `home` must be built before it and
// outlive it. viewer() needs fake.url(), so `a` comes after `fake`.
struct DeviceLookups : ::testing::Test {
  DeviceChainHome home;
  FakeServer fake{[this](const FakeRequest& r) { return home(r); }};
  TestAccount carol{"carol.fake.test", server_now() - 100};
  AccountState a = viewer();

  AccountState viewer() {
    SigningKey device = SigningKey::generate();
    const std::string id = "gv:zzzzzzzzzzzzzzzzzzzzzzzz";
    auto mls = new_mls_identity(id, device, std::nullopt);
    return new_account_state(fresh_dir("authz"), new_api_session(fake.url()), "fake.test", id,
                             "me.fake.test", std::move(device), std::move(*mls));
  }
  size_t chain_requests() { return fake.requests().size(); }
  void SetUp() override {
    // carol.chain keeps its single device, while the server gets a grown copy with a second one
    // added 50 seconds ago. The number of devices therefore tells a test which of the two chains
    // answered.
    home.served = carol.grown(carol.chain, {server_now() - 50});
    a.known_accounts[carol.id].handle = carol.handle;
  }
};

TEST_F(DeviceLookups, HeldChainOrFreshFetch) {
  // T = 0 takes a held chain without asking.
  a.known_accounts[carol.id].chain = clone_signed_envelopes(carol.chain);
  auto held = load_account_devices(a, carol.id, 0);
  ASSERT_TRUE(held.ok()) << held.error().text();
  EXPECT_EQ(held->size(), 1u);
  EXPECT_EQ(chain_requests(), 0u);

  // A time after the last fresh fetch asks again, fresh, with the home.
  const uint64_t later = server_now() + 3600;
  // The fetch happens about an hour before `later`, so it can't settle that time: the second call
  // below, for the same `later`, has to go out again.
  auto fetched = load_account_devices(a, carol.id, later);
  ASSERT_TRUE(fetched.ok()) << fetched.error().text();
  EXPECT_EQ(fetched->size(), 2u);
  auto seen = fake.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen.back().path.find("?home=fake.test&fresh=1"), std::string::npos)
      << seen.back().path;
  const size_t after_first = chain_requests();
  ASSERT_TRUE(load_account_devices(a, carol.id, later).ok());
  EXPECT_GT(chain_requests(), after_first);

  // Times up to the last fetch are answered from it.
  const size_t settled = chain_requests();
  for (uint64_t t : {uint64_t{0}, server_now() - 10, server_now() - 1000})
    ASSERT_TRUE(load_account_devices(a, carol.id, t).ok());
  EXPECT_EQ(chain_requests(), settled);

  auto yes = device_authorized_at(a, carol.id, carol.device.public_key(), server_now() - 10);
  ASSERT_TRUE(yes.ok());
  EXPECT_TRUE(*yes);
  auto no = device_authorized_at(a, carol.id, Key32{5}, server_now() - 10);
  ASSERT_TRUE(no.ok());
  EXPECT_FALSE(*no);
}

// Times are whole seconds: a chain checked in the very second asked about
// may predate an entry appended later in that second, so it is fetched again.
TEST_F(DeviceLookups, AChainCheckedInTheSecondAskedAboutIsFetchedAgain) {
  const uint64_t now = server_now();
  KnownAccount& held = a.known_accounts[carol.id];
  held.chain = clone_signed_envelopes(carol.chain);
  // The held chain has one device and counts as checked in second `now`. If that check were taken
  // as good for `now`, the added device would come out as not authorized.
  held.checked = {validate_steps(carol.chain).value(), now};
  const ChainState served = validate_chain(home.served).value();
  // The served chain has two devices, so the one that isn't carol.device is the one the held chain
  // lacks.
  Key32 added{};
  for (const auto& [key, name] : served.devices)
    if (key != carol.device.public_key()) added = key;

  auto got = device_authorized_at(a, carol.id, added, now);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(*got);
  EXPECT_GT(chain_requests(), 0u);

  // An earlier second is answered by that fetch.
  const size_t asked = chain_requests();
  // The fetch was made at `now` or later, so now - 1 lies strictly before it.
  ASSERT_TRUE(device_authorized_at(a, carol.id, added, now - 1).ok());
  EXPECT_EQ(chain_requests(), asked);
}

TEST_F(DeviceLookups, UnreachableChainsAreUndecidedAndRetried) {
  home.down = true;
  // No chain is held here, so even finding the homeserver takes a request, and that one fails.
  auto lost = load_account_devices(a, carol.id, server_now());
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(is_undecided(lost.error()));
  EXPECT_EQ(lost.error().text().rfind("couldn't find @carol.fake.test's homeserver: ", 0), 0u)
      << lost.error().text();

  home.down = false;
  home.fresh_down = true;
  // The plain request now succeeds and gets the lookup past finding the homeserver; the fresh one
  // then meets the 503. That is why the error differs from the first and carries the server's own
  // message, "resting".
  auto stale = device_authorized_at(a, carol.id, carol.device.public_key(), server_now());
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(is_undecided(stale.error()));
  EXPECT_EQ(
      stale.error().text().rfind("couldn't get @carol.fake.test's devices from fake.test: ", 0), 0u)
      << stale.error().text();
  EXPECT_NE(stale.error().text().find("resting"), std::string::npos);

  // Nothing was recorded as checked: the next question asks again.
  home.fresh_down = false;
  const size_t before = chain_requests();
  auto now = device_authorized_at(a, carol.id, carol.device.public_key(), server_now());
  ASSERT_TRUE(now.ok()) << now.error().text();
  EXPECT_TRUE(*now);
  EXPECT_GT(chain_requests(), before);
}

TEST_F(DeviceLookups, HeldChainThatNoLongerValidatesIsNotUndecided) {
  // grown() gives entries 0, 1 and 2. Dropping the middle one leaves the last at index 1 with its
  // predecessor gone, hence "entry 1" in the error.
  auto broken = carol.grown(carol.chain, {server_now(), server_now()});
  broken.erase(broken.begin() + 1);
  a.known_accounts[carol.id].chain = std::move(broken);
  // T = 0 takes the held chain, so its validation error comes back even though the home could
  // serve a valid chain. A broken chain is a definite failure, unlike an unreachable one.
  auto got = load_account_devices(a, carol.id, 0);
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(is_undecided(got.error()));
  EXPECT_EQ(got.error().text(), "entry 1 doesn't continue the chain");
}

}  // namespace
}  // namespace lorvane
