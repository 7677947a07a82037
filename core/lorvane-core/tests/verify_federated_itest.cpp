// Verifying a contact in a real direct chat between two federated loopback
// homeservers: both sides derive the same code (also when both start at
// once, when the contact has two devices, and when a commit moves the epoch
// mid-round), two mismatches end the verification with a warning, the QR
// code of the own id scans back to it, and a verified contact who adds a
// device raises one alert.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api.h"
#include "app.h"
#include "client/devices.h"
#include "client/group_state.h"
#include "client/groups.h"
#include "client/membership.h"
#include "client/mod.h"
#include "client/session.h"
#include "client/store.h"
#include "client/sync.h"
#include "client/verify.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "support/homeserver.h"
#include "support/http_relay.h"

namespace lorvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path verify_dir(const std::string& tag) {
  auto dir = fs::path(::testing::TempDir()) /
             ("verify-" + tag + "-" + lv::hex_encode(lv::random_bytes(4)));
  fs::remove_all(dir);
  return dir;
}

struct Person {
  std::unique_ptr<Client> client;
  AccountState& st() const { return *client->account_state; }
  const std::string& id() const { return st().id; }
};

Person register_at(const std::string& url, const std::string& name) {
  Person p;
  p.client = std::make_unique<Client>(verify_dir(name));
  auto reply =
      sign_up(*p.client, json_object({{"server", json_text(url)}, {"name", json_text(name)}}));
  EXPECT_TRUE(reply.ok()) << reply.error().text();
  return p;
}
Person register_at(const TestHomeserver& hs, const std::string& name) {
  return register_at(hs.url(), name);
}

std::vector<ClientEvent> poll_checked(Person& p) {
  auto events = poll_inbox(p.st(), true);
  EXPECT_TRUE(events.ok()) << events.error().text();
  if (!events.ok()) return {};
  for (const ClientEvent& e : *events)
    if (const auto* n = std::get_if<EvNote>(&e)) {
      EXPECT_FALSE(n->text.starts_with("skipped an item")) << n->text;
    }
  return std::move(*events);
}

