// The envelope checks of a batch, run on the checker's thread: each answer is
// the one checking in line gives, for the bytes and key it is asked about,
// and a batch applies, refuses and stores exactly what its items applied one
// at a time do.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "accept_all_devices.h"
#include "client/envelope_check.h"
#include "client/groups.h"
#include "client/store.h"
#include "client/sync.h"
#include "groups_fixture.h"
#include "json.h"
#include "lv/codec.h"
#include "lv/crypto.h"

namespace lorvane {
namespace {

using testing::key_from;
using testing::TestChain;

// Signs test envelopes and compares two ways of getting the same result. The first two tests set
// EnvelopeChecker's start() and finish() against a direct read_app_envelope() call, with matching,
// mismatched, dropped and absent starts. The fixture then builds a real two-member MLS group,
// encrypts good and bad envelopes as the peer, and runs them through apply_inbox_items() as one
// batch and again one by one from the same starting state. Events, stored messages and MLS state
// have to agree, so checking ahead may change the timing but not the outcome.
std::string signed_text(std::string_view type, const JsonValue& body, const SigningKey& key) {
  return envelope_json_text(sign_object(std::string(type), body, key).value());
}

// What a check answers, as one comparable text.
std::string check_answer(const lv::Result<SignedEnvelope>& r) {
  // The prefix keeps a success and a failure from comparing equal, and the error text is part of
  // the answer, so failing for a different reason counts as a difference.
  return r.ok() ? "ok " + envelope_json_text(*r) : "error " + r.error().text();
}

struct Case {
  const char* name;
  std::string plaintext;
};

// Only the first is meant to pass under `device`. The next two are properly signed but have the
// wrong key or the wrong type; the last two fail earlier, as text that isn't JSON and as JSON that
// lacks an envelope's fields.
std::vector<Case> signed_cases(const SigningKey& device, const SigningKey& other) {
  const JsonValue body = json_object({{"id", json_text("gv:someone")}});
  return {
      {"good", signed_text("app-message", body, device)},
      {"another key", signed_text("app-message", body, other)},
      {"another type", signed_text("app-note", body, device)},
      {"not json", "an envelope, honestly"},
      {"not an envelope", "{\"t\":\"app-message\"}"},
  };
}

TEST(EnvelopeCheck, AnswersAsTheCheckInLineForTheBytesAndKeyFinishNames) {
  const SigningKey device = key_from(3), other = key_from(4);
  const std::vector<Case> cases = signed_cases(device, other);
  EnvelopeChecker checker;
  // Five cases against five starts give 25 pairs, and in only 5 of them was the check started for
  // the bytes that finish() asks about. In the other 20 an answer kept from start() would be the
  // wrong one.
  for (const Case& c : cases) {
    for (const Case& started : cases) {
      SCOPED_TRACE(std::string(c.name) + " after starting " + started.name);
      const std::string want =
          check_answer(read_app_envelope(lv::view(c.plaintext), device.public_key()));
      checker.start(lv::view(started.plaintext), device.public_key());
      EXPECT_EQ(check_answer(checker.finish(lv::view(c.plaintext), device.public_key())), want);
      // Started for the right bytes under another key: worked out again.
      checker.start(lv::view(c.plaintext), other.public_key());
      EXPECT_EQ(check_answer(checker.finish(lv::view(c.plaintext), device.public_key())), want);
    }
  }
}

TEST(EnvelopeCheck, AStartLeftUnfinishedIsDroppedByTheNextAndByTheEnd) {
  const SigningKey device = key_from(3), other = key_from(4);
  const std::vector<Case> cases = signed_cases(device, other);
  {
    EnvelopeChecker checker;
    for (int round = 0; round < 50; ++round) {
      // Neighbouring cases are paired, wrapping at the end: round 4 drops case 4 and keeps case 0.
      // Over 50 rounds each of the five pairs comes up ten times, so a dropped answer that leaked
      // through would differ from the kept one.
      const Case& dropped = cases[round % cases.size()];
      const Case& kept = cases[(round + 1) % cases.size()];
      checker.start(lv::view(dropped.plaintext), device.public_key());
      checker.start(lv::view(kept.plaintext), device.public_key());
      EXPECT_EQ(check_answer(checker.finish(lv::view(kept.plaintext), device.public_key())),
                check_answer(read_app_envelope(lv::view(kept.plaintext), device.public_key())));
    }
    // Left pending on purpose: the block ends here, so the checker is destroyed with a check
    // started and never asked for.
    checker.start(lv::view(cases[0].plaintext), device.public_key());
  }
  // Never started: checked in line.
  EnvelopeChecker idle;
  EXPECT_TRUE(idle.finish(lv::view(cases[0].plaintext), device.public_key()).ok());
}

// ---- A batch against the same items one at a time

std::filesystem::path envelope_profile() {
  // Four random bytes give eight hex digits, so each fixture gets a folder of its own and doesn't
  // pick up files from an earlier test.
  auto dir = std::filesystem::path(::testing::TempDir()) /
             ("envelope-" + lv::hex_encode(lv::random_bytes(4)));
  std::filesystem::create_directories(dir);
  return dir;
}

// Two MLS members in one process: `account` is the receiver under test, and peer_mls is the
// sender, with its own storage. Members are initialised in the order declared, and later ones use
// earlier ones (account needs me and device, peer_mls needs peer), so keep that order.
struct InboxBatchApply : ::testing::Test {
  SigningKey device = key_from(7), peer_device = key_from(8), stranger = key_from(9);
  TestChain me{device, "me.hs.test", server_now() - 86400};
  TestChain peer{peer_device, "peer.hs.test", server_now() - 86400};
  AccountState account = testing::state_for(me, device, envelope_profile());
  MlsIdentity peer_mls = new_mls_identity(peer.id, peer_device, std::nullopt).value();
  lv::Bytes group = lv::random_bytes(32);
  int next_cursor = 0;

