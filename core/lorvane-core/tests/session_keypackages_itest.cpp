// Key packages: what the upload sends, and that another account (on another,
// federated homeserver) can claim them: ten once each, then the last-resort
// one, all naming this device.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "client/contacts.h"
#include "client/group_state.h"
#include "client/session.h"
#include "client/store.h"
#include "client/sync.h"
#include "mls/key_package.h"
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

// Makes an account that no server has registered, for tests whose fake server only records or
// scripts replies. The MLS identity is made from the device key before that key is moved into the
// account, so the order matters. The packages built from it must later name exactly this id and
// this device key.
AccountState account_at(const std::string& url) {
  SigningKey device = SigningKey::generate();
  const std::string id = "gv:abcdefghijklmnopqrstuvwx";
  auto mls = new_mls_identity(id, device, std::nullopt);
  return new_account_state(fresh_dir("kp"), new_api_session(url), "fake.test", id, "me.fake.test",
                           std::move(device), std::move(*mls));
}

TEST(UploadKeyPackages, BodyHoldsTenAndALastResort) {
  // The server answers any request with an empty object, so the test judges only what was sent.
  FakeServer fake([](const FakeRequest&) { return json_reply(JsonValue::map()); });
  AccountState a = account_at(fake.url());
  // Taken before both rounds. Building packages puts their private halves into this storage, and
  // the check at the end compares against this size.
  const size_t before = a.mls_identity.storage->size();
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replace" : "add");
    ASSERT_TRUE(upload_key_packages(a, replace).ok());
    auto posts = fake.requests_to("keypackages/upload");
    // The fake server keeps the requests of the earlier round too, so the last post is the one
    // this round made.
    ASSERT_FALSE(posts.empty());
    JsonValue body = posts.back().json();
    std::vector<std::string> keys;
    for (const auto& m : body.as_map()) keys.push_back(m.key);
    // Sorted, so that the comparison doesn't depend on the order in which the body lists its
    // fields. An adding upload leaves "replace" out altogether rather than sending it as false.
    std::sort(keys.begin(), keys.end());
    if (replace) {
      EXPECT_EQ(keys, (std::vector<std::string>{"last-resort", "packages", "replace"}));
      EXPECT_EQ(*json_get(body, "replace"), JsonValue::boolean(true));
    } else {
      EXPECT_EQ(keys, (std::vector<std::string>{"last-resort", "packages"}));
    }
    const JsonArray* packages = json_get_array(body, "packages").value();
    ASSERT_EQ(packages->size(), 10u);
    // Holds the raw bytes of each package. Ten entries at the end mean that no package was sent
    // twice, which matters because each is to be handed out once.
    std::set<lv::Bytes> distinct;
    for (const JsonValue& p : *packages) {
      auto bytes = json_bytes(p);
      ASSERT_TRUE(bytes);
      // The same reader that the claim tests use on claimed packages, so the upload is checked
      // from the claimer's side: it must parse, name the account and device, and not be marked as
      // last resort.
      auto kp = read_claimed_key_package(lv::view(*bytes));
      ASSERT_TRUE(kp.ok()) << kp.error().text();
      EXPECT_FALSE(mls::is_last_resort(kp->key_package));
      EXPECT_EQ(kp->member.account_id, a.id);
      EXPECT_EQ(kp->member.device_key, a.device.public_key());
      distinct.insert(*bytes);
    }
    EXPECT_EQ(distinct.size(), 10u);
    auto last = read_claimed_key_package(lv::view(json_get_bytes(body, "last-resort").value()));
    ASSERT_TRUE(last.ok()) << last.error().text();
    EXPECT_TRUE(mls::is_last_resort(last->key_package));
  }
  // The private keys stay with the device.
  EXPECT_GT(a.mls_identity.storage->size(), before);
}

