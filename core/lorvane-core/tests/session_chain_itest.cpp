// Account chains as served and as stored: a scripted server serves chains
// built here (forks, recovery entries, entry times around the 72-hour rule);
// two federated loopback homeservers serve real growth and real recovery.
#include <gtest/gtest.h>

#include "account.h"
#include "api.h"
#include "client/session.h"
#include "lv/crypto.h"
#include "support/homeserver.h"
#include "support/session_accounts.h"
#include "support/session_chains.h"
#include "support/session_fake_server.h"
#include "support/session_federated.h"

namespace lorvane {
namespace {

using testing::api_error_reply;
using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeServer;
using testing::fresh_dir;
using testing::json_reply;
using testing::k72h;
using testing::kT0;
using testing::prefix;
using testing::TestAccount;

// Checks what fetch_account_chain does with a served chain, given the copy a device already holds:
// which branch it keeps, what it returns and which alerts it raises. A viewer is the account that
// looks, a TestAccount the one looked at, and its grown chains supply the branches. A test puts
// one branch into the viewer's known_accounts and another into ChainHome, makes the call, and then
// reads known_accounts and the event queue. Events pile up across calls on one account, so a test
// that goes on after an alert clears them first. The last test repeats growth and recovery with
// entries posted to real homeservers, and one test covers the lookup of handles.
JsonValue entries_json(const std::vector<SignedEnvelope>& c) {
  JsonValue list = JsonValue::array();
  for (const auto& e : c) list.push_element(envelope_to_json(e));
  return json_object({{"entries", std::move(list)}});
}

// Serves whatever chain the test puts in `served`.
struct ChainHome {
  // The server's handler holds this object by reference, so assigning here changes the next reply.
  // The object has to be declared before the FakeServer in order to outlive it.
  std::vector<SignedEnvelope> served;
  std::optional<JsonValue> raw;  // served instead, when set
  FakeReply operator()(const FakeRequest& r) {
    // The id in the path is ignored: whichever account is asked for, the same chain comes back.
    // That is how a test serves one account's chain under another's id. The raw value is cloned
    // because it may be served more than once.
    if (r.op().rfind("chain/", 0) == 0)
      return json_reply(raw ? clone_json_value(*raw) : entries_json(served));
    return api_error_reply(404, "not-found");
  }
};

// The default id is well formed and differs from the test accounts' ids; passing a test account's
// id makes the viewer that account's own device. "fake.test" is the home that gets recorded when a
// fetch names none.
AccountState viewer(const std::string& url, const std::string& id = "gv:zzzzzzzzzzzzzzzzzzzzzzzz") {
  SigningKey device = SigningKey::generate();
  // The MLS identity is made from the device key first, because the key is then moved into the
  // account state.
  auto mls = new_mls_identity(id, device, std::nullopt);
  return new_account_state(fresh_dir("viewer"), new_api_session(url), "fake.test", id,
                           "me.fake.test", std::move(device), std::move(*mls));
}

std::vector<EvAccountAlert> alerts_of(const AccountState& a) {
  // Copies the alerts in the order they were raised and leaves the queue as it is, so alerts from
  // earlier calls are counted again unless the test clears the events.
  std::vector<EvAccountAlert> out;
  for (const auto& e : a.runtime.events)
    if (auto* al = std::get_if<EvAccountAlert>(&e)) out.push_back(*al);
  return out;
}

TEST(FetchAccountChain, StoredCopyOnlyGrowsOrRecovers) {
  ChainHome home;
  FakeServer fake([&](const FakeRequest& r) { return home(r); });
  TestAccount carol("carol.fake.test");
  TestAccount other("olga.fake.test");
  // Stored: genesis and entries 1 to 4, ten seconds apart.
  const auto stored = carol.grown(carol.chain, {kT0 + 10, kT0 + 20, kT0 + 30, kT0 + 40});
  // Keeps entries 0 to 2, so a branch grown from it competes with entry 3, dated kT0 + 30. The 72
  // hours are measured from that entry. Times repeated in grown's third argument mark the entries
  // signed with the recovery key.
  const auto base3 = prefix(stored, 3);
  // This recovery is dated one second too late to undo entry 3, yet it stands as the viewer's
  // stored copy in two of the cases.
  const auto stored_recovered = carol.grown(base3, {kT0 + 30 + k72h + 1}, {kT0 + 30 + k72h + 1});

  // With accept the served chain replaces the stored one silently, and with recover_notice it does
  // so with a notice. With keep the stored copy is returned and nothing is said. With alarm the
  // fetch fails and the stored copy stays.
  enum Expect { accept, keep, recover_notice, alarm };
  // The limit is inclusive: a recovery at kT0 + 30 + k72h still replaces entry 3, and one a second
  // later is an alarm. The cases with a stored recovery are the mirror image. Served the old
  // branch, a viewer holding the late recovery goes back to it, while one holding the timely
  // recovery refuses it. So two devices end on the same branch whichever one they saw first.
  struct Case {
    const char* name;
    std::vector<SignedEnvelope> stored, served;
    Expect expect;
    std::string inner;  // the conflict for alarms
  } cases[] = {
      {"one entry longer", clone_signed_envelopes(stored), carol.grown(stored, {kT0 + 50}), accept,
       ""},
      {"one entry shorter", clone_signed_envelopes(stored), prefix(stored, 4), keep, ""},
      {"equal", clone_signed_envelopes(stored), clone_signed_envelopes(stored), keep, ""},
      {"recovery within 72 hours", clone_signed_envelopes(stored),
       carol.grown(base3, {kT0 + 100}, {kT0 + 100}), recover_notice, ""},
      {"recovery exactly 72 hours after the entry it undoes", clone_signed_envelopes(stored),
       carol.grown(base3, {kT0 + 30 + k72h}, {kT0 + 30 + k72h}), recover_notice, ""},
      {"recovery 72 hours and a second after", clone_signed_envelopes(stored),
       carol.grown(base3, {kT0 + 30 + k72h + 1}, {kT0 + 30 + k72h + 1}), alarm,
       "the chain forks over an entry more than 72 hours older than the fork"},
      {"first entries differ", clone_signed_envelopes(other.chain), clone_signed_envelopes(stored),
       alarm, "a different identity's chain"},
      {"fork without the recovery key", clone_signed_envelopes(stored),
       carol.grown(base3, {kT0 + 31, kT0 + 41}), alarm,
       "the chain forks at entry 3 without the recovery key: refusing it"},
      {"recovery over a stored recovery entry", clone_signed_envelopes(stored_recovered),
       carol.grown(base3, {kT0 + 35}, {kT0 + 35}), alarm,
       "the chain forks over a recovery-signed entry: the recovery code may have leaked"},
      {"stored recovery undid entries older than 72 hours: the served branch wins",
       clone_signed_envelopes(stored_recovered), clone_signed_envelopes(stored), recover_notice,
       ""},
      {"stored recovery within 72 hours stands",
       carol.grown(base3, {kT0 + 30 + k72h}, {kT0 + 30 + k72h}), clone_signed_envelopes(stored),
       alarm, "the chain forks at entry 3 without the recovery key: refusing it"},
      {"stored copy no longer validates",
       {clone_signed_envelopes(stored)[0], clone_signed_envelopes(stored)[2]},
       clone_signed_envelopes(stored),
       alarm,
       "entry 1 doesn't continue the chain"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountState a = viewer(fake.url());
    // The stored chain is a clone because c.stored is compared with the result afterwards. The
    // handle is set as well, since the alert and error texts name the account by it.
    a.known_accounts[carol.id].chain = clone_signed_envelopes(c.stored);
    a.known_accounts[carol.id].handle = carol.handle;
    home.served = clone_signed_envelopes(c.served);
    auto got = fetch_account_chain(a, carol.id, "", false);
    auto alerts = alerts_of(a);
    if (c.expect == alarm) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(),
                "@carol.fake.test's chain conflicts with this device's copy: " + c.inner);
      ASSERT_EQ(alerts.size(), 1u);
      EXPECT_EQ(alerts[0].level, "alarm");
      EXPECT_EQ(alerts[0].text,
                "The account history served for @carol.fake.test conflicts with what this device "
                "saw before (" +
                    c.inner +
                    "). Someone may be trying to slip a device into their account. Check with them "
                    "in person, "
                    "and verify them again.");
      // The conflicting chain must not replace the stored copy, or the next fetch would find
      // nothing to compare it with and accept it. The home isn't recorded either.
      EXPECT_EQ(a.known_accounts[carol.id].chain, c.stored);
      EXPECT_FALSE(a.known_accounts[carol.id].home);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    // A server that returns a shorter chain can't roll the viewer back: with five entries stored
    // and four served, all five are returned and kept.
    const auto& kept = c.expect == keep ? c.stored : c.served;
    EXPECT_EQ(got->entries, kept);
    EXPECT_EQ(a.known_accounts[carol.id].chain, kept);
    // The returned state has to belong to the chain that was kept, which is not the served one
    // when the stored copy is longer.
    EXPECT_EQ(got->state, validate_chain(kept).value());
    // The home is recorded after every fetch that succeeds, including one that leaves the stored
    // chain as it was.
    EXPECT_EQ(a.known_accounts[carol.id].home, "fake.test");
    if (c.expect == recover_notice) {
      ASSERT_EQ(alerts.size(), 1u);
      EXPECT_EQ(alerts[0].level, "notice");
      EXPECT_EQ(alerts[0].text,
                "@carol.fake.test used their recovery code, which undid recent changes to their "
                "account. If "
                "you verified them, verify again.");
    } else {
      EXPECT_TRUE(alerts.empty());
    }
  }

  // The own account's recovery is no news to its own device.
  AccountState own = viewer(fake.url(), carol.id);
  // The stored and served branches are those of the case "recovery within 72 hours", which gives
  // other viewers a notice. Only the viewer's id is different here.
  own.known_accounts[carol.id].chain = clone_signed_envelopes(stored);
  home.served = carol.grown(base3, {kT0 + 100}, {kT0 + 100});
  ASSERT_TRUE(fetch_account_chain(own, carol.id, "", false).ok());
  EXPECT_TRUE(alerts_of(own).empty());
}

TEST(FetchAccountChain, RefusedBeforeComparing) {
  ChainHome home;
  FakeServer fake([&](const FakeRequest& r) { return home(r); });
  TestAccount carol("carol.fake.test");
  TestAccount other("olga.fake.test");
  auto broken = carol.grown(carol.chain, {kT0 + 10, kT0 + 20});
  // Leaves the genesis and entry 2, whose prev names the entry just removed. The error's "entry 1"
  // is the position in the list, not the seq inside the entry.
  broken.erase(broken.begin() + 1);
  struct Case {
    const char* name;
    std::optional<JsonValue> raw;
    std::vector<SignedEnvelope> served;
    // Empty means that the fetch has to fail but its text isn't compared.
    std::string error;
  } cases[] = {
      {"another account's chain", std::nullopt, clone_signed_envelopes(other.chain),
       "chain doesn't belong to " + carol.id},
      {"a chain that doesn't validate", std::nullopt, std::move(broken),
       "entry 1 doesn't continue the chain"},
      {"no entries member", JsonValue::map(), {}, "missing array field \"entries\""},
      {"an entry that isn't an envelope",
       json_object({{"entries", JsonValue::array({json_text("x")})}}),
       {},
       ""},
      {"an empty chain", json_object({{"entries", JsonValue::array()}}), {}, "empty chain"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountState a = viewer(fake.url());
    // Assigned in every round, also with nullopt, because ChainHome prefers raw over served and
    // would otherwise go on sending the previous case's value.
    home.raw = c.raw ? std::optional<JsonValue>(clone_json_value(*c.raw)) : std::nullopt;
    home.served = clone_signed_envelopes(c.served);
    auto got = fetch_account_chain(a, carol.id, "", false);
    ASSERT_FALSE(got.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().text(), c.error);
    }
    EXPECT_TRUE(a.runtime.events.empty());
    // A refused chain must not leave even an empty record behind for the account.
    EXPECT_TRUE(a.known_accounts.empty());
  }
}

TEST(FetchAccountChain, IdsAreCheckedAndPathPartsEscaped) {
  ChainHome home;
  FakeServer fake([&](const FakeRequest& r) { return home(r); });
  TestAccount carol("carol.fake.test");
  home.served = clone_signed_envelopes(carol.chain);
  AccountState a = viewer(fake.url());
  // The second id has the right length, 24 characters after the prefix, and is wrong only in its
  // capitals. The first would climb out of the chain path if it were put into the URL as it is.
  for (const char* bad : {"gv:../../inbox", "gv:ABCDEFGHIJKLMNOPQRSTUVWX", "", "gv:abc"}) {
    auto got = fetch_account_chain(a, bad, "", false);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().text(), json_quoted(bad) + " isn't an account id");
  }
  // The ids are refused before anything is sent, which is also why the good fetch below is request
  // number one.
  EXPECT_TRUE(fake.requests().empty());
  ASSERT_TRUE(fetch_account_chain(a, carol.id, "b.test/../x?y=1&z", true).ok());
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The prefix is cut off because its colon appears as %3A in the expected path.
  std::string tail = carol.id.substr(3);
  // The slashes, the question mark, the equals sign and the ampersand are all escaped, so the home
  // stays one query value and can't add a path part or a parameter. The call's last argument,
  // true, is what adds fresh=1.
  EXPECT_EQ(seen[0].path,
            "/api/v1/chain/gv%3A" + tail + "?home=b.test%2F..%2Fx%3Fy%3D1%26z&fresh=1");
}

TEST(FetchAccountChain, UnverifiedDeviceNoticeOnce) {
  ChainHome home;
  FakeServer fake([&](const FakeRequest& r) { return home(r); });
  TestAccount carol("carol.fake.test");
  auto with_second = carol.grown(carol.chain, {kT0 + 10});
  AccountState a = viewer(fake.url());
  a.known_accounts[carol.id].chain = clone_signed_envelopes(with_second);
  VerifiedRecord record;
  const ChainState second_state = validate_chain(with_second).value();
  // Both devices of the stored chain count as verified, so an alert can only come from a key that
  // is added later.
  for (const auto& [key, name] : second_state.devices) record.devices.insert(key);
  a.verified[carol.id] = record;

  // Removing a device raises nothing.
  auto removed = with_second;
  {
    // The key to remove is whichever of the two isn't Carol's first device. That first device
    // signs the removal, so the signer is still in the chain afterwards.
    ChainState s = validate_chain(with_second).value();
    Key32 second{};
    for (const auto& [key, name] : s.devices)
      if (key != carol.device.public_key()) second = key;
    JsonValue ops = JsonValue::array(
        {json_object({{"op", json_text("remove-device")}, {"key", json_bytes32(second)}})});
    // The entry has to follow directly on entry 1: its seq is 2 and its prev is the hash of the
    // state that entry 1 left.
    removed.push_back(sign_object("chain-entry",
                                  json_object({{"id", json_text(carol.id)},
                                               {"seq", json_uint(2)},
                                               {"prev", json_bytes32(s.hash)},
                                               {"ts", json_uint(kT0 + 20)},
                                               {"ops", std::move(ops)}}),
                                  carol.device)
                          .value());
  }
  home.served = clone_signed_envelopes(removed);
  ASSERT_TRUE(fetch_account_chain(a, carol.id, "", false).ok());
  EXPECT_TRUE(a.runtime.events.empty());
  // The devices left are a subset of the verified ones, so the verification still holds and the
  // flag stays unset.
  EXPECT_FALSE(a.verified[carol.id].changed);

  // The new entry brings in a device that isn't in the record. The fetch itself succeeds; the
  // alert and the changed flag are the only signs of it.
  home.served = carol.grown(removed, {kT0 + 30});
  ASSERT_TRUE(fetch_account_chain(a, carol.id, "", false).ok());
  auto alerts = alerts_of(a);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].text,
            "@carol.fake.test has a device you didn't verify. If you didn't expect that, ask them "
            "about it, "
            "then verify them again.");
  EXPECT_TRUE(a.verified[carol.id].changed);

  // Cleared so that only the next fetch counts. One more unknown device is added, but changed is
  // already set, so no second alert follows.
  a.runtime.events.clear();
  home.served = carol.grown(home.served, {kT0 + 40});
  ASSERT_TRUE(fetch_account_chain(a, carol.id, "", false).ok());
  EXPECT_TRUE(a.runtime.events.empty());
}

