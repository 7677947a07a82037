// An admin change in a group of 25 people with 4 devices each (100 member
// devices) spread over three federated loopback homeservers, every device a
// core client in this process. One round: the admin's group_admin (on and off
// in turn) through the command table, then every other device polls until it
// has applied and saved the commit. Beside it in the same run and by the same
// path, a text message whose MLS bytes are as long as the commit's: the send,
// then every other device polls until it holds the message. The device sync
// each commit makes due (a member's devices checked against their chains, for
// everyone not a contact) is held off during the round and timed apart.
//
// Counters (milliseconds per round): admin_ms and message_ms, their ratio
// (the goal: at most 1.5), each split into the sender's command (*_send_ms)
// and the other 99 devices' polls (*_receive_ms); sync_ms for the device
// sync; commit_bytes and message_bytes as the receivers get them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api.h"
#include "app.h"
#include "client/chats.h"
#include "client/mod.h"
#include "client/session.h"
#include "client/sync.h"
#include "json.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "mls.h"
#include "signed.h"
#include "support/homeserver.h"

namespace fs = std::filesystem;
using namespace lorvane;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPeople = 25;
constexpr int kDevices = 4;

[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "setup: %s\n", what.c_str());
  std::abort();
}

template <class T>
T must(lv::Result<T> r, const std::string& what) {
  if (!r.ok()) fail(what + ": " + r.error().text());
  return std::move(*r);
}