TEST(UploadKeyPackages, RefusedUploadIsTheError) {
  // The refusal has to come through with its API code intact, so that a caller can tell a server's
  // answer from other errors through api_error_of.
  FakeServer fake([](const FakeRequest&) { return api_error_reply(413, "too-large", "too many"); });
  AccountState a = account_at(fake.url());
  auto up = upload_key_packages(a, false);
  ASSERT_FALSE(up.ok());
  ASSERT_TRUE(api_error_of(up.error()));
  EXPECT_EQ(api_error_of(up.error())->code, "too-large");
}

// A rejoin after a gap gives the device a new key, which has no key packages
// on the server yet. When signing in or uploading fails there, the next
// sign-in stocks them, also after a restart.
TEST(UploadKeyPackages, ARejoinThatCouldntUploadLeavesItToTheNextSignIn) {
  // One round breaks the sign-in that comes before an upload, the other the upload itself. Both
  // must end in the same state: a new device key, and a flag saying that its stock is still owed.
  for (const char* failing : {"auth/session", "keypackages/upload"}) {
    SCOPED_TRACE(failing);
    testing::TestAccount me("me.fake.test", unix_now());
    // Guards the name of the failing operation, which the server's handler reads and the test
    // clears while the server is still up.
    std::mutex mu;
    std::string broken = failing;
    FakeServer fake([&](const FakeRequest& r) -> FakeReply {
      const std::string op = r.op();
      {
        // Checked before the scripted replies, so the chosen operation fails although a good
        // answer for it follows below.
        std::lock_guard<std::mutex> l(mu);
        if (op == broken) return api_error_reply(503, "unavailable");
      }
      // Chain requests other than an append get the test account's chain. An append falls through
      // to the empty object at the end, which accepts it; the served chain doesn't grow by it.
      if (op.rfind("chain/", 0) == 0 && op != "chain/append") {
        JsonValue entries = JsonValue::array();
        for (const SignedEnvelope& e : me.chain) entries.push_element(envelope_to_json(e));
        return json_reply(build_one_member_object("entries", std::move(entries)));
      }
      if (op == "auth/challenge")
        return json_reply(
            json_object({{"nonce", JsonValue::bytes(lv::random_bytes(16))},
                         {"now", JsonValue::integer(static_cast<int64_t>(unix_now()))}}));
      if (op == "auth/session") return json_reply(json_object({{"token", json_text("t")}}));
      return json_reply(JsonValue::map());
    });
    AccountState a = new_account_state(fresh_dir("rejoin"), new_api_session(fake.url()),
                                       "fake.test", me.id, me.handle, me.device,
                                       new_mls_identity(me.id, me.device, std::nullopt).value());
    // Set by hand instead of provoking a real gap: it makes the chain sync below rejoin with a new
    // device key.
    a.runtime.history_gap = true;
    std::vector<ClientEvent> events;
    sync_account_chain(a, events);
    // The rest means nothing unless the key really changed, so the test stops here if it didn't.
    ASSERT_NE(a.device.public_key(), me.device.public_key())
        << "the rejoin got as far as the new key";
    // Allows for both rounds: none when the sign-in failed first, one when the upload was tried
    // and refused.
    EXPECT_TRUE(fake.requests_to("keypackages/upload").size() <= 1);
    EXPECT_TRUE(a.key_package_refresh);
    ASSERT_TRUE(save_profile_state(a).ok());

    // A second state read from the same directory stands for the program after a restart. The flag
    // must come from the disk, since nothing else is carried over.
    AccountState back = load_profile_state(a.profile_dir).value();
    EXPECT_TRUE(back.key_package_refresh);
    {
      std::lock_guard<std::mutex> l(mu);
      // Ends the scripted failure, so the sign-in and upload below can go through on the same
      // server.
      broken.clear();
    }
    // Counted before the next sign-in, so that the one extra upload expected below can only come
    // from it, whatever the failed round sent.
    const size_t uploads = fake.requests_to("keypackages/upload").size();
    ASSERT_TRUE(ensure_session(back).ok());
    auto posts = fake.requests_to("keypackages/upload");
    ASSERT_EQ(posts.size(), uploads + 1);
    // The owed upload replaces the stock instead of adding to it.
    EXPECT_EQ(*json_get(posts.back().json(), "replace"), JsonValue::boolean(true));
    // The flag must go both in memory and on disk; left in the profile, it would cause another
    // upload after the next restart.
    EXPECT_FALSE(back.key_package_refresh);
    EXPECT_FALSE(load_profile_state(a.profile_dir).value().key_package_refresh);
  }
}

