// A client with calls and no webrtcbin: its chats have real in-memory MLS
// groups with other devices, its homeserver is a fake that takes every
// delivery (and answers "turn"), and its engine is a recorder thread that
// keeps every command, lets the test inject events and holds the call's
// audio until it is stopped. What the client sent is read back by opening
// the deliveries with a member device.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app.h"
#include "client/calls.h"
#include "client/mod.h"
#include "groups_fixture.h"
#include "json.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "support/engine_commands.h"
#include "support/mls_peers.h"
#include "support/session_accounts.h"
#include "support/session_fake_server.h"

namespace lorvane::testing {

inline std::string random_account_id() {
  return "gv:" + lv::base32_encode(lv::view(lv::random_bytes(15)));
}

// Every engine the client starts: what each was told, and its event channel.
struct FakeEngines {
  std::mutex mutex;
  std::vector<std::string> commands;                        // of every engine, in order
  std::optional<calls::Sender<calls::EngineEvent>> events;  // the newest engine's
  int started = 0;
  std::atomic<int> running{0};
  std::vector<calls::SetKeys> keys;  // every SetKeys, with its key

  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(commands, {});
  }
  void inject(calls::EngineEvent e) {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(events.has_value());
    events->send(std::move(e));
  }

  // Commands are recorded as they are sent, on the sender's thread, so a
  // test sees them at once; the engine's thread only waits to be stopped and
  // then lets the call's audio go, as the real engine does.
  EngineStarter starter(std::shared_ptr<FakeEngines> self) {
    return [self](calls::EngineSetup setup, calls::Receiver<calls::EngineEvent> events,
                  calls::Sender<calls::EngineCommand> commands) -> lv::Result<calls::EngineHandle> {
      {
        std::lock_guard lock(self->mutex);
        ++self->started;
        self->events = setup.events;
      }
      ++self->running;
      calls::ChannelCore<calls::EngineCommand>* core = setup.commands.core();
      core->on_push = [self, core] {
        std::deque<calls::EngineCommand> got;
        {
          std::lock_guard lock(core->mutex);
          got.swap(core->queue);
        }
        std::lock_guard lock(self->mutex);
        for (const calls::EngineCommand& c : got) {
          if (std::holds_alternative<calls::Stop>(c)) continue;
          if (auto* k = std::get_if<calls::SetKeys>(&c)) self->keys.push_back(*k);
          self->commands.push_back(describe_command(c));
        }
      };
      std::thread thread([self, setup = std::move(setup)]() mutable {
        while (!setup.commands.closed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        setup.capture.reset();
        setup.playout.reset();
        --self->running;
      });
      return calls::EngineHandle(std::move(events), std::move(commands), std::move(thread));
    };
  }
};

// The fake homeserver's side: deliveries taken, "turn" answered.
struct FakeHome {
  std::mutex mutex;
  std::vector<JsonValue> deliveries;
  bool fail_send = false;
  bool no_turn = false;
  std::string turn_body;  // replaces the usual "turn" answer when set
  std::unique_ptr<FakeServer> server;

  FakeHome() {
    server = std::make_unique<FakeServer>([this](const FakeRequest& r) {
      std::lock_guard lock(mutex);
      if (r.op() == "turn") {
        if (no_turn) return api_error_reply(404, "no-turn", "this server has no call relay");
        if (!turn_body.empty()) return FakeReply{200, turn_body};
        return json_reply(
            json_object({{"urls", JsonValue::array({json_text("turn:127.0.0.1:3478")})},
                         {"username", json_text("u")},
                         {"credential", json_text("c")}}));
      }
      if (r.op() == "send") {
        if (fail_send) return api_error_reply(503, "unavailable", "down for a moment");
        JsonValue body = r.json();
        JsonArray results;
        for (const JsonValue& d : *json_get_array(body, "deliveries").value()) {
          deliveries.push_back(clone_json_value(d));
          results.push_back(json_object({{"status", json_text("sent")}}));
        }
        return json_reply(build_one_member_object("results", JsonValue::array(std::move(results))));
      }
      return api_error_reply(404, "not-found");
    });
  }
};

// One sent call content as a member reads it.
struct SentContent {
  std::string op;
  bool ephemeral = false;
  JsonValue content;
};

// The chats the call tests' worlds hold.
inline const std::string kDirect = "d:them";
inline const std::string kGroup = "g:group";

// A signed-in client whose chats are MLS groups with other devices.
struct CallWorld {
  SigningKey device = SigningKey::generate();
  TestChain chain{device, "me.hs.test", 1000};
  std::shared_ptr<FakeEngines> engines = std::make_shared<FakeEngines>();
  FakeHome home;
  Client client{fresh_dir("calls")};
  testing_mls::Chains chains;
  std::unique_ptr<testing_mls::Device> me_dev;
  // Per group: the device that reads what this client sent there.
  std::map<lv::Bytes, const testing_mls::Device*> readers;
  size_t read_upto = 0;  // deliveries read so far
  std::vector<std::unique_ptr<testing_mls::Device>> others;