// Another device of `p`'s account, added through the chain and signed in.
Person second_device(Person& p) {
  SigningKey key = SigningKey::generate();
  FetchedChain chain = fetch_account_chain(p.st(), p.id(), "", true).value();
  JsonValue ops = JsonValue::array();
  ops.push_element(json_object({{"op", json_text("add-device")},
                                {"key", json_bytes32(key.public_key())},
                                {"name", json_text("second")}}));
  auto appended = append_chain_entry(p.st(), chain.state, std::move(ops));
  EXPECT_TRUE(appended.ok()) << appended.error().text();
  const AccountState& a = p.st();
  Person q;
  q.client = std::make_unique<Client>(verify_dir("second"));
  q.client->account_state =
      new_account_state(q.client->profile_dir, new_api_session(a.session.server()), a.server, a.id,
                        a.handle, key, new_mls_identity(a.id, key, std::nullopt).value());
  EXPECT_TRUE(ensure_session(q.st()).ok());
  EXPECT_TRUE(upload_key_packages(q.st(), false).ok());
  q.st().peers = p.st().peers;
  return q;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

json status(Person& p, const std::string& chat) {
  auto s = dispatch_command(*p.client, "verify_status", {{"chat", chat}});
  EXPECT_TRUE(s.ok()) << s.error().text();
  return s.ok() ? *s : json();
}

size_t alerts_about_devices(const std::vector<ClientEvent>& events) {
  size_t n = 0;
  for (const ClientEvent& e : events)
    if (const auto* a = std::get_if<EvAccountAlert>(&e))
      n += a->text.find("has a device you didn't verify") != std::string::npos;
  return n;
}

struct DirectChat : ::testing::Test {
  TestHomeserver a{"a.test"};
  TestHomeserver b{"b.test", a};
  Person ann, ben;
  std::optional<Person> ben2;
  std::string to_ben, to_ann;
  bool two_devices = false;
  // Ben's device talks to his server through a relay.
  bool relay_ben = false;
  std::optional<testing::HttpRelay> ben_relay;

  void SetUp() override {
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    ann = register_at(a, "ann");
    if (relay_ben) ben_relay.emplace(b.url());
    ben = relay_ben ? register_at(ben_relay->url(), "ben") : register_at(b, "ben");
    ASSERT_TRUE(ann.client->account_state && ben.client->account_state);
    if (two_devices) ben2.emplace(second_device(ben));
    to_ben = "d:" + ben.id();
    to_ann = "d:" + ann.id();
    auto invite = dispatch_command(*ann.client, "create_invite", json::object());
    ASSERT_TRUE(invite.ok()) << invite.error().text();
    auto added = dispatch_command(*ben.client, "add", {{"code", *invite}});
    ASSERT_TRUE(added.ok()) << added.error().text();
    // Ben's other device knows of the request as a linked device would.
    if (ben2) ben2->st().peers = ben.st().peers;
    poll_checked(ann);
    auto accepted = dispatch_command(*ann.client, "accept", {{"chat", to_ben}});
    ASSERT_TRUE(accepted.ok()) << accepted.error().text();
    poll_checked(ben);
    if (ben2) poll_checked(*ben2);
    ASSERT_TRUE(find_chat(ben.st().chats, to_ann));
  }

  // Passes over every device until both shown states settle.
  void exchange(int passes = 4) {
    for (int i = 0; i < passes; ++i) {
      poll_checked(ann);
      poll_checked(ben);
      if (ben2) poll_checked(*ben2);
    }
  }
};

struct TwoDevices : DirectChat {
  TwoDevices() { two_devices = true; }
};

struct RelayedBen : DirectChat {
  RelayedBen() { relay_ben = true; }
};

// Ben answers Ann's commitment with his own and his reveal; the reveal
// doesn't get through. Neither side may then show a code the other can't.
TEST_F(RelayedBen, ARevealThatDidntGoOutLeavesNoCodeOnOneSideAlone) {
  std::atomic<int> sends{0};
  ben_relay->set_rule([&](const testing::RawRequest& r) {
    testing::RelayTurn turn;
    if (testing::is_api_request(r, "POST", "send") && ++sends == 2) turn.refuse = 503;
    return turn;
  });
  ASSERT_TRUE(dispatch_command(*ann.client, "start_verify", {{"chat", to_ben}}).ok());
  ASSERT_TRUE(poll_inbox(ben.st(), true).ok());
  ASSERT_GE(sends.load(), 2);
  ben_relay->pass_everything();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(poll_inbox(ann.st(), true).ok());
    // An item held for another try is due at once here.
    ben.st().runtime.held_retry_at = 0;
    ASSERT_TRUE(poll_inbox(ben.st(), true).ok());
  }
  json at_ann = status(ann, to_ben), at_ben = status(ben, to_ann);
  const bool ann_code = at_ann.is_object() && at_ann["state"] == "code";
  const bool ben_code = at_ben.is_object() && at_ben["state"] == "code";
  EXPECT_EQ(ann_code, ben_code) << at_ann.dump() << " / " << at_ben.dump();
  if (ann_code && ben_code) {
    EXPECT_EQ(at_ann["code"], at_ben["code"]);
  }
}

TEST_F(DirectChat, BothSidesShowTheSameCodeAndANewDeviceRaisesOneAlert) {
  ASSERT_TRUE(
      dispatch_command(*ann.client, "start_verify", {{"chat", "@" + ben.st().handle}}).ok());
  EXPECT_EQ(status(ann, to_ben), (json{{"state", "waiting"}, {"retry", false}}));
  exchange();
  json at_ann = status(ann, to_ben), at_ben = status(ben, to_ann);
  ASSERT_EQ(at_ann["state"], "code") << at_ann.dump();
  ASSERT_EQ(at_ben["state"], "code") << at_ben.dump();
  EXPECT_EQ(at_ann["code"], at_ben["code"]);
  EXPECT_EQ(at_ann["code"].get<std::string>().size(), 9u);

  // A stale code is refused; the shown one confirms.
  auto stale = dispatch_command(*ann.client, "confirm_verify",
                                {{"chat", to_ben}, {"matches", true}, {"code", "0000-0000"}});
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().text(), "The code changed. Compare the new one.");
  ASSERT_TRUE(dispatch_command(*ann.client, "confirm_verify",
                               {{"chat", to_ben}, {"matches", true}, {"code", at_ann["code"]}})
                  .ok());
  EXPECT_TRUE(status(ann, to_ben).is_null());
  ASSERT_TRUE(ann.st().verified.count(ben.id()));
  EXPECT_FALSE(ann.st().verified.at(ben.id()).changed);
  EXPECT_TRUE(load_profile_state(ann.client->profile_dir)->verified.count(ben.id()));

  // Ben adds a device: one alert, however often the chain is read again.
  Person extra = second_device(ben);
  size_t alerts = 0;
  for (int i = 0; i < 3; ++i) {
    ann.st().runtime.device_sync_due.insert(ben.id());
    ann.st().runtime.last_device_sync = 0;
    alerts += alerts_about_devices(poll_checked(ann));
    (void)fetch_account_chain(ann.st(), ben.id(), "", true);
    alerts += alerts_about_devices(
        std::vector<ClientEvent>(ann.st().runtime.events.begin(), ann.st().runtime.events.end()));
    ann.st().runtime.events.clear();
  }
  EXPECT_EQ(alerts, 1u);
  EXPECT_TRUE(ann.st().verified.at(ben.id()).changed);
}