  void SetUp() override {
    testing::hold_chain(account, peer);
    account.peers[peer.id] = Contact{peer.handle, std::nullopt, ContactState::contact};
    GroupExtension ext;
    ext.kind = "group";
    ext.hub = "hs.test";
    ext.admins = {me.id};
    ext.since = {{me.id, 0}};
    // The group starts at epoch 0 with only `me` in it. The peer is added by a commit of its own,
    // which takes the group to epoch 1, the value its `since` entry gets below.
    ASSERT_TRUE(create_mls_group(account.mls_identity, group, ext).ok());
    ext.since[peer.id] = 1;
    lv::Bytes kp = generate_key_package(peer_mls, 1, false).value().at(0);
    DeviceCommit commit = commit_device_changes(account.mls_identity, group, {kp}, {}, ext).value();
    // The commit is only pending until it is merged. Without this step our side would stay at
    // epoch 0 while the peer joins at epoch 1, and the peer's messages couldn't be read.
    ASSERT_TRUE(merge_pending_commit(*account.mls_identity.storage, group).ok());
    std::optional<std::string> inviter;
    auto joined = handle_welcome(
        *peer_mls.storage, *commit.welcome_bytes, peer_mls,
        accept_all_devices({device.public_key(), peer_device.public_key()}), inviter);
    ASSERT_TRUE(joined.ok()) << joined.error().text();
    Chat chat;
    chat.kind = ChatKind::group;
    chat.group = group;
    // Stored under the ID derived from the group, the same one outcome() looks up and dereferences
    // without a check.
    insert_chat(account.chats, group_chat_id(group), std::move(chat));
  }

  // An inbox item carrying these bytes as the peer's application message.
  JsonValue item(std::string_view plaintext) {
    // Encrypting moves the sender's ratchet on, so the group is loaded, used and stored again for
    // each item. Without the store, two items would be encrypted with the same message key, and
    // the receiver couldn't take both.
    mls::Group sender = load_mls_group(*peer_mls.storage, group).value();
    lv::Bytes data = sender.encrypt(lv::view(plaintext)).value();
    EXPECT_TRUE(store_mls_group(*peer_mls.storage, sender).ok());
    JsonValue delivery = json_object({{"id", JsonValue::bytes(lv::random_bytes(16))},
                                      {"from", json_text(peer.id)},
                                      {"kind", json_text("mls")},
                                      {"mls", json_text("app")},
                                      {"group", JsonValue::bytes(group)},
                                      {"epoch", json_uint(1)},
                                      {"data", JsonValue::bytes(std::move(data))}});
    return json_object(
        {{"cursor", json_text(std::to_string(++next_cursor))}, {"delivery", std::move(delivery)}});
  }

