// People for the group command tests: contacts made through the add and
// accept commands, and an account that has no key packages yet.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "app.h"
#include "client/chats.h"
#include "client/session.h"
#include "eventually.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "support/federated_people.h"

namespace lorvane::testing {

inline nlohmann::json call(Person& p, const std::string& name, const nlohmann::json& args) {
  auto r = dispatch_command(*p.client, name, args);
  EXPECT_TRUE(r.ok()) << p.st().handle << " " << name << ": " << r.error().text();
  return r.ok() ? *r : nlohmann::json();
}

// Polls until `done` holds, for up to a (scaled) minute.
inline void poll_until(Person& p, const std::function<bool()>& done) {
  const auto until = lv_testing::Deadline(std::chrono::seconds(60)).at();
  std::vector<ClientEvent> events;
  for (;;) {
    for (ClientEvent& e : poll(p)) events.push_back(std::move(e));
    if (done()) return;
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << p.st().handle << " didn't get there: " << describe(events);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

inline const Chat* chat_of(const Person& p, const std::string& chat) {
  return find_chat(p.st().chats, chat);
}

// X adds `inviter` with the inviter's invite code; the inviter accepts.
inline void befriend_by_commands(Person& x, Person& inviter) {
  nlohmann::json invite = call(inviter, "create_invite", nlohmann::json::object());
  ASSERT_TRUE(invite.is_string());
  call(x, "add", {{"code", invite}});
  poll_until(inviter, [&] { return inviter.st().peers.contains(x.id()); });
  call(inviter, "accept", {{"chat", "d:" + x.id()}});
  poll_until(x, [&] {
    const Chat* c = chat_of(x, "d:" + inviter.id());
    return c && c->group.has_value();
  });
  ASSERT_EQ(x.st().peers.at(inviter.id()).state, ContactState::contact);
}

// An account whose device never put up key packages: nobody can add it yet.
inline Person keyless_at(const TestHomeserver& hs, const std::string& name) {
  Person p;
  p.client = std::make_unique<Client>(fresh_dir("e2e-" + name));
  SigningKey device = SigningKey::generate();
  Key16 entropy{};
  lv::Bytes r = lv::random_bytes(16);
  std::copy(r.begin(), r.end(), entropy.begin());
  ApiSession session = new_api_session(hs.url());
  // The invite the server document hands out, as the register command takes it.
  const std::string invite =
      json_get_text(fetch_server_document(session).value(), "invite").value();
  const std::string handle = name + "." + hs.name();
  RegisterAttempt made = register_account(device, hs.name(), handle, entropy, session, invite);
  EXPECT_TRUE(made.reply.ok()) << made.reply.error().text();
  if (!made.reply.ok()) return p;
  const std::string id = json_get_text(*made.reply, "id").value();
  MlsIdentity mls = new_mls_identity(id, device, std::nullopt).value();
  p.client->account_state = new_account_state(p.client->profile_dir, std::move(session), hs.name(),
                                              id, handle, std::move(device), std::move(mls));
  EXPECT_TRUE(ensure_session(p.st()).ok());
  // Not due for a renewal either, which would put a stock up at its first pass.
  p.st().key_packages_at = server_now();
  return p;
}

}  // namespace lorvane::testing