TEST(HandleForAccount, OwnThenContactThenChainThenId) {
  // No server is started in this test: the lookup has to manage with what the account state holds.
  AccountState a = viewer("http://127.0.0.1:1");
  const std::string both = "gv:bbbbbbbbbbbbbbbbbbbbbbbb",
                    chain_only = "gv:cccccccccccccccccccccccc";
  // The contact's handle is empty while the chain's is not. The contact still wins, so the result
  // is the empty string and not "from.chain".
  a.peers[both] = Contact{"", std::nullopt, ContactState::contact};
  a.known_accounts[both].handle = "from.chain";
  a.known_accounts[chain_only].handle = "chained.test";
  struct Case {
    std::string id, want;
  } cases[] = {
      {a.id, "me.fake.test"}, {both, ""}, {chain_only, "chained.test"}, {"gv:nobody", "gv:nobody"}};
  for (const auto& c : cases) EXPECT_EQ(handle_for_account(a, c.id), c.want) << c.id;
}

// Real growth and a real recovery, fetched across two federated homeservers.
TEST(FetchAccountChain, AcrossFederatedHomeservers) {
  testing::FederatedPair pair("a.test", "b.test");
  ASSERT_TRUE(pair.ok()) << pair.error();
  TestHomeserver& a_hs = pair.first;
  testing::Registered& alice = *pair.alice;
  testing::Registered& bob = *pair.bob;
  AccountState& al = alice.account();
  AccountState& bo = bob.account();

  auto first = fetch_account_chain(bo, al.id, "a.test", false);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->entries.size(), 1u);
  EXPECT_EQ(bo.known_accounts[al.id].handle, "alice.a.test");
  EXPECT_EQ(bo.known_accounts[al.id].home, "a.test");
  EXPECT_EQ(handle_for_account(bo, al.id), "alice.a.test");

  // Alice adds a device: Bob's copy grows.
  auto own = fetch_own_chain(al).value();
  // The new entry must name the hash of the state it follows. Alice's chain holds only its
  // genesis, which makes this seq 1.
  const ChainState& last = own.steps.back().state;
  JsonValue ops =
      JsonValue::array({json_object({{"op", json_text("add-device")},
                                     {"key", json_bytes32(SigningKey::generate().public_key())},
                                     {"name", json_text("laptop")}})});
  auto entry = sign_object("chain-entry",
                           json_object({{"id", json_text(al.id)},
                                        {"seq", json_uint(1)},
                                        {"prev", json_bytes32(last.hash)},
                                        {"ts", json_uint(server_now())},
                                        {"ops", std::move(ops)}}),
                           al.device);
  ASSERT_TRUE(call_client_api(al.session, "POST", "chain/append",
                              build_one_member_object("entry", envelope_to_json(*entry)))
                  .ok());
  auto grown = fetch_account_chain(bo, al.id, "a.test", true);
  ASSERT_TRUE(grown.ok()) << grown.error().text();
  EXPECT_EQ(grown->entries.size(), 2u);
  EXPECT_EQ(grown->state.devices.size(), 2u);
  EXPECT_TRUE(alerts_of(bo).empty());

  // Alice recovers with her words, replacing that entry: Bob accepts the
  // replacement and is told; Alice's own device is not.
  auto entropy = parse_recovery_words(std::string(alice.reply["recovery_words"])).value();
  RecoverySeed seed = derive_recovery_seed(lv::view(entropy));
  // Key 1 from the seed signs this entry, and the entry commits to key 2, the one that a later
  // recovery would have to use.
  JsonValue rops = JsonValue::array({json_object(
      {{"op", json_text("set-recovery")}, {"next", json_bytes32(recovery_commitment(seed, 2))}})});
  // It has the same seq and prev as the laptop's entry, so it forks the chain at entry 1 instead
  // of extending it. The hash comes from the copy fetched before the append, where step 0 is the
  // genesis. The laptop's entry was signed moments ago, well within the 72 hours.
  auto recovery = sign_object("chain-entry",
                              json_object({{"id", json_text(al.id)},
                                           {"seq", json_uint(1)},
                                           {"prev", json_bytes32(own.steps[0].state.hash)},
                                           {"ts", json_uint(server_now())},
                                           {"ops", std::move(rops)}}),
                              derive_identity_key(seed, 1));
  // Sent over a new session and not Alice's signed-in one: the recovery key's signature has to be
  // enough for someone who no longer has any device.
  auto recovered = call_client_api(new_api_session(a_hs.url()), "POST", "recover",
                                   build_one_member_object("entry", envelope_to_json(*recovery)));
  ASSERT_TRUE(recovered.ok()) << recovered.error().text();

  auto replaced = fetch_account_chain(bo, al.id, "a.test", true);
  ASSERT_TRUE(replaced.ok()) << replaced.error().text();
  EXPECT_EQ(replaced->entries.back(), *recovery);
  // The laptop went with the entry that added it. Alice's first device comes from the genesis,
  // which the fork leaves in place.
  EXPECT_EQ(replaced->state.devices.size(), 1u);
  auto alerts = alerts_of(bo);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].text.rfind("@alice.a.test used their recovery code", 0), 0u);

  // Cleared so that the check at the end sees only what fetching the recovered chain raises.
  al.runtime.events.clear();
  auto own_after = fetch_own_chain(al);
  ASSERT_TRUE(own_after.ok()) << own_after.error().text();
  EXPECT_TRUE(own_after->steps.back().recovery_signed);
  EXPECT_TRUE(alerts_of(al).empty());
}

}  // namespace
}  // namespace lorvane