TEST(ClaimKeyPackages, ReplyShapes) {
  // Must be set before the first request, as the handler reads it without checking. It is cloned
  // for each answer, so the value stays there for further requests.
  std::optional<JsonValue> reply;
  FakeServer fake([&](const FakeRequest&) { return json_reply(clone_json_value(*reply)); });
  AccountState a = account_at(fake.url());
  // One bad element fails the whole claim, even after a good one, as the second case shows. In the
  // third, "kp" comes once as bytes and once as unpadded base64 text: "AgM" decodes to the bytes 2
  // and 3.
  struct Case {
    JsonValue reply;
    std::string error;  // empty: two packages
  } cases[] = {
      {JsonValue::map(), "missing array field \"packages\""},
      {json_object({{"packages", JsonValue::array({json_object({{"kp", JsonValue::bytes({1})}}),
                                                   json_text("x")})}}),
       "missing byte field \"kp\""},
      {json_object({{"packages", JsonValue::array({json_object({{"kp", JsonValue::bytes({1})}}),
                                                   json_object({{"kp", json_text("AgM")}})})}}),
       ""},
  };
  const Key32 dev{1};
  const lv::Bytes group{9, 9};
  for (Case& c : cases) {
    reply = clone_json_value(c.reply);
    auto got = claim_key_packages(a, "gv:bbbbbbbbbbbbbbbbbbbbbbbb", std::span<const Key32>(&dev, 1),
                                  lv::view(group));
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, (std::vector<lv::Bytes>{{1}, {2, 3}}));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  // The body names the group and the devices only when given.
  auto posts = fake.requests_to("keypackages/claim");
  // The last post is from the third case, which passed one device and a group like the others.
  ASSERT_FALSE(posts.empty());
  JsonValue full = posts.back().json();
  EXPECT_EQ(json_get_bytes(full, "group").value(), group);
  EXPECT_EQ(json_get_array(full, "devices").value()->size(), 1u);
  (void)claim_key_packages(a, "gv:bbbbbbbbbbbbbbbbbbbbbbbb", {}, std::nullopt);
  // Without devices and group, the account id is the only field left.
  JsonValue bare = fake.requests_to("keypackages/claim").back().json();
  EXPECT_EQ(bare.as_map().size(), 1u);
  EXPECT_EQ(json_get_text(bare, "id").value(), "gv:bbbbbbbbbbbbbbbbbbbbbbbb");
}