// A group whose admin named it like Ben, exactly as the reference reads:
// verifying "@ben…" still verifies Ben, in his direct chat.
TEST_F(DirectChat, AHandleNamesTheContactEvenBesideAGroupOfThatName) {
  const std::string reference = "@" + ben.st().handle;
  Chat named;
  named.kind = ChatKind::group;
  named.name = reference;
  insert_chat(ann.st().chats, "g:named-like-ben", std::move(named));
  auto started = dispatch_command(*ann.client, "start_verify", {{"chat", reference}});
  ASSERT_TRUE(started.ok()) << started.error().text();
  EXPECT_TRUE(ann.st().rounds.count(to_ben));
  exchange();
  EXPECT_EQ(status(ann, to_ben)["state"], "code") << status(ann, to_ben).dump();
}

TEST_F(DirectChat, BothStartingAtOnceAgreeOnOneRound) {
  ASSERT_TRUE(dispatch_command(*ann.client, "start_verify", {{"chat", to_ben}}).ok());
  ASSERT_TRUE(dispatch_command(*ben.client, "start_verify", {{"chat", to_ann}}).ok());
  exchange(5);
  json at_ann = status(ann, to_ben), at_ben = status(ben, to_ann);
  ASSERT_EQ(at_ann["state"], "code") << at_ann.dump();
  ASSERT_EQ(at_ben["state"], "code") << at_ben.dump();
  EXPECT_EQ(at_ann["code"], at_ben["code"]);
  EXPECT_EQ(ann.st().rounds.at(to_ben).id, ben.st().rounds.at(to_ann).id);
}

TEST_F(DirectChat, TwoMismatchesEndTheVerificationWithAWarning) {
  ann.st().verified[ben.id()] = VerifiedRecord{{}, 1, false};
  ASSERT_TRUE(dispatch_command(*ann.client, "start_verify", {{"chat", to_ben}}).ok());
  exchange();
  ASSERT_EQ(status(ann, to_ben)["state"], "code");
  ASSERT_TRUE(
      dispatch_command(*ann.client, "confirm_verify", {{"chat", to_ben}, {"matches", false}}).ok());
  // The retry round is waiting: nothing to confirm yet.
  EXPECT_EQ(status(ann, to_ben), (json{{"state", "waiting"}, {"retry", true}}));
  auto early =
      dispatch_command(*ann.client, "confirm_verify", {{"chat", to_ben}, {"matches", false}});
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().text(), "no code to confirm yet");
  exchange();
  json at_ann = status(ann, to_ben), at_ben = status(ben, to_ann);
  ASSERT_EQ(at_ann["state"], "code") << at_ann.dump();
  EXPECT_EQ(at_ann["retry"], true);
  EXPECT_EQ(at_ben["retry"], true) << at_ben.dump();
  EXPECT_EQ(at_ann["code"], at_ben["code"]);
  ASSERT_TRUE(
      dispatch_command(*ann.client, "confirm_verify", {{"chat", to_ben}, {"matches", false}}).ok());
  EXPECT_TRUE(status(ann, to_ben).is_null());
  EXPECT_FALSE(ann.st().verified.count(ben.id()));
  const Chat* chat = find_chat(ann.st().chats, to_ben);
  ASSERT_TRUE(chat && !chat->messages.empty());
  EXPECT_EQ(chat->messages.back().body, std::string(kCodesDidntMatch));
}