  // `key` signs, while `sender` changes only the ID written in the body. That makes it possible to
  // send a correctly signed message that claims to be from someone else. The random message ID
  // keeps two messages with the same timestamp distinct.
  std::string text_message(const std::string& body, const SigningKey& key,
                           std::string_view type = "app-message",
                           const std::string* sender = nullptr) {
    JsonValue content = json_object({{"t", json_text("text")},
                                     {"id", JsonValue::bytes(lv::random_bytes(16))},
                                     {"ts", json_uint(1700000000)},
                                     {"body", json_text(body)}});
    return signed_text(type,
                       json_object({{"id", json_text(sender ? *sender : peer.id)},
                                    {"group", JsonValue::bytes(group)},
                                    {"ts", json_uint(1700000000)},
                                    {"c", std::move(content)}}),
                       key);
  }

  // The events as update records, the chat's message bodies, the MLS state.
  struct Outcome {
    std::vector<std::string> updates;
    std::vector<std::string> bodies;
    std::string mls;
  };
  // Reads the account as it is at the time of the call, so it has to run right after the apply it
  // describes and before any state is put back.
  Outcome outcome(std::vector<ClientEvent> events) {
    Outcome o;
    for (const nlohmann::json& u : events_to_updates(std::move(events)))
      o.updates.push_back(u.dump());
    for (const StoredMessage& m : find_chat(account.chats, group_chat_id(group))->messages)
      o.bodies.push_back(m.body);
    const lv::Secret dump = dump_mls_state(*account.mls_identity.storage);
    o.mls.assign(dump.begin(), dump.end());
    return o;
  }
};

TEST_F(InboxBatchApply, ABatchRefusesAndAppliesAsItsItemsOneAtATime) {
  const std::string stranger_id = "gv:stranger";
  // Built once and used for both runs, so both see the same ciphertexts. Good messages stand
  // between the bad ones to show that a refusal doesn't stop or shift what follows: of seven
  // items, three apply and four are refused.
  std::vector<JsonValue> items;
  items.push_back(item(text_message("one", peer_device)));
  items.push_back(item(text_message("signed by another key", stranger)));
  items.push_back(item(text_message("two", peer_device)));
  items.push_back(item(text_message("of another type", peer_device, "app-note")));
  items.push_back(item("not an envelope"));
  items.push_back(
      item(text_message("from someone else", peer_device, "app-message", &stranger_id)));
  items.push_back(item(text_message("three", peer_device)));

  // Taken before the batch because decrypting uses up message keys: without going back to this
  // state, the second run couldn't open the same items again.
  const lv::Secret snapshot = dump_mls_state(*account.mls_identity.storage);
  const ChatMap chats = account.chats;
  const Outcome batch = outcome(apply_inbox_items(account, items));

  ASSERT_TRUE(load_mls_state(*account.mls_identity.storage, snapshot).ok());
  account.chats = chats;
  // With the MLS state and the chats put back, this removes what the batch left here, so the
  // second run doesn't start with its traces.
  account.signed_originals.clear();
  std::vector<ClientEvent> alone;
  for (const JsonValue& one : items) {
    // A span over a single element makes each item a batch of its own.
    std::vector<ClientEvent> events = apply_inbox_items(account, std::span(&one, 1));
    for (ClientEvent& e : events) alone.push_back(std::move(e));
  }
  const Outcome single = outcome(std::move(alone));

  EXPECT_EQ(batch.updates, single.updates);
  EXPECT_EQ(batch.bodies, single.bodies);
  EXPECT_EQ(batch.mls, single.mls);
  // Two equal outcomes could still both be wrong, so the result is also checked against the
  // expected bodies, in order.
  EXPECT_EQ(batch.bodies, (std::vector<std::string>{"one", "two", "three"}));
  std::vector<std::string> notes;
  for (const std::string& u : batch.updates)
    if (u.find("skipped an item") != std::string::npos) notes.push_back(u);
  // The notes follow the order of the refused items: wrong key, wrong type, no envelope, wrong
  // sender. So notes[3] is the message that names gv:stranger: its signature holds, and it is the
  // ID in the body that gets it refused.
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_NE(notes[0].find("signed: bad signature"), std::string::npos) << notes[0];
  EXPECT_NE(notes[1].find("signed: type"), std::string::npos) << notes[1];
  EXPECT_NE(notes[3].find("app-message sender or group doesn't match"), std::string::npos)
      << notes[3];
}

}  // namespace
}  // namespace lorvane