  CallWorld() {
    std::filesystem::create_directories(client.profile_dir);
    AccountState a = state_for(chain, device, client.profile_dir);
    a.session = new_api_session(home.server->url());
    client.account_state = std::move(a);
    me_dev = std::make_unique<testing_mls::Device>();
    me_dev->account = st().id;
    me_dev->id = st().mls_identity;
    chains.add(*me_dev);
    call_slot(st()).engine_starter = engines->starter(engines);
  }
  ~CallWorld() {
    // Stop a running engine before the fakes it reports to go away.
    if (client.account_state) call_slot(st()).current_call.reset();
  }

  AccountState& st() { return *client.account_state; }
  CallSlot& slot() { return call_slot(st()); }

  const testing_mls::Device& device_of(const std::string& account) {
    others.push_back(testing_mls::make_device(account));
    chains.add(*others.back());
    return *others.back();
  }

  // A chat whose group holds this device and `members`; the first member
  // reads what this client sends.
  lv::Bytes add_chat(const std::string& chat, ChatKind kind,
                     std::vector<const testing_mls::Device*> members) {
    lv::Bytes gid = testing_mls::make_group(*me_dev, members, chains);
    Chat c;
    c.kind = kind;
    c.group = gid;
    if (kind == ChatKind::direct) c.peer = members.at(0)->account;
    st().chats[chat] = std::move(c);
    readers[gid] = members.at(0);
    return gid;
  }

  // Received call content from a device.
  lv::Result<std::vector<ClientEvent>> receive(const std::string& chat,
                                               const testing_mls::Device& from,
                                               const JsonValue& content) {
    return apply_call_message(st(), chat, from.account, false, from.key(), content);
  }

  // The call content sent since the last look, as the group's reader opens it.
  std::vector<SentContent> sent() {
    std::vector<SentContent> out;
    std::lock_guard lock(home.mutex);
    for (; read_upto < home.deliveries.size(); ++read_upto) {
      const JsonValue& d = home.deliveries[read_upto];
      const lv::Bytes gid = json_get_bytes(d, "group").value_or({});
      auto reader = readers.find(gid);
      if (reader == readers.end()) continue;
      mls::Group g = testing_mls::loaded(*reader->second, gid);
      auto got = g.process(lv::view(json_get_bytes(d, "data").value()));
      EXPECT_TRUE(got.ok()) << got.error().text();
      if (!got.ok()) continue;
      EXPECT_TRUE(store_mls_group(reader->second->storage(), g).ok());
      const auto* app = std::get_if<mls::ReceivedApplication>(&*got);
      if (!app) continue;
      auto envelope = read_signed_envelope(parse_json_bytes(lv::view(app->data)).value()).value();
      JsonValue body = parse_json_bytes(std::string_view(envelope.b)).value();
      SentContent s;
      s.content = clone_json_value(*json_get(body, "c"));
      s.op = json_get_text(s.content, "op").value_or("");
      const JsonValue* e = json_get(d, "ephemeral");
      s.ephemeral = e && e->is_bool() && e->as_bool();
      out.push_back(std::move(s));
    }
    return out;
  }
  std::vector<std::string> sent_ops() {
    std::vector<std::string> ops;
    for (const SentContent& s : sent()) ops.push_back(s.op);
    return ops;
  }
};

inline JsonValue call_content(const std::string& op, const CallId& call, uint64_t ts) {
  return json_object({{"t", json_text("call")},
                      {"op", json_text(op)},
                      {"call", json_bytes16(call)},
                      {"ts", json_uint(ts)}});
}

inline CallId call_id(uint8_t fill) {
  CallId id;
  id.fill(fill);
  return id;
}

// The states of the call events, in order ("note: …" for a note).
inline std::vector<std::string> call_states(const std::vector<ClientEvent>& events) {
  std::vector<std::string> out;
  for (const ClientEvent& e : events) {
    if (const auto* c = std::get_if<EvCall>(&e))
      out.push_back(c->state);
    else if (const auto* n = std::get_if<EvNote>(&e))
      out.push_back("note: " + n->text);
    else
      out.push_back("event " + std::to_string(e.index()));
  }
  return out;
}

inline std::string last_line(const AccountState& a, const std::string& chat) {
  const Chat* c = find_chat(a.chats, chat);
  return c && !c->messages.empty() ? c->messages.back().body : "";
}

}  // namespace lorvane::testing