TEST(ClaimKeyPackages, AnotherAccountOnAnotherHomeClaimsThemAll) {
  // Registration uploads the stock.
  testing::FederatedPair pair("a.test", "b.test");
  ASSERT_TRUE(pair.ok()) << pair.error();
  testing::Registered& alice = *pair.alice;
  testing::Registered& bob = *pair.bob;
  AccountState& al = alice.account();
  AccountState& bo = bob.account();

  // No device is named in these claims. Alice has one device, so each claim brings one package,
  // and ten different ones use up the one-time stock.
  std::set<lv::Bytes> one_time;
  for (int i = 0; i < 10; ++i) {
    auto got = claim_key_packages(bo, al.id, {}, std::nullopt);
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_EQ(got->size(), 1u);
    auto kp = read_claimed_key_package(lv::view(got->front()));
    ASSERT_TRUE(kp.ok()) << kp.error().text();
    EXPECT_EQ(kp->member.account_id, al.id);
    EXPECT_EQ(kp->member.device_key, al.device.public_key());
    EXPECT_FALSE(mls::is_last_resort(kp->key_package));
    one_time.insert(got->front());
  }
  EXPECT_EQ(one_time.size(), 10u);
  const Key32 device = al.device.public_key();
  // With the one-time stock gone, both claims fall back to the last-resort package, whether the
  // device is named or not. They must be equal: handing that package out doesn't use it up.
  auto last1 = claim_key_packages(bo, al.id, std::span<const Key32>(&device, 1), std::nullopt);
  auto last2 = claim_key_packages(bo, al.id, {}, std::nullopt);
  ASSERT_TRUE(last1.ok() && last2.ok());
  ASSERT_EQ(last1->size(), 1u);
  EXPECT_EQ(*last1, *last2);
  EXPECT_TRUE(mls::is_last_resort(read_claimed_key_package(lv::view(last1->front()))->key_package));
  // A device the account doesn't have gets nothing.
  const Key32 unknown{7};
  // An unknown device is no error: the claim succeeds with an empty list, so a caller has to check
  // the size before taking a package.
  auto none = claim_key_packages(bo, al.id, std::span<const Key32>(&unknown, 1), std::nullopt);
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_TRUE(none->empty());

  // A replacing upload restocks ten fresh ones.
  ASSERT_TRUE(upload_key_packages(al, true).ok());
  auto fresh = claim_key_packages(bo, al.id, {}, std::nullopt);
  ASSERT_TRUE(fresh.ok());
  ASSERT_EQ(fresh->size(), 1u);
  // Neither one of the ten claimed before nor a last-resort package: the account is off its
  // fallback again.
  EXPECT_FALSE(one_time.count(fresh->front()));
  EXPECT_FALSE(
      mls::is_last_resort(read_claimed_key_package(lv::view(fresh->front()))->key_package));
}

// Key packages expire twelve weeks after they are made: a device in steady
// use replaces its stock well before, going by the saved time of its last
// upload, and its contacts then claim fresh ones.
TEST(UploadKeyPackages, AStockGrownOldIsReplacedByTheNextSyncPass) {
  testing::FederatedPair pair("a.test", "b.test");
  ASSERT_TRUE(pair.ok()) << pair.error();
  AccountState& al = pair.alice->account();
  AccountState& bo = pair.bob->account();
  // The age of the stock is counted from this time, so registration has to set it.
  ASSERT_GT(al.key_packages_at, 0u) << "registration didn't note its upload";

  // A pass soon after the upload leaves the stock alone.
  ASSERT_TRUE(poll_inbox(al, true).ok());
  // Eleven claims take the ten one-time packages and then the last-resort one. The set thus holds
  // the whole old stock, and any of it turning up later is recognised.
  std::set<lv::Bytes> old_stock;
  for (int i = 0; i < 11; ++i)
    old_stock.insert(claim_key_packages(bo, al.id, {}, std::nullopt).value().at(0));
  EXPECT_EQ(old_stock.size(), 11u) << "the stock was replaced too soon";

  // Seven weeks later (as the saved time says), the pass replaces it.
  al.key_packages_at = server_now() - 7 * 7 * 86400;
  ASSERT_TRUE(save_profile_state(al).ok());
  ASSERT_TRUE(poll_inbox(al, true).ok());
  // Allows a minute between the upload and this check. A time left unchanged would be seven weeks
  // short.
  EXPECT_GE(al.key_packages_at + 60, server_now());
  EXPECT_EQ(load_profile_state(pair.alice->client.profile_dir)->key_packages_at,
            al.key_packages_at);
  // Eleven again, so that the last claim reaches the last-resort package and shows that it was
  // replaced as well.
  for (int i = 0; i < 11; ++i) {
    auto fresh = claim_key_packages(bo, al.id, {}, std::nullopt);
    ASSERT_TRUE(fresh.ok()) << fresh.error().text();
    ASSERT_EQ(fresh->size(), 1u);
    EXPECT_FALSE(old_stock.count(fresh->front()))
        << "claim " << i << " got a package of the old stock";
  }
}

}  // namespace
}  // namespace lorvane
