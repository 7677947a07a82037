// Inbox items, notices, stream items and the routing of deliveries, without
// a homeserver: the account's server is a closed loopback port, so anything
// that would need the network fails at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/store.h"
#include "client/sync.h"
#include "groups_fixture.h"
#include "hpke/hpke.h"
#include "json.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "support/session_fake_server.h"

namespace lorvane {
namespace {

using testing::key_from;
using testing::TestChain;

// Each call makes a new directory with eight random hex digits in its name, so state saved by one
// test or an earlier run isn't found by the next. create_directories also makes missing parents.
std::filesystem::path temp_profile(const char* tag) {
  auto dir = std::filesystem::path(::testing::TempDir()) /
             ("sync-" + std::string(tag) + "-" + lv::hex_encode(lv::random_bytes(4)));
  std::filesystem::create_directories(dir);
  return dir;
}

// Meant for literals that are known to parse: the result is unwrapped at once, with no message for
// a bad one.
JsonValue parse(std::string_view text) { return parse_json_bytes(text).value(); }

// Every value is cloned rather than moved, so the caller can go on using its item afterwards, as
// ANewRequesterBecomesPendingIn does when it hashes the request it has just delivered.
template <class... V>
std::vector<JsonValue> list(V&&... values) {
  std::vector<JsonValue> out;
  (out.push_back(clone_json_value(values)), ...);
  return out;
}

// An event of another kind gives a placeholder instead of throwing, so a comparison fails with
// readable text and the test can go on to its other checks.
std::string note_text(const ClientEvent& e) {
  const EvNote* n = std::get_if<EvNote>(&e);
  return n ? n->text : std::string("(not a note)");
}

// The members depend on their order: the chain is built with the device key, and the account state
// with both. The key comes from a fixed seed, so it is the same in each test, while the profile
// directory is new.
struct InboxTest : ::testing::Test {
  SigningKey device = key_from(7);
  TestChain me{device, "me.hs.test", 1000};
  AccountState account = testing::state_for(me, device, temp_profile("inbox"));
};

// ---- Chain alerts

TEST(ChainAlertText, DescribesTheEntryAndEndsByLevel) {
  struct Case {
    const char* body;
    const char* level;
    const char* want;
  };
  // The text joins one phrase for each op it knows, and the level picks the ending. Entries that
  // aren't objects, ops that aren't text and ops without a phrase add nothing; with no phrase
  // left, or no "ops" at all, it falls back to "Your account changed". "set-recovery" replaces the
  // whole text, ending included, even when "add-device" stands before it.
  const Case cases[] = {
      {R"({"ops":[{"op":"add-device","name":"Laptop"},{"op":"remove-device"}]})", "notice",
       "A new device was added (Laptop), and a device was removed. Not you? Remove it under Your "
       "devices."},
      {R"({"ops":[{"op":"set-home","home":"homeB"}]})", "alarm",
       "Your account was moved to homeB. Not you? Use your recovery code within 72 hours to undo "
       "it."},
      {R"({"ops":[{"op":"add-device"}]})", "notice",
       "A new device was added (unnamed). Not you? Remove it under Your devices."},
      {R"({"seq":3})", "alarm",
       "Your account changed. Not you? Use your recovery code within 72 hours to undo it."},
      {R"([1,2])", "notice", "Your account changed. Not you? Remove it under Your devices."},
      {R"({"ops":[7,{"op":5},{"op":"set-handle"}]})", "notice",
       "Your account changed. Not you? Remove it under Your devices."},
      {R"({"ops":[{"op":"add-device","name":"x"},{"op":"set-recovery"}]})", "alarm",
       "Your recovery code was used to sign in on a new device. Your other devices were signed "
       "out. Not you? Recover your account now with your 12 words."},
  };
  for (const Case& c : cases) {
    // The body is printed on failure because the loop would otherwise not show which case broke.
    EXPECT_EQ(chain_alert_text(parse(c.body), c.level), c.want) << c.body;
  }
}

TEST_F(InboxTest, ChainAlertNeedsItsMembersAndAnEntryOnTheOwnChain) {
  // Without "level" or "entry" the item fails before anything is fetched;
  // with both, the entry must be found on the own chain, which can't be
  // fetched here (no server answers), so no alert is raised yet: the item
  // waits for another try instead of being dropped.
  const std::string entry = write_json_text(envelope_to_json(me.entries[0])).value();
  // Two items that fail for good, one that has to wait, and one behind it that can be handled. The
  // real entry of the own chain in the third gets it past the member checks and as far as the
  // fetch.
  std::vector<JsonValue> items = {
      parse(R"({"cursor":"1","notice":{"t":"chain-alert","entry":{}}})"),
      parse(R"({"cursor":"2","notice":{"t":"chain-alert","level":"alarm"}})"),
      parse(R"({"cursor":"3","notice":{"t":"chain-alert","level":"alarm","entry":)" + entry + "}}"),
      parse(R"({"cursor":"4","notice":{"t":"gone-fishing"}})"),
  };
  std::vector<ClientEvent> events;
  // The result counts the finished items before the first held one. Items 1 and 2 were skipped for
  // good and count; item 3 is held and ends the count, so item 4 doesn't count although it was
  // handled.
  EXPECT_EQ(apply_inbox_items(account, items, events), 2u) << "what may be acknowledged";
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(note_text(events[0]), "skipped an item: missing text field \"level\"");
  EXPECT_EQ(note_text(events[1]), "skipped an item: entry");
  EXPECT_TRUE(note_text(events[2]).starts_with("an item waits for another try: transport: "))
      << note_text(events[2]);
  EXPECT_EQ(account.runtime.held_items.count("3"), 1u);
  // The item after the held one isn't held up, nor applied a second time
  // when the held one comes again.
  EXPECT_EQ(note_text(events[3]), "notice gone-fishing");
  EXPECT_TRUE(account.runtime.applied_unacked.contains("4"));
  std::vector<ClientEvent> again;
  // The span starts at the held item, as if the first two had been acknowledged. Held again, it
  // leaves nothing to acknowledge, hence 0. Item 4 is known from applied_unacked and gives no
  // second note, so there is one event and not two.
  EXPECT_EQ(apply_inbox_items(account, std::span<const JsonValue>(items).subspan(2), again), 0u);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(note_text(again[0]).starts_with("an item waits for another try: "))
      << note_text(again[0]);
}

// ---- Items and notices

TEST_F(InboxTest, ItemsWithoutNoticeOrDeliveryLeaveNoTrace) {
  // Values that aren't objects, and objects with neither member, are passed over without even a
  // "skipped" note. This overload returns the events, while the one with an output list returns
  // the count to acknowledge.
  auto events = apply_inbox_items(account, list(parse("\"text\""), parse("12"), parse("{}"),
                                                parse(R"({"cursor":"4"})"), parse("[]")));
  EXPECT_TRUE(events.empty());
}

TEST_F(InboxTest, AFailingItemBecomesANoteAndTheNextFollows) {
  // An unknown notice type isn't a failure and gets a plain note, whereas a missing member gives a
  // "skipped" note. The valid item comes last to show that two failures in a row don't stop the
  // pass.
  auto events = apply_inbox_items(
      account,
      list(parse(R"({"cursor":"1","notice":{"t":"gone-fishing"}})"),
           parse(R"({"cursor":"2","notice":{"x":1}})"),
           parse(R"({"cursor":"3","delivery":{"kind":"mls"}})"),
           parse(R"({"cursor":"4","notice":{"t":"delivery-failed","reason":"expired"}})")));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(note_text(events[0]), "notice gone-fishing");
  EXPECT_EQ(note_text(events[1]), "skipped an item: missing text field \"t\"");
  EXPECT_EQ(note_text(events[2]), "skipped an item: missing text field \"from\"");
  const auto* alert = std::get_if<EvAccountAlert>(&events[3]);
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->text,
            "A message to a contact couldn't be delivered: their server was unreachable for 72 "
            "hours.");
}

TEST_F(InboxTest, DeliveryFailedNamesTheRecipientsByHandle) {
  // Only this account has a known handle. The other id in the first case, "gv:bbb", has no contact
  // entry and so is shown as the id itself.
  account.peers["gv:aaaaaaaaaaaaaaaaaaaaaaaa"] =
      Contact{"ann.hs.test", std::nullopt, ContactState::contact};
  struct Case {
    const char* notice;
    const char* want;
  };
  // Recipients that aren't text are left out, so [..., 3, "gv:bbb"] names two. If none remain,
  // because the list is empty, holds only numbers or isn't a list, the text says "a contact". A
  // reason that is missing or unknown ends the sentence without a cause.
  const Case cases[] = {
      {R"({"t":"delivery-failed","to":["gv:aaaaaaaaaaaaaaaaaaaaaaaa",3,"gv:bbb"],"reason":"wrong-home"})",
       "A message to @ann.hs.test, @gv:bbb couldn't be delivered: their server has an out-of-date "
       "copy of your account. If you moved servers recently, re-sign the move with your recovery "
       "code."},
      {R"({"t":"delivery-failed","to":[],"reason":"lost"})",
       "A message to a contact couldn't be delivered."},
      {R"({"t":"delivery-failed","to":"gv:x"})", "A message to a contact couldn't be delivered."},
      {R"({"t":"delivery-failed","to":[1,2],"reason":"expired"})",
       "A message to a contact couldn't be delivered: their server was unreachable for 72 hours."},
  };
  for (const Case& c : cases) {
    // The item carries no cursor: a notice is applied all the same, since the cursor matters only
    // for acknowledging.
    JsonValue item = json_object({{"notice", parse(c.notice)}});
    auto events = apply_inbox_items(account, list(item));
    ASSERT_EQ(events.size(), 1u) << c.notice;
    const auto* alert = std::get_if<EvAccountAlert>(&events[0]);
    ASSERT_NE(alert, nullptr) << c.notice;
    EXPECT_EQ(alert->level, "notice");
    EXPECT_EQ(alert->text, c.want);
  }
}

TEST_F(InboxTest, ChainUpdateMakesTheAccountDueForADeviceSync) {
  // Starts from an empty set, so that the comparison below sees just what the notices added.
  account.runtime.device_sync_due.clear();
  // Any value but 0 would do here; it makes the reset below visible.
  account.runtime.last_device_sync = 500;
  auto events = apply_inbox_items(
      account, list(parse(R"({"notice":{"t":"chain-update","id":"gv:cccccccccccccccccccccccc"}})"),
                    parse(R"({"notice":{"t":"chain-update"}})")));
  EXPECT_EQ(account.runtime.device_sync_due, std::set<std::string>{"gv:cccccccccccccccccccccccc"});
  // Zero puts the last sync far in the past, so the ten-second pause between syncs can't delay the
  // one that has just become due.
  EXPECT_EQ(account.runtime.last_device_sync, 0u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(note_text(events[0]), "skipped an item: missing text field \"id\"");
}

// ---- Contact requests

// The requester's home (a stand-in on loopback) serves their chain as it is
// now; the request is judged by that, not by the copy in the notice.
struct ContactRequestTest : InboxTest {
  // The chain is declared before the server whose handler reads it. Members are destroyed in
  // reverse order, so the server goes first and its handler never sees a destroyed chain.
  SigningKey their_device = key_from(9);
  TestChain them{their_device, "them.hs.test", 1000};
  testing::FakeServer home{[this](const testing::FakeRequest& r) {
    // rfind with position 0 looks only at the start of the text, so this is a prefix test. Every
    // op under "chain/" gets the same chain, whichever account it asks for.
    if (r.op().rfind("chain/", 0) != 0) return testing::api_error_reply(404, "not-found");
    JsonValue entries = JsonValue::array();
    for (const auto& e : them.entries) entries.push_element(envelope_to_json(e));
    return testing::json_reply(build_one_member_object("entries", std::move(entries)));
  }};
  ContactRequestTest() { account.session = new_api_session(home.url()); }

  // "from" names the requester whoever signs, so passing a foreign key yields a request that
  // claims their account without being signed by a device of it. The recipient is a parameter for
  // the same reason: a wrong one gives a request that is properly signed but meant for somebody
  // else.
  JsonValue notice(const SigningKey& signer, const std::string& to) {
    JsonValue body = json_object({{"from", json_text(them.id)}, {"to", json_text(to)}});
    SignedEnvelope request = sign_object("contact-request", body, signer).value();
    JsonArray chain;
    for (const auto& e : them.entries) chain.push_back(envelope_to_json(e));
    return json_object({{"notice", json_object({{"t", json_text("contact-request")},
                                                {"request", envelope_to_json(request)},
                                                {"chain", JsonValue::array(std::move(chain))}})}});
  }
};

TEST_F(ContactRequestTest, ANewRequesterBecomesPendingIn) {
  JsonValue item = notice(their_device, me.id);
  auto events = apply_inbox_items(account, list(item));
  ASSERT_EQ(events.size(), 1u);
  const auto* ev = std::get_if<EvContactRequest>(&events[0]);
  // If the request was refused, the event is a note, and its text is printed here as the reason.
  ASSERT_NE(ev, nullptr) << note_text(events[0]);
  EXPECT_EQ(ev->handle, "them.hs.test");
  const Contact& c = account.peers.at(them.id);
  EXPECT_EQ(c.state, ContactState::pending_in);
  EXPECT_EQ(c.handle, "them.hs.test");
  // The contact keeps the hash of the signed request, not the request itself. The expected hash is
  // worked out from the envelope as it stands in the item, read back the same way a receiver
  // would.
  SignedEnvelope request =
      read_signed_envelope(*json_get(*json_get(item, "notice"), "request")).value();
  Key32 h = hash_envelope(request);
  EXPECT_EQ(c.request, lv::Bytes(h.begin(), h.end()));
  // Judging the request also leaves the requester in known_accounts, with the home taken from
  // their chain.
  EXPECT_EQ(*account.known_accounts.at(them.id).home, "hs.test");
}

TEST_F(ContactRequestTest, AnEarlierRelationshipDecidesWhatARequestChanges) {
  struct Case {
    ContactState before;
    bool event;
  };
  // Our own request stays ours (and theirs is shown); a contact who asks
  // again waits for an answer like anyone; a blocked account stays blocked
  // and goes unnoticed.
  const Case cases[] = {{ContactState::pending_out, true},
                        {ContactState::contact, true},
                        {ContactState::blocked, false},
                        {ContactState::pending_in, true}};
  for (const Case& c : cases) {
    // The handle differs from the one on the chain, so an entry that was rewritten can be told
    // from one left alone even where the state stays the same. Assigning it in each round also
    // wipes out what the round before left behind.
    Contact earlier{"earlier", std::nullopt, c.before};
    account.peers[them.id] = earlier;
    auto events = apply_inbox_items(account, list(notice(their_device, me.id)));
    const Contact& now = account.peers.at(them.id);
    if (c.before == ContactState::pending_in || c.before == ContactState::contact) {
      EXPECT_EQ(now.state, ContactState::pending_in);
      EXPECT_EQ(now.handle, "them.hs.test");
    } else {
      // The whole contact is compared, so neither the handle nor the stored request may change
      // either.
      EXPECT_EQ(now, earlier) << static_cast<int>(c.before);
    }
    ASSERT_EQ(events.size(), c.event ? 1u : 0u) << static_cast<int>(c.before);
    if (c.event) {
      EXPECT_TRUE(std::holds_alternative<EvContactRequest>(events[0]));
    }
  }
}

TEST_F(ContactRequestTest, RefusedRequests) {
  SigningKey stranger = key_from(11);
  struct Case {
    JsonValue item;
    const char* want;
  };
  // The first is signed by the right device but names another recipient; the second has the right
  // recipient but a key that isn't on the requester's chain; the third lacks the request
  // altogether.
  Case cases[] = {
      {notice(their_device, "gv:someoneelsesomeoneelse1"),
       "skipped an item: contact request addressed to someone else"},
      {notice(stranger, me.id),
       "skipped an item: contact request isn't signed by one of the requester's devices"},
      {parse(R"({"notice":{"t":"contact-request"}})"), "skipped an item: request"},
  };
  for (Case& c : cases) {
    auto events = apply_inbox_items(account, list(c.item));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(note_text(events[0]), c.want);
  }
  // A refused request must not leave a half-made contact behind, in any of the three cases.
  EXPECT_FALSE(account.peers.contains(them.id));
}

// ---- Stream items

TEST(StreamItems, ItemsTheCoreParserRefusesKeepOnlyTheirCursor) {
  // Wraps the number 1 in 70 arrays. json::array is spelled out because a plain braced list with
  // one json value may be taken as a copy, which would add no level.
  nlohmann::json deep = 1;
  for (int i = 0; i < 70; ++i) deep = nlohmann::json::array({deep});
  // Refused are a fraction, 2^53 (one more than the largest integer allowed, 2^53 - 1) and bytes
  // that aren't UTF-8. The negative limit, -(2^53 - 1), is still accepted. The deep array is no
  // object and has no cursor to keep.
  std::vector<nlohmann::json> items = {
      {{"cursor", "1"}},
      {{"cursor", "2"}, {"n", 1.5}},
      {{"cursor", "3"}, {"n", 9007199254740992ULL}},
      {{"cursor", "4"}, {"n", -9007199254740991LL}},
      deep,
      {{"cursor", "5"}, {"s", std::string("\xff\xfe")}},
      {{"cursor", "6"}},
  };
  // A refused item keeps only its cursor, so that it is acknowledged with the
  // rest; one without a cursor is left out.
  std::vector<JsonValue> out = stream_items_to_json(items);
  // Seven items went in and the deep array fell out, so the cursors run from "1" to "6" without a
  // gap, in their old order.
  ASSERT_EQ(out.size(), 6u);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(json_get_text(out[i], "cursor").value(), std::to_string(i + 1));
  }
  // Indexes 1, 2 and 4 are cursors "2", "3" and "5". A single member left means that the bad "n"
  // or "s" is gone along with anything else in the item.
  for (size_t refused : {1, 2, 4}) EXPECT_EQ(out[refused].as_map().size(), 1u) << refused;
  EXPECT_EQ(json_get(out[3], "n")->as_integer(), -9007199254740991LL);
}

TEST(StreamEndpoint, SchemeMapsToTheStreamAddress) {
  struct Case {
    const char* base;
    const char* token;
    const char* url;    // or null
    const char* error;  // or null
  };
  // "https" becomes "wss" and "http" becomes "ws", with "stream" appended to a base that ends in a
  // slash. The scheme is matched exactly, so capitals are refused. An empty token counts as none,
  // and the last case, wrong in both ways, shows that the address is checked before the token.
  const Case cases[] = {
      {"https://hs.example/api/", "t1", "wss://hs.example/api/stream", nullptr},
      {"http://127.0.0.1:8008/", "t2", "ws://127.0.0.1:8008/stream", nullptr},
      {"ftp://hs.example/", "t3", nullptr, "the client API isn't http(s)"},
      {"HTTPS://hs.example/", "t4", nullptr, "the client API isn't http(s)"},
      {"https://hs.example/", nullptr, nullptr, "not signed in"},
      {"https://hs.example/", "", nullptr, "not signed in"},
      {"ftp://hs.example/", nullptr, nullptr, "the client API isn't http(s)"},
  };
  for (const Case& c : cases) {
    // A new account for each case, so that a token set in one can't make a later case look signed
    // in.
    AccountState a;
    a.session = new_api_session("https://hs.example");
    a.session.set_client_base(std::string(c.base));
    if (c.token) a.session.set_token(std::string(c.token));
    auto got = stream_endpoint(a);
    if (c.url) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->url, c.url);
      EXPECT_EQ(got->token, c.token);
    } else {
      ASSERT_FALSE(got.ok()) << c.base;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST_F(InboxTest, StreamItemsAreSavedAndNameTheLastCursor) {
  // With nothing due, no device-sync notes can mix with the events counted below.
  account.runtime.device_sync_due.clear();
  account.runtime.events.push_back(EvNote{"queued before"});
  auto applied =
      apply_stream_items(account, list(parse(R"({"cursor":"7","notice":{"t":"gone-fishing"}})"),
                                       parse(R"({"cursor":"8","notice":{"t":"delivery-failed"}})"),
                                       parse(R"({"notice":{"t":"gone-fishing"}})")));
  ASSERT_TRUE(applied.ok()) << applied.error().text();
  // The last item has no cursor, so the acknowledgement names the last one that was seen, "8",
  // rather than coming out empty.
  EXPECT_EQ(applied->ack, std::optional<std::string>("8"));
  // Three events from the items and one that was waiting in the runtime queue. The queued one
  // comes after the items' own, and the queue is emptied so that it isn't reported twice.
  ASSERT_EQ(applied->events.size(), 4u);
  EXPECT_EQ(note_text(applied->events[0]), "notice gone-fishing");
  EXPECT_EQ(note_text(applied->events[3]), "queued before");
  EXPECT_TRUE(account.runtime.events.empty());
  // The state is on disk by the time the caller gets the cursor. Acknowledging first and saving
  // later could lose items if the program stopped in between.
  EXPECT_TRUE(std::filesystem::exists(account.profile_dir / "state.json"));

  // With no items there is no cursor to send, which is an unset value and not an empty text.
  auto empty = apply_stream_items(account, std::vector<JsonValue>{});
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->ack);
  EXPECT_TRUE(empty->events.empty());
}

TEST(SyncCommand, AClientWithoutAnAccountGetsNoUpdates) {
  // The new profile directory holds no account. That is a normal state for a client, so the call
  // succeeds with an empty list instead of an error.
  Client client(temp_profile("noaccount"));
  auto got = sync_client(client);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

// ---- Deliveries

TEST_F(InboxTest, MalformedDeliveriesFailWithTheFirstMissingMember) {
  struct Case {
    const char* delivery;
    const char* want;  // empty: no error
  };
  // The members are checked in a fixed order: "from", "data", "kind", then what the kind needs.
  // Data that doesn't decode, such as "!!", is reported like missing data. The sender "gv:x" is
  // neither this account nor a contact, which is why its link bundle and its Welcome are refused.
  const Case cases[] = {
      {R"({})", "missing text field \"from\""},
      {R"({"from":"gv:x"})", "missing byte field \"data\""},
      {R"({"from":"gv:x","data":"!!"})", "missing byte field \"data\""},
      {R"({"from":"gv:x","data":"AAAA"})", "missing text field \"kind\""},
      {R"({"from":"gv:x","data":"AAAA","kind":"mls"})", "missing text field \"mls\""},
      {R"({"from":"gv:x","data":"AAAA","kind":"link"})", "a link bundle from another account"},
      {R"({"from":"gv:x","data":"AAAA","kind":"mls","mls":"welcome"})", "Welcome from a stranger"},
      // Traffic of a group without a chat is dropped, whatever it holds.
      {R"({"from":"gv:x","data":"AAAA","kind":"mls","mls":"app"})", ""},
      {R"({"from":"gv:x","data":"AAAA","kind":"mls","mls":"bogus","group":"AAAA"})", ""},
  };
  for (const Case& c : cases) {
    std::vector<ClientEvent> events;
    auto got = dispatch_inbound(account, parse(c.delivery), events);
    // Tests the first character: an empty text stands for a delivery that is accepted.
    if (*c.want) {
      ASSERT_FALSE(got.ok()) << c.delivery;
      EXPECT_EQ(got.error().text(), c.want) << c.delivery;
    } else {
      EXPECT_TRUE(got.ok()) << c.delivery << ": " << got.error().text();
    }
    EXPECT_TRUE(events.empty());
  }
}

TEST_F(InboxTest, WelcomeFromABlockedAccountIsDroppedSilently) {
  // The same delivery from an account without any entry fails with "Welcome from a stranger".
  // Being blocked turns that error into a quiet success, so no note about the sender appears.
  account.peers["gv:x"] = Contact{"x", std::nullopt, ContactState::blocked};
  std::vector<ClientEvent> events;
  auto got = dispatch_inbound(
      account, parse(R"({"from":"gv:x","data":"AAAA","kind":"mls","mls":"welcome"})"), events);
  EXPECT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(events.empty());
}

// A chat whose id names group X but which follows another group by now (a
// re-created one) isn't taken over by a Welcome into X: refused with the
// alarm before the Welcome is even opened.
TEST_F(InboxTest, AWelcomeIntoTheOldIdOfAMovedChatRaisesTheAlarm) {
  // A contact, so that the Welcome gets past the stranger check and reaches the comparison of
  // groups.
  account.peers["gv:x"] = Contact{"x", std::nullopt, ContactState::contact};
  const lv::Bytes old_id(32, 1);
  Chat moved;
  moved.kind = ChatKind::group;
  // The chat is filed under the old id but follows this one; the difference between the two is
  // what triggers the refusal.
  moved.group = lv::Bytes(32, 2);
  insert_chat(account.chats, "g:" + lv::base64url_encode(old_id), moved);
  std::vector<ClientEvent> events;
  // The data is no real Welcome. If it were opened before the groups were compared, the call would
  // fail on it and the alarm would never be raised.
  JsonValue delivery = json_object({{"from", json_text("gv:x")},
                                    {"kind", json_text("mls")},
                                    {"mls", json_text("welcome")},
                                    {"group", JsonValue::bytes(old_id)},
                                    {"data", json_text("AAAA")}});
  auto got = dispatch_inbound(account, delivery, events);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(events.empty());
  // The alarm goes to the runtime queue and not to the list passed in; apply_stream_items hands
  // that queue out with its next events.
  ASSERT_EQ(account.runtime.events.size(), 1u);
  const auto& alert = std::get<EvAccountAlert>(account.runtime.events.front());
  EXPECT_EQ(alert.level, "alarm");
  EXPECT_EQ(alert.text,
            "This device refused to join a group: it would replace a group this device is already "
            "in. Someone may be trying to slip a device into it.");
  // The whole chat is compared, so the refused Welcome changed neither its group nor anything else
  // in it.
  EXPECT_TRUE(*find_chat(account.chats, "g:" + lv::base64url_encode(old_id)) == moved);
}

// ---- Link bundles

struct LinkBundleTest : InboxTest {
  hpke::KeyPair link = hpke::generate_key_pair(hpke::kXWing);

  // Builds what open_link_bundle expects: the encapsulated key followed directly by the
  // ciphertext, with no length between them. The info text has to be the same on both sides, and
  // the account id goes in as associated data, so a bundle sealed for one account can't be opened
  // for another.
  lv::Bytes seal(std::string_view plaintext, std::string_view aad) {
    auto sealed = hpke::seal_base(hpke::kXWing, link.public_key, lv::view("gostavel link bundle"),
                                  lv::view(aad), lv::view(plaintext))
                      .value();
    return lv::concat({sealed.enc, sealed.ciphertext});
  }
  // Sent in the account's own name, since a bundle from any other sender is refused before it is
  // opened.
  JsonValue delivery(const lv::Bytes& data) {
    return json_object({{"from", json_text(me.id)},
                        {"kind", json_text("link")},
                        {"data", JsonValue::bytes(data)}});
  }
};

TEST_F(LinkBundleTest, OpenLinkBundleNeedsTheWholeSealAndTheRightAccount) {
  lv::Bytes sealed = seal("hello", me.id);
  EXPECT_EQ(lv::to_string(open_link_bundle(link.private_key, me.id, sealed).value()), "hello");
  EXPECT_EQ(open_link_bundle(link.private_key, "gv:other", sealed).error().text(),
            "couldn't open the sealed data");
  // The encapsulated key of X-Wing takes 1120 bytes, so this length leaves nothing for the
  // ciphertext. One byte more passes the length check and fails only at opening.
  EXPECT_EQ(open_link_bundle(link.private_key, me.id, lv::Bytes(1120, 1)).error().text(),
            "too short to be HPKE-sealed");
  EXPECT_EQ(open_link_bundle(link.private_key, me.id, lv::Bytes(1121, 1)).error().text(),
            "couldn't open the sealed data");
}

// Only a signed bundle for this account and this device gets as far as the
// chain check (which needs the homeserver, see devices_link_itest); nothing
// before it adopts anything or drops the link secret.
TEST_F(LinkBundleTest, NothingIsTakenBeforeTheSignerIsKnownToBeOneOfTheAccountsDevices) {
  // A fresh key that isn't on the account's chain. It signs every bundle below, so even the
  // well-formed one comes from an unknown signer.
  const SigningKey other = SigningKey::generate();
  const std::string key = lv::base64url_encode(lv::Bytes(16, 5));
  auto body = [&](const std::string& id, const Key32& device) {
    return json_object({{"id", json_text(id)},
                        {"device", json_bytes32(device)},
                        {"contacts", JsonValue::array()},
                        {"account-key", JsonValue::bytes(lv::Bytes(16, 5))}});
  };
  // The type is a parameter so that a bundle with the right body can be signed as another kind of
  // object.
  auto signed_text = [&](const JsonValue& b, std::string_view type = "link-bundle") {
    return envelope_json_text(sign_object(type, b, other).value());
  };
  const Key32 mine = account.device.public_key();
  struct Case {
    std::string plain;
    const char* want;
  };
  // Each case gets one check further than the one before: envelope members, JSON, signed type,
  // account, device and at last the chain. The order isn't strict for the first two, which both
  // fail while the text is read.
  const Case cases[] = {
      {R"({"account-key":")" + key + R"(","contacts":[],"id":")" + me.id + R"("})",
       "signed: a member that isn't part of the envelope"},
      {"not json", "json"},
      {signed_text(body(me.id, mine), "link-proof"), "signed: type"},
      {signed_text(body("gv:someoneelse", mine)), "a link bundle for another account"},
      {signed_text(body(me.id, other.public_key())), "a link bundle for another device"},
      {signed_text(body(me.id, mine)), ""},  // well formed: refused only for want of the chain
  };
  for (const Case& c : cases) {
    // Set again in each round, so that the check for a kept secret doesn't depend on the round
    // before.
    account.link_secret = link.private_key;
    std::vector<ClientEvent> events;
    auto got = dispatch_inbound(account, delivery(seal(c.plain, me.id)), events);
    ASSERT_FALSE(got.ok()) << c.plain;
    // Every text starts with the empty one, so the last case asks only that the bundle is refused,
    // not for a certain error.
    EXPECT_TRUE(got.error().text().starts_with(c.want)) << got.error().text();
    EXPECT_TRUE(account.link_secret) << c.plain;
    EXPECT_FALSE(account.account_key);
    EXPECT_TRUE(events.empty());
  }
  // Sealed for someone else: ignored, and the secret stays for the real one.
  account.link_secret = link.private_key;
  std::vector<ClientEvent> events;
  // Calling open_link_bundle directly gives an error for the wrong account, but here failing to
  // open counts as "not for us" and succeeds.
  EXPECT_TRUE(dispatch_inbound(account, delivery(seal("{}", "gv:other")), events).ok());
  EXPECT_TRUE(account.link_secret);
  // Without a link secret a bundle is passed over.
  account.link_secret.reset();
  // This one is sealed for the right account. Its plain text "{}" is no signed envelope and would
  // be an error if it were opened, so success shows that it wasn't.
  EXPECT_TRUE(dispatch_inbound(account, delivery(seal("{}", me.id)), events).ok());
  EXPECT_TRUE(events.empty());
}

// ---- Housekeeping

TEST_F(InboxTest, ARejoinThatCantReachTheChainIsReportedOnceAndNotRetried) {
  // Leaves the gap as the only work to do, so that the single event below can come from nothing
  // else.
  account.runtime.device_sync_due.clear();
  account.runtime.history_gap = true;
  // Rejoining as a new device would change the device key; the copy shows later that the failed
  // try left it alone.
  const Key32 before = account.device.public_key();
  std::vector<ClientEvent> events;
  sync_account_chain(account, events);
  ASSERT_EQ(events.size(), 1u);
  const auto* alert = std::get_if<EvAccountAlert>(&events[0]);
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->level, "notice");
  // The middle of the text is the transport error, which differs between systems, so only the
  // fixed start and the closing full stop are compared.
  EXPECT_TRUE(alert->text.starts_with(
      "This device fell too far behind and couldn't rejoin its chats as a new device: "))
      << alert->text;
  EXPECT_TRUE(alert->text.ends_with(".")) << alert->text;
  // The flag is cleared although the rejoin failed. That is what keeps the second call below
  // silent; left set, it would raise the same alert at every sync.
  EXPECT_FALSE(account.runtime.history_gap);
  EXPECT_FALSE(account.pending_rotation);
  EXPECT_EQ(account.device.public_key(), before);
  events.clear();
  sync_account_chain(account, events);
  EXPECT_TRUE(events.empty());
}

TEST_F(InboxTest, DeviceSyncRunsAtMostEveryTenSecondsInAccountOrder) {
  const std::string a = "gv:aaaaaaaaaaaaaaaaaaaaaaaa", b = "gv:bbbbbbbbbbbbbbbbbbbbbbbb";
  std::vector<ClientEvent> events;
  // Nine seconds after the last sync, nothing runs. The clock counts whole
  // seconds: a pass that a second's tick overtook is made again.
  for (uint64_t at = 0; at != server_now();) {
    events.clear();
    at = server_now();
    account.runtime.device_sync_due = {b, a};
    account.runtime.last_device_sync = at - 9;
    sync_account_chain(account, events);
  }
  EXPECT_TRUE(events.empty());
  // Ten seconds is the first distance that runs. A tick before the call only makes it eleven, so
  // no loop is needed here.
  account.runtime.last_device_sync = server_now() - 10;
  sync_account_chain(account, events);
  // Neither chain can be fetched here: each becomes a note and stays due.
  ASSERT_EQ(events.size(), 2u);
  // Account a comes first although b was named first above: the due accounts are a std::set, which
  // is walked in sorted order.
  EXPECT_TRUE(note_text(events[0]).starts_with("device sync for " + a + ": "))
      << note_text(events[0]);
  EXPECT_TRUE(note_text(events[1]).starts_with("device sync for " + b + ": "))
      << note_text(events[1]);
  EXPECT_EQ(account.runtime.device_sync_due, (std::set<std::string>{a, b}));
  // The time is updated even though both fetches failed, so the retry also waits its ten seconds.
  // The one second of slack allows for a tick between the sync and this line.
  EXPECT_GE(account.runtime.last_device_sync, server_now() - 1);
}

// ---- Small helpers

TEST(FindEntryByKeyText, MatchesTheBase64urlTextOfTheId) {
  Chat chat;
  chat.messages.resize(2);
  // Message ids are kept as base64url text: bytes 1, 2, 3 give "AQID" and bytes 4, 5, 6 give
  // "BAUG", so the key below finds the second message.
  chat.messages[0].id = "AQID";
  chat.messages[1].id = "BAUG";
  EXPECT_EQ(find_entry_by_key_text(lv::Bytes{4, 5, 6}, chat), &chat.messages[1]);
  EXPECT_EQ(find_entry_by_key_text(lv::Bytes{9}, chat), nullptr);
  Chat unnamed;
  unnamed.messages.resize(1);
  // An empty key finds nothing, not even a message that was never given an id.
  EXPECT_EQ(find_entry_by_key_text(lv::Bytes{}, unnamed), nullptr);
}

TEST(CloneAccountData, TheSettingsValueIsACopyOfItsOwn) {
  AccountData a;
  a.settings = json_object({{"x", JsonValue::integer(1)}});
  a.nicknames["gv:a"] = "Ann";
  AccountData b = clone_account_data(a);
  EXPECT_EQ(a, b);
  // Changes the number inside b's settings in place. If both shared one value, a would change
  // along with b and they would still be equal.
  b.settings.as_map()[0].value = JsonValue::integer(2);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace lorvane