// Ann's device commits a change to the chat's group (a key update) while her
// round is under way: the epoch the round was made in is gone, and the
// round starts again in the new one on both sides.
TEST_F(DirectChat, ACommitMovingTheEpochMidRoundRestartsIt) {
  ASSERT_TRUE(dispatch_command(*ann.client, "start_verify", {{"chat", to_ben}}).ok());
  const lv::Bytes group = *find_chat(ann.st().chats, to_ben)->group;
  const uint64_t started_in = ann.st().rounds.at(to_ben).epoch;
  auto commit = commit_device_changes(ann.st().mls_identity, group, {}, {}, std::nullopt);
  ASSERT_TRUE(commit.ok()) << commit.error().text();
  auto published = publish_commit(ann.st(), group, std::move(*commit), {});
  ASSERT_TRUE(published.ok()) << published.error().text();
  ASSERT_EQ(group_epoch(*ann.st().mls_identity.storage, group).value(), started_in + 1);
  exchange(6);
  json at_ann = status(ann, to_ben), at_ben = status(ben, to_ann);
  ASSERT_EQ(at_ann["state"], "code") << at_ann.dump();
  ASSERT_EQ(at_ben["state"], "code") << at_ben.dump();
  EXPECT_EQ(at_ann["code"], at_ben["code"]);
  const VerifyRound& round = ann.st().rounds.at(to_ben);
  EXPECT_EQ(round.epoch, started_in + 1);
  EXPECT_GE(round.restarts + ben.st().rounds.at(to_ann).restarts, 1);
  EXPECT_EQ(ben.st().rounds.at(to_ann).id, round.id);
  EXPECT_EQ(group_epoch(*ben.st().mls_identity.storage, group).value(), started_in + 1);
}

TEST_F(TwoDevices, AContactWithTwoDevicesGetsACodeNotAnAlarm) {
  ASSERT_TRUE(dispatch_command(*ann.client, "start_verify", {{"chat", to_ben}}).ok());
  exchange(5);
  json at_ann = status(ann, to_ben);
  ASSERT_EQ(at_ann["state"], "code") << at_ann.dump();
  // The device Ann's round answered shows the same code; the other one
  // stepped back instead of failing.
  json at_ben = status(ben, to_ann), at_ben2 = status(*ben2, to_ann);
  const bool first = at_ben.is_object() && at_ben["state"] == "code";
  const json& answered = first ? at_ben : at_ben2;
  const json& other = first ? at_ben2 : at_ben;
  EXPECT_EQ(answered["code"], at_ann["code"]) << at_ben.dump() << at_ben2.dump();
  EXPECT_TRUE(other.is_null()) << other.dump();
}

TEST_F(DirectChat, TheQrCodeScansBackToTheOwnId) {
  auto qr = dispatch_command(*ann.client, "verify_qr", json::object());
  ASSERT_TRUE(qr.ok()) << qr.error().text();
  const std::string svg = (*qr)["qr"];
  EXPECT_NE(svg.find("width=\""), std::string::npos);
  const fs::path dir = verify_dir("qr");
  fs::create_directories(dir);
  std::ofstream(dir / "qr.svg") << svg;
  const std::string convert =
      "rsvg-convert -o '" + (dir / "qr.png").string() + "' '" + (dir / "qr.svg").string() + "'";
  ASSERT_EQ(std::system(convert.c_str()), 0);
  const std::string scan = "zbarimg --raw -q '" + (dir / "qr.png").string() + "'";
  std::string scanned;
  if (FILE* f = popen(scan.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, f)) scanned += buf;
    pclose(f);
  }
  // The text, as a scanner hands it over (with its line end).
  auto accepted =
      dispatch_command(*ben.client, "verify_scanned", {{"chat", to_ann}, {"scanned", scanned}});
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  EXPECT_EQ(*accepted, true) << scanned;
  EXPECT_TRUE(ben.st().verified.count(ann.id()));

  auto other =
      dispatch_command(*ben.client, "verify_scanned", {{"chat", to_ann}, {"scanned", ben.id()}});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, false);
  for (const std::string& bad : {upper(ann.id()), ann.id() + "a", "xx" + ann.id().substr(2)}) {
    auto refused =
        dispatch_command(*ben.client, "verify_scanned", {{"chat", to_ann}, {"scanned", bad}});
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().text(), std::string(kNotAVerificationCode));
  }
}

}  // namespace
}  // namespace lorvane