void must(const lv::Status& s, const std::string& what) {
  if (!s.ok()) fail(what + ": " + s.error().text());
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Person {
  std::vector<std::unique_ptr<Client>> devices;
  AccountState& st(int d = 0) const { return *devices[d]->account_state; }
  const std::string& id() const { return st().id; }
};

json command(Client& c, const std::string& name, const json& args) {
  return must(dispatch_command(c, name, args), name);
}

std::vector<ClientEvent> poll(AccountState& a) {
  return must(poll_inbox(a, true), "poll " + a.handle);
}

// The account's three further devices: one chain entry adding them, each
// signed in with key packages up.
void add_devices(Person& p, const fs::path& base) {
  AccountState& a = p.st();
  std::vector<SigningKey> keys;
  JsonValue ops = JsonValue::array();
  for (int d = 1; d < kDevices; ++d) {
    keys.push_back(SigningKey::generate());
    ops.push_element(json_object({{"op", json_text("add-device")},
                                  {"key", json_bytes32(keys.back().public_key())},
                                  {"name", json_text("device " + std::to_string(d))}}));
  }
  auto chain = must(fetch_account_chain(a, a.id, "", false), "chain");
  JsonValue body = json_object({{"id", json_text(a.id)},
                                {"seq", json_uint(chain.state.seq + 1)},
                                {"prev", json_bytes32(chain.state.hash)},
                                {"ts", json_uint(std::max(server_now(), chain.state.ts))},
                                {"ops", std::move(ops)}});
  SignedEnvelope entry = must(sign_object("chain-entry", body, a.device), "sign");
  must(call_client_api(a.session, "POST", "chain/append",
                       build_one_member_object("entry", envelope_to_json(entry))),
       "append");
  must(fetch_account_chain(a, a.id, "", false), "chain again");
  for (SigningKey& key : keys) {
    auto c = std::make_unique<Client>(base / (a.handle + "-" + std::to_string(p.devices.size())));
    c->account_state = new_account_state(
        c->profile_dir, new_api_session(a.session.server()), a.server, a.id, a.handle, key,
        must(new_mls_identity(a.id, key, std::nullopt), "identity"));
    must(ensure_session(*c->account_state), "sign in");
    must(upload_key_packages(*c->account_state, false), "key packages");
    p.devices.push_back(std::move(c));
  }
}

uint64_t epoch_of(const AccountState& a, lv::ByteView group) {
  return group_epoch(*a.mls_identity.storage, group).value_or(0);
}

// The length of the MLS bytes of the first delivery waiting in the inbox.
size_t waiting_bytes(AccountState& a) {
  JsonValue reply = must(call_client_api(a.session, "GET", "inbox"), "peek");
  const JsonArray& items = *must(json_get_array(reply, "items"), "items");
  for (const JsonValue& item : items)
    if (const JsonValue* d = json_get(item, "delivery"))
      return must(json_get_bytes(*d, "data"), "data").size();
  fail("nothing waiting");
}

struct Group {
  fs::path base;  // every device's profile folder, removed at the end
  std::unique_ptr<TestHomeserver> a, b, c;
  std::vector<Person> people;
  std::vector<AccountState*> others;  // every device but the admin's first
  std::string chat;
  lv::Bytes group;
  Client& admin() { return *people[0].devices[0]; }
  AccountState& admin_st() { return people[0].st(); }
};

std::unique_ptr<Group>& group_slot() {
  static std::unique_ptr<Group> slot;
  return slot;
}

Group& the_group() {
  std::unique_ptr<Group>& slot = group_slot();
  if (slot) return *slot;
  slot = [] {
    auto g = std::make_unique<Group>();
    g->a = std::make_unique<TestHomeserver>("a.test", TestHomeserver::Options{{}, {}});
    g->b = std::make_unique<TestHomeserver>("b.test",
                                            TestHomeserver::Options{{{"a.test", g->a->url()}}, {}});
    g->c = std::make_unique<TestHomeserver>(
        "c.test", TestHomeserver::Options{{{"a.test", g->a->url()}, {"b.test", g->b->url()}}, {}});
    for (auto* hs : {g->a.get(), g->b.get(), g->c.get()})
      if (!hs->ok()) fail(hs->error());
    const TestHomeserver* servers[] = {g->a.get(), g->b.get(), g->c.get()};
    g->base =
        fs::temp_directory_path() / ("bench-group-admin-" + lv::hex_encode(lv::random_bytes(4)));
    const fs::path& base = g->base;
    for (int i = 0; i < kPeople; ++i) {
      Person p;
      p.devices.push_back(std::make_unique<Client>(base / ("p" + std::to_string(i))));
      command(*p.devices[0], "register",
              {{"server", servers[i % 3]->url()}, {"name", "p" + std::to_string(i)}});
      add_devices(p, base);
      g->people.push_back(std::move(p));
    }
    // Everyone is the admin's contact; the others know each other only
    // through the group.
    for (int i = 1; i < kPeople; ++i) {
      json invite = command(g->admin(), "create_invite", json::object());
      command(*g->people[i].devices[0], "add", {{"code", invite}});
    }
    while (g->admin_st().peers.size() < kPeople - 1) poll(g->admin_st());
    for (int i = 1; i < kPeople; ++i)
      command(g->admin(), "accept", {{"chat", "d:" + g->people[i].id()}});
    for (Person& p : g->people)
      for (size_t d = 1; d < p.devices.size(); ++d) p.st(int(d)).peers = p.st().peers;
    json members = json::array();
    for (int i = 1; i < kPeople; ++i) members.push_back(g->people[i].id());
    g->chat = command(g->admin(), "create_group", {{"name", "Big"}, {"members", members}});
    g->group = *find_chat(g->admin_st().chats, g->chat)->group;
    for (Person& p : g->people)
      for (auto& c : p.devices)
        if (c.get() != &g->admin()) g->others.push_back(&*c->account_state);
    for (AccountState* a : g->others) {
      for (int tries = 0;; ++tries) {
        (void)poll(*a);
        const Chat* chat = find_chat(a->chats, g->chat);
        if (chat && chat->group) break;
        if (tries > 200) fail(a->handle + " never joined");
      }
    }
    fprintf(stderr, "setup: %zu member devices\n", g->others.size() + 1);
    return g;
  }();
  return *slot;
}

// Every other device polls until `done` holds for it.
double receive_all(Group& g, const std::function<bool(const AccountState&)>& done) {
  const auto t = Clock::now();
  for (AccountState* a : g.others) {
    for (int tries = 0; !done(*a); ++tries) {
      if (tries > 200) fail(a->handle + " never got there");
      (void)poll(*a);
    }
  }
  return ms_since(t);
}

void hold_off_device_sync(Group& g) {
  for (AccountState* a : g.others) a->runtime.last_device_sync = server_now() + 3600;
}

void BM_GroupAdminBesideAMessage(benchmark::State& state) {
  Group& g = the_group();
  const std::string target = g.people[1].id();
  bool on = true;
  double admin_send = 0, admin_receive = 0, message_send = 0, message_receive = 0, sync = 0;
  size_t commit_bytes = 0, message_bytes = 0;
  std::string text = "x";
  int round = 0;

  // One round of each first: the sizes to match, and every device past its
  // first commit of the group.
  hold_off_device_sync(g);
  command(g.admin(), "group_admin", {{"chat", g.chat}, {"who", target}, {"on", on}});
  on = !on;
  commit_bytes = waiting_bytes(*g.others.back());
  uint64_t epoch = epoch_of(g.admin_st(), g.group);
  receive_all(g, [&](const AccountState& a) { return epoch_of(a, g.group) >= epoch; });
  command(g.admin(), "send", {{"chat", g.chat}, {"text", text}});
  const size_t small = waiting_bytes(*g.others.back());
  receive_all(g, [&](const AccountState& a) {
    return find_chat(a.chats, g.chat)->messages.back().body == text;
  });
  if (commit_bytes > small) text.append(commit_bytes - small, 'x');

  for (auto _ : state) {
    ++round;
    hold_off_device_sync(g);
    auto t = Clock::now();
    command(g.admin(), "group_admin", {{"chat", g.chat}, {"who", target}, {"on", on}});
    const double send = ms_since(t);
    on = !on;
    epoch = epoch_of(g.admin_st(), g.group);
    commit_bytes = waiting_bytes(*g.others.back());
    const double receive =
        receive_all(g, [&](const AccountState& a) { return epoch_of(a, g.group) >= epoch; });
    admin_send += send;
    admin_receive += receive;
    state.SetIterationTime((send + receive) / 1000);

    // The device sync the commit made due, each device's pass alone.
    for (AccountState* a : g.others) a->runtime.last_device_sync = 0;
    t = Clock::now();
    for (AccountState* a : g.others) (void)must(poll_inbox(*a, false), "device sync");
    sync += ms_since(t);

    // The message of the commit's size, by the same path.
    const std::string body = text.substr(0, text.size() - 4) + std::to_string(1000 + round % 9000);
    t = Clock::now();
    command(g.admin(), "send", {{"chat", g.chat}, {"text", body}});
    message_send += ms_since(t);
    message_bytes = waiting_bytes(*g.others.back());
    message_receive += receive_all(g, [&](const AccountState& a) {
      return find_chat(a.chats, g.chat)->messages.back().body == body;
    });
  }
  const double n = double(round ? round : 1);
  state.counters["admin_ms"] = (admin_send + admin_receive) / n;
  state.counters["admin_send_ms"] = admin_send / n;
  state.counters["admin_receive_ms"] = admin_receive / n;
  state.counters["message_ms"] = (message_send + message_receive) / n;
  state.counters["message_send_ms"] = message_send / n;
  state.counters["message_receive_ms"] = message_receive / n;
  state.counters["ratio"] = (admin_send + admin_receive) / (message_send + message_receive);
  state.counters["sync_ms"] = sync / n;
  state.counters["commit_bytes"] = double(commit_bytes);
  state.counters["message_bytes"] = double(message_bytes);
}
BENCHMARK(BM_GroupAdminBesideAMessage)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The clients and servers end before their folders go.
  if (std::unique_ptr<Group>& g = group_slot()) {
    const fs::path base = g->base;
    g.reset();
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  return 0;
}
