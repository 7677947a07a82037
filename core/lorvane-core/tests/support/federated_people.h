// People on federated loopback homeservers, as the end-to-end tests use
// them: registered through the register command, made contacts through
// their homeservers or the contact commands, added to groups by a commit,
// given a second device on their chain, and receiving through the inbox
// pass. ThreeServers runs three servers that all know
// each other, each with the test switches available.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "api.h"
#include "app.h"
#include "client/account_keys.h"
#include "client/chats.h"
#include "client/contacts.h"
#include "client/groups.h"
#include "client/membership.h"
#include "client/mod.h"
#include "client/session.h"
#include "client/sync.h"
#include "json.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "signed.h"
#include "support/homeserver.h"
#include "support/own_devices.h"
#include "support/session_accounts.h"

namespace lorvane::testing {

// NOLINTNEXTLINE(bugprone-exception-escape): json's destructor allocates the stack it frees with
struct Person {
  std::unique_ptr<Client> client;
  nlohmann::json reply;
  AccountState& st() const { return *client->account_state; }
  const std::string& id() const { return st().id; }
};

inline Person register_at(const TestHomeserver& hs, const std::string& name) {
  Person p;
  p.client = std::make_unique<Client>(fresh_dir("e2e-" + name));
  auto reply =
      sign_up(*p.client, json_object({{"server", json_text(hs.url())}, {"name", json_text(name)}}));
  EXPECT_TRUE(reply.ok()) << reply.error().text();
  if (reply.ok()) p.reply = *reply;
  return p;
}

inline std::string text_of(const ClientEvent& e) {
  if (const auto* n = std::get_if<EvNote>(&e)) return "note: " + n->text;
  if (const auto* a = std::get_if<EvAccountAlert>(&e)) return "alert: " + a->text;
  if (const auto* m = std::get_if<EvMessage>(&e)) return "message: " + m->body;
  if (const auto* j = std::get_if<EvJoined>(&e)) return "joined: " + j->chat;
  return "event " + std::to_string(e.index());
}

inline std::string describe(const std::vector<ClientEvent>& events) {
  std::string out;
  for (const ClientEvent& e : events) out += text_of(e) + "\n";
  return out;
}

inline std::vector<ClientEvent> poll(Person& p) {
  auto events = poll_inbox(p.st(), true);
  EXPECT_TRUE(events.ok()) << events.error().text();
  if (!events.ok()) return {};
  for (const ClientEvent& e : *events) {
    if (const auto* n = std::get_if<EvNote>(&e)) {
      EXPECT_FALSE(n->text.starts_with("skipped an item")) << n->text;
    }
  }
  return std::move(*events);
}

inline std::vector<std::string> bodies(const std::vector<ClientEvent>& events) {
  std::vector<std::string> out;
  for (const ClientEvent& e : events) {
    if (const auto* m = std::get_if<EvMessage>(&e)) out.push_back(m->body);
  }
  return out;
}

// The bodies of a chat's stored messages, one a line.
inline std::string notes_of(const Person& p, const std::string& chat) {
  std::string out;
  if (const Chat* c = find_chat(p.st().chats, chat))
    for (const StoredMessage& m : c->messages) out += m.body + "\n";
  return out;
}

inline bool has_note(const Person& p, const std::string& chat, const std::string& text) {
  const Chat* c = find_chat(p.st().chats, chat);
  return c && std::any_of(c->messages.begin(), c->messages.end(),
                          [&](const StoredMessage& m) { return m.body == text; });
}

// y hands out an invite, x asks with it (pending-out, as add leaves it) and
// y sees the request through its inbox.
inline void ask_contact(Person& x, Person& y) {
  auto invite = call_client_api(y.st().session, "POST", "invites/create", JsonValue::map());
  ASSERT_TRUE(invite.ok()) << invite.error().text();
  JsonValue body = json_object({{"from", json_text(x.id())},
                                {"to", json_text(y.id())},
                                {"ts", json_uint(server_now())},
                                {"nonce", json_text(lv::hex_encode(lv::random_bytes(8)))},
                                {"invite", json_text(json_get_text(*invite, "code").value())}});
  SignedEnvelope request = sign_object("contact-request", body, x.st().device).value();
  auto sent = call_client_api(x.st().session, "POST", "contacts/request",
                              build_one_member_object("request", envelope_to_json(request)));
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  auto events = poll(y);
  ASSERT_EQ(events.size(), 1u) << describe(events);
  const auto* ev = std::get_if<EvContactRequest>(&events[0]);
  ASSERT_NE(ev, nullptr) << describe(events);
  EXPECT_EQ(ev->handle, x.st().handle);
  ASSERT_EQ(y.st().peers.at(x.id()).state, ContactState::pending_in);
  x.st().peers[y.id()] = Contact{y.st().handle, std::nullopt, ContactState::pending_out};
}

// A real contact: x asks, y accepts on the homeserver (no chat between them).
inline void befriend(Person& x, Person& y) {
  ask_contact(x, y);
  ASSERT_TRUE(call_client_api(y.st().session, "POST", "contacts/accept",
                              build_one_member_object("id", json_text(x.id())))
                  .ok());
  y.st().peers[x.id()].state = ContactState::contact;
  x.st().peers[y.id()] = Contact{y.st().handle, std::nullopt, ContactState::contact};
}

// Contacts the way people become them: y hands out an invite, x adds with
// it, y accepts (which makes their direct chat) and x joins that chat.
inline void make_contacts(Person& x, Person& y) {
  auto invite = dispatch_command(*y.client, "create_invite", nlohmann::json::object());
  ASSERT_TRUE(invite.ok()) << invite.error().text();
  auto added = dispatch_command(*x.client, "add", {{"code", *invite}});
  ASSERT_TRUE(added.ok()) << added.error().text();
  auto asked = poll(y);
  ASSERT_EQ(y.st().peers.at(x.id()).state, ContactState::pending_in) << describe(asked);
  auto accepted = dispatch_command(*y.client, "accept", {{"chat", "d:" + x.id()}});
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  auto joined = poll(x);
  ASSERT_EQ(x.st().peers.at(y.id()).state, ContactState::contact) << describe(joined);
  ASSERT_TRUE(find_chat(x.st().chats, "d:" + y.id())) << describe(joined);
}

// `by` adds every device of `who` to the group and publishes the commit.
inline void add_person(Person& by, const lv::Bytes& gid, const std::string& who) {
  AccountState& a = by.st();
  std::vector<lv::Bytes> packages = claim_key_packages(a, who, {}, lv::ByteView(gid)).value();
  ASSERT_FALSE(packages.empty());
  PersonSet before = group_people(a, gid).value();
  PersonSet after = before;
  after.insert(who);
  GroupExtension old = load_group_extension(*a.mls_identity.storage, gid).value();
  GroupExtension next =
      next_group_extension(old, before, after, group_epoch(*a.mls_identity.storage, gid).value());
  DeviceCommit commit = commit_device_changes(a.mls_identity, gid, packages, {}, next).value();
  auto published = publish_commit(a, gid, std::move(commit), {a.id, who});
  ASSERT_TRUE(published.ok()) << published.error().text();
}

inline void append_own_entry(Person& p, std::vector<JsonValue> ops) {
  testing::append_own_entry(p.st(), std::move(ops));
}
inline void append_own_entry(Person& p, JsonValue op) {
  testing::append_own_entry(p.st(), std::move(op));
}

// Another device of `p`'s account, on the chain and signed in, with its key
// packages on the server.
inline Person second_device(Person& p) {
  Person q;
  q.client = testing::second_device(p.st(), fresh_dir("e2e-second"));
  return q;
}

// Turns one of the server's test switches on or off.
inline void set_test_switch(const TestHomeserver& hs, const std::string& name, bool on) {
  ApiSession anyone = new_api_session(hs.url());
  auto r =
      call_client_api(anyone, "POST", "test/switch",
                      json_object({{"name", json_text(name)}, {"on", JsonValue::boolean(on)}}));
  ASSERT_TRUE(r.ok()) << r.error().text();
}

// Servers a, b and c, each federated with the others, started with the
// test switches.
struct ThreeServers {
  TestHomeserver a, b, c;
  ThreeServers(const std::string& an, const std::string& bn, const std::string& cn)
      : a(an, TestHomeserver::Options{{}, {"--test-switches"}}),
        b(bn, TestHomeserver::Options{{{an, a.url()}}, {"--test-switches"}}),
        c(cn, TestHomeserver::Options{{{an, a.url()}, {bn, b.url()}}, {"--test-switches"}}) {}
  bool ok() const { return a.ok() && b.ok() && c.ok(); }
  std::string error() const {
    if (!a.ok()) return a.error();
    if (!b.ok()) return b.error();
    return c.error();
  }
};

}  // namespace lorvane::testing
