// Adding contacts across two federated loopback homeservers: by an invite
// code, by its web link and by a handle with a published invite; a handle
// without one and every failed add leave the account as it was. Also
// unblocking, profiles and the backup passphrase copy on a real homeserver.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "account.h"
#include "api.h"
#include "app.h"
#include "app/backup.h"
#include "app/contacts.h"
#include "client/backup.h"
#include "client/chats.h"
#include "client/contacts.h"
#include "client/profiles.h"
#include "client/store.h"
#include "client/sync.h"
#include "eventually.h"
#include "platform.h"
#include "signed.h"
#include "support/homeserver.h"
#include "support/session_accounts.h"
#include "support/session_federated.h"
#include "text.h"

namespace lorvane {
namespace {

using nlohmann::json;
using testing::FederatedPair;
using testing::invite_of;
using testing::Registered;

// Polls `r`'s inbox until `id` is in its peers map (federation relays the
// request synchronously, so one pass normally does).
const Contact* wait_for_peer(Registered& r, const std::string& id) {
  for (const lv_testing::Deadline deadline(std::chrono::seconds(60)); !deadline.passed();) {
    auto synced = sync_client(r.client);
    EXPECT_TRUE(synced.ok()) << synced.error().text();
    auto it = r.account().peers.find(id);
    if (it != r.account().peers.end()) return &it->second;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

// The entry for `peer` in `r`'s chat list, as the page gets it; null when
// the list has none.
json chat_list_entry(Registered& r, const std::string& peer) {
  auto list = dispatch_command(r.client, "chats", json::object());
  EXPECT_TRUE(list.ok()) << list.error().text();
  if (!list.ok() || !list->is_array()) return nullptr;
  json found = nullptr;
  for (const json& e : *list)
    if (e.value("chat", "") == "d:" + peer) {
      EXPECT_TRUE(found.is_null()) << "listed twice: " << peer;
      found = e;
    }
  return found;
}

// A contact without a direct chat yet: a peer entry in `state`, under its
// stored handle, ready for nothing yet.
void expect_peer_entry(Registered& r, Registered& other, const char* state) {
  SCOPED_TRACE(r.account().handle + " lists " + other.account().handle);
  json e = chat_list_entry(r, other.account().id);
  ASSERT_TRUE(e.is_object());
  EXPECT_EQ(e["state"], state);
  EXPECT_EQ(e["kind"], "direct");
  EXPECT_EQ(e["peer"], other.account().id);
  EXPECT_EQ(e["handle"], other.account().handle);
  EXPECT_EQ(e["title"], other.account().handle);
  EXPECT_EQ(e["chat_ready"], false);
  EXPECT_EQ(e["needs_restart"], std::string(state) == "contact");
  EXPECT_TRUE(e["last"].is_null());
  EXPECT_FALSE(e.contains("unread"));
}

// An accepted contact: a chat entry whose MLS group is ready.
void expect_contact_chat(Registered& r, Registered& other) {
  SCOPED_TRACE(r.account().handle + " chats with " + other.account().handle);
  json e = chat_list_entry(r, other.account().id);
  ASSERT_TRUE(e.is_object());
  EXPECT_EQ(e["state"], "contact");
  EXPECT_EQ(e["kind"], "direct");
  EXPECT_EQ(e["handle"], other.account().handle);
  EXPECT_EQ(e["chat_ready"], true);
  EXPECT_EQ(e["needs_restart"], false);
  EXPECT_TRUE(e["group"].is_null());
  EXPECT_EQ(e["unread"], 0);
}

// Polls `r`'s inbox until it holds the direct chat with `id` and its group.
bool wait_for_chat(Registered& r, const std::string& id) {
  for (const lv_testing::Deadline deadline(std::chrono::seconds(60)); !deadline.passed();) {
    auto synced = sync_client(r.client);
    EXPECT_TRUE(synced.ok()) << synced.error().text();
    const Chat* c = find_chat(r.account().chats, "d:" + id);
    if (c && c->group && r.account().peers.at(id).state == ContactState::contact) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

lv::Bytes state_file(Registered& r) {
  auto bytes = decrypt_profile_file(r.account().profile_dir / "state.json");
  return bytes.ok() ? *bytes : lv::Bytes();
}

// A 1x1 PNG in standard base64.
const char* const kDot =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

json publish(Registered& r, const json& args) {
  auto got = publish_profile_row(r.client, args);
  EXPECT_TRUE(got.ok()) << got.error().text();
  return got.ok() ? *got : json();
}

TEST(AddContact, ByInviteCodeAndByWebLinkAcrossHomeservers) {
  FederatedPair pair("a.test", "b.test");
  ASSERT_TRUE(pair.ok()) << pair.error();
  Registered& alice = *pair.alice;
  Registered& bob = *pair.bob;
  Registered carol = testing::register_on(pair.first.url(), "carol");
  ASSERT_TRUE(carol.client.account_state);

  // Alice adds Bob with the code he made.
  const std::string code = invite_of(bob, {{"uses", 2}});
  ASSERT_EQ(code.rfind("@" + bob.account().handle + "::", 0), 0u) << code;
  auto added = dispatch_command(alice.client, "add", {{"code", code}});
  ASSERT_TRUE(added.ok()) << added.error().text();
  EXPECT_EQ(*added, "d:" + bob.account().id);
  ASSERT_TRUE(alice.account().peers.count(bob.account().id));
  EXPECT_EQ(alice.account().peers.at(bob.account().id),
            (Contact{bob.account().handle, std::nullopt, ContactState::pending_out}));
  const Contact* at_bob = wait_for_peer(bob, alice.account().id);
  ASSERT_TRUE(at_bob);
  EXPECT_EQ(at_bob->state, ContactState::pending_in);
  EXPECT_EQ(at_bob->handle, alice.account().handle);
  expect_peer_entry(alice, bob, "pending-out");
  expect_peer_entry(bob, alice, "pending-in");
  // Saved: a reopened profile still has Bob waiting.
  auto reopened = load_profile_state(alice.account().profile_dir);
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  EXPECT_EQ(reopened->peers.at(bob.account().id).state, ContactState::pending_out);

  // Carol, on Alice's server, adds Bob by the web link of another code,
  // pasted with the upper case and white space of a chat message.
  const std::string link = invite_web_link(invite_of(bob));
  std::string shouted = link.substr(0, kInviteLinkPrefix.size()) + "@@" +
                        to_upper(bob.account().handle) + link.substr(link.find("::"));
  auto by_link = dispatch_command(carol.client, "add", {{"code", "  " + shouted + "\n"}});
  ASSERT_TRUE(by_link.ok()) << by_link.error().text();
  EXPECT_EQ(*by_link, "d:" + bob.account().id);
  EXPECT_EQ(carol.account().peers.at(bob.account().id).state, ContactState::pending_out);
  const Contact* carol_at_bob = wait_for_peer(bob, carol.account().id);
  ASSERT_TRUE(carol_at_bob);
  EXPECT_EQ(carol_at_bob->state, ContactState::pending_in);
  expect_peer_entry(carol, bob, "pending-out");
  expect_peer_entry(bob, carol, "pending-in");
  expect_peer_entry(bob, alice, "pending-in");

  // Bob takes Carol's request: both lists show a ready chat between contacts.
  auto accepted = dispatch_command(bob.client, "accept", {{"chat", "d:" + carol.account().id}});
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  expect_contact_chat(bob, carol);
  ASSERT_TRUE(wait_for_chat(carol, bob.account().id));
  expect_contact_chat(carol, bob);

  // Bob adds Alice back, whose request waits here: the request goes out and
  // the entry keeps its state.
  auto back = add_row(bob.client, {{"code", invite_web_link(invite_of(alice))}});
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, "d:" + alice.account().id);
  EXPECT_EQ(bob.account().peers.at(alice.account().id).state, ContactState::pending_in);
  expect_peer_entry(bob, alice, "pending-in");
  ASSERT_TRUE(wait_for_peer(alice, bob.account().id));
  expect_peer_entry(alice, bob, "pending-out");
}

TEST(AddContact, BareHandleNeedsAPublishedInvite) {
  FederatedPair pair("a.test", "b.test");
  ASSERT_TRUE(pair.ok()) << pair.error();
  Registered& alice = *pair.alice;
  Registered& bob = *pair.bob;
  const std::string h = bob.account().handle;
  const std::string refused =
      "@" + h + " doesn't publish an invite code. Ask them for one, and add them with @" + h +
      "::CODE";

  // No profile at all, then a profile without an invite.
  auto none = add_row(alice.client, {{"code", "@" + h}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), refused);
  EXPECT_EQ(publish(bob, {{"name", "Bob"}})["v"], 1);
  auto plain = add_row(alice.client, {{"code", h}});
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().text(), refused);
  EXPECT_TRUE(alice.account().peers.empty());

  // With a public invite and a picture in the profile, the bare handle is
  // enough.
  const json published = publish(bob, {{"name", "Bob"},
                                       {"public_invite", true},
                                       {"avatar", {{"mime", "image/png"}, {"data", kDot}}}});
  ASSERT_TRUE(published["invite"].is_string()) << published.dump();
  EXPECT_EQ(published["has_avatar"], true);
  auto added = add_row(alice.client, {{"code", "@" + h}});
  ASSERT_TRUE(added.ok()) << added.error().text();
  EXPECT_EQ(*added, "d:" + bob.account().id);
  const Contact* at_bob = wait_for_peer(bob, alice.account().id);
  ASSERT_TRUE(at_bob);
  EXPECT_EQ(at_bob->state, ContactState::pending_in);

  // The profile row shows what was fetched, invite included.
  auto profile = profile_row(alice.client, {{"id", bob.account().id}});
  ASSERT_TRUE(profile.ok());
  ASSERT_TRUE(profile->is_object()) << profile->dump();
  EXPECT_EQ((*profile)["name"], "Bob");
  EXPECT_EQ((*profile)["v"], 2);
  EXPECT_EQ((*profile)["handle"], h);
  EXPECT_EQ((*profile)["invite"], published["invite"]);
  EXPECT_EQ((*profile)["has_avatar"], true);
  // The picture comes from Bob's server through Alice's and matches its hash.
  auto picture = avatar_row(alice.client, {{"id", bob.account().id}});
  ASSERT_TRUE(picture.ok()) << picture.error().text();
  EXPECT_EQ(*picture, std::string("data:image/png;base64,") + kDot);
  // Published again without a picture argument it stays, and the invite
  // too; "remove" drops the picture.
  json again = publish(bob, {{"name", "Bob B."}, {"public_invite", true}});
  EXPECT_EQ(again["v"], 3);
  EXPECT_EQ(again["has_avatar"], true);
  EXPECT_EQ(again["invite"], published["invite"]);
  json removed = publish(bob, {{"name", "Bob B."}, {"avatar", "remove"}});
  EXPECT_EQ(removed["has_avatar"], false);
  EXPECT_TRUE(removed["invite"].is_null());
  auto refreshed = profile_row(alice.client, {{"id", bob.account().id}, {"refresh", true}});
  ASSERT_TRUE(refreshed.ok());
  EXPECT_EQ((*refreshed)["v"], 4);
  EXPECT_EQ((*refreshed)["has_avatar"], false);
  // The own profile, which Alice never published: null.
  auto own = profile_row(alice.client, {{"refresh", true}});
  ASSERT_TRUE(own.ok());
  EXPECT_TRUE(own->is_null());
  // Homeserver gone: the cached profile still answers.
  pair.first.stop();
  auto cached = profile_row(alice.client, {{"id", bob.account().id}, {"refresh", true}});
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ((*cached)["name"], "Bob B.");
}

TEST(AddContact, AFailedAddChangesNothing) {
  FederatedPair pair("a.test", "b.test");
  ASSERT_TRUE(pair.ok()) << pair.error();
  Registered& alice = *pair.alice;
  Registered& bob = *pair.bob;
  ASSERT_TRUE(save_profile_state(alice.account()).ok());
  const lv::Bytes before = state_file(alice);
  const json list_before = dispatch_command(alice.client, "chats", json::object()).value();
  const std::string h = bob.account().handle;
  const std::string valid = invite_of(bob, {{"uses", 1}});
  struct Case {
    std::string code;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"@" + h + "::wrong-code", "that invite code isn't valid"},
      {"@nobody.b.test::abc", "no account @nobody.b.test"},
      {"@nodot::abc", "nodot isn't a handle"},
      {"@" + h + "::bad_code", "bad_code isn't an invite code"},
      // Path tricks before "::" stay inside one escaped segment.
      {"@" + h + "/../../account/keys::abc", "no account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = add_row(alice.client, {{"code", c.code}});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find(c.error_part), std::string::npos) << r.error().text();
    EXPECT_TRUE(alice.account().peers.empty());
    EXPECT_EQ(state_file(alice), before);
    EXPECT_EQ(dispatch_command(alice.client, "chats", json::object()).value(), list_before);
  }
  // Missing argument before the account test; an empty Client after it.
  Client empty(testing::fresh_dir("empty"));
  EXPECT_EQ(add_row(empty, json::object()).error().text(), "missing argument \"code\"");
  EXPECT_EQ(add_row(empty, {{"code", valid}}).error().text(), "not signed in");
  EXPECT_TRUE(wait_for_peer(bob, alice.account().id) == nullptr);
  EXPECT_TRUE(chat_list_entry(bob, alice.account().id).is_null());
  // The one-use code is still unused after all that.
  EXPECT_TRUE(add_row(alice.client, {{"code", valid}}).ok());
  expect_peer_entry(alice, bob, "pending-out");
}

TEST(Unblock, ForgetsTheContactOnceTheHomeserverAgrees) {
  FederatedPair pair("a.test", "b.test");
  ASSERT_TRUE(pair.ok()) << pair.error();
  Registered& alice = *pair.alice;
  Registered& bob = *pair.bob;
  ASSERT_TRUE(add_row(alice.client, {{"code", invite_of(bob)}}).ok());
  ASSERT_TRUE(wait_for_peer(bob, alice.account().id));
  const std::string chat = "d:" + alice.account().id;

  auto not_blocked = unblock_row(bob.client, {{"chat", chat}});
  ASSERT_FALSE(not_blocked.ok());
  EXPECT_EQ(not_blocked.error().text(), alice.account().handle + " isn't blocked");
  auto group = unblock_row(bob.client, {{"chat", "g:AAAA"}});
  ASSERT_FALSE(group.ok());
  EXPECT_EQ(group.error().text(), "that's not a chat with one contact");

  // Blocked on the homeserver and here (the block command lives elsewhere).
  ASSERT_TRUE(call_client_api(bob.account().session, "POST", "contacts/block",
                              json_object({{"id", json_text(alice.account().id)}}))
                  .ok());
  bob.account().peers.at(alice.account().id).state = ContactState::blocked;
  auto unblocked = dispatch_command(bob.client, "unblock", {{"chat", chat}});
  ASSERT_TRUE(unblocked.ok()) << unblocked.error().text();
  EXPECT_TRUE(unblocked->is_null());
  EXPECT_FALSE(bob.account().peers.count(alice.account().id));
  auto reopened = load_profile_state(bob.account().profile_dir);
  ASSERT_TRUE(reopened.ok());
  EXPECT_FALSE(reopened->peers.count(alice.account().id));

  // A second unblock: no contact any more.
  auto again = unblock_row(bob.client, {{"chat", chat}});
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().text().find("(run sync first?)"), std::string::npos);
}

TEST(BackupPassphrase, TheStoredCopyOpensToTheAccountKey) {
  TestHomeserver hs("keys.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  Registered alice = testing::register_on(hs.url(), "alice");
  ASSERT_TRUE(alice.client.account_state);
  AccountState& a = alice.account();
  ASSERT_TRUE(a.account_key);
  auto recoverable = has_recovery_wrap(a);
  ASSERT_TRUE(recoverable.ok()) << recoverable.error().text();
  EXPECT_TRUE(*recoverable);

  const std::string first = "glimmer trombone pewter ladle quarry",
                    second = "velvet quasar mitten orbit lagoon";
  for (const std::string& pass : {first, second}) {
    auto changed =
        dispatch_command(alice.client, "change_backup_passphrase", {{"passphrase", pass}});
    ASSERT_TRUE(changed.ok()) << changed.error().text();
  }
  auto keys = call_client_api(a.session, "GET", "account/keys");
  ASSERT_TRUE(keys.ok());
  std::vector<KeyWrap> copies;
  for (const JsonValue& item : *json_get_array(*keys, "items").value()) {
    auto w = parse_key_wrap(item);
    ASSERT_TRUE(w.ok()) << w.error().text();
    if (w->via == "passphrase") copies.push_back(std::move(*w));
  }
  // The second change took the first one's place.
  ASSERT_EQ(copies.size(), 1u);
  ASSERT_TRUE(copies[0].argon2);
  auto key = derive_backup_key(*copies[0].argon2, "  velvet quasar  mitten orbit lagoon ");
  ASSERT_TRUE(key.ok());
  auto opened = unwrap_account_key(copies[0], a.id, *key);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, *a.account_key);
  auto old = derive_backup_key(*copies[0].argon2, first);
  ASSERT_TRUE(old.ok());
  EXPECT_FALSE(unwrap_account_key(copies[0], a.id, *old).ok());
  // Still recoverable: the recovery copy is another via.
  EXPECT_TRUE(has_recovery_wrap(a).value());

  BackupStatus status = backup_status(a);
  EXPECT_FALSE(status.on);
  EXPECT_FALSE(status.elsewhere);
  EXPECT_FALSE(status.seq);
  EXPECT_EQ(status.pending, 0u);

  hs.stop();
  EXPECT_FALSE(has_recovery_wrap(a).ok());
}

}  // namespace
}  // namespace lorvane
