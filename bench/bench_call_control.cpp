// What the client side adds to a call's set-up, in a network namespace of
// its own with two federated loopback homeservers and coturn (as the call
// tests): `call_answer` until both sides are "active", beside two bare
// engines connecting through the same coturn in the same run; and a group
// call of ten accounts (set-up time, CPU per client).
//
// The answer is split into: the command itself (the call key and the relay
// credentials, the engine start, and the "accept" signed, MLS-encrypted and
// posted; `mls_ms` is the signing and encryption alone), the delivery of the
// accept to the caller, and the connection (offer and answer through the
// homeservers, the call passes and ICE with DTLS). Arg is the call pass's
// period: the pump's 40 ms against 5 ms, whose difference in `connect_ms` is
// the time spent waiting for the pass.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api.h"
#include "client/chats.h"
#include "mls.h"
#include "signed.h"
#include "support/call_people.h"
#include "webrtc-peer/call_harness.h"
#include "webrtc-peer/netns.h"

namespace {

using namespace lorvane;
namespace people = lorvane::testing;
using lorvane::testing::CallPerson;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const calls_test::NetnsEntry netns_entry;

constexpr uint16_t kTurnPort = 34811;
constexpr int kRounds = 20;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

struct Servers {
  calls_test::TurnServer turn;
  std::unique_ptr<TestHomeserver> a, b;
  std::string start() {
    if (!turn.start(kTurnPort)) return "coturn didn't start";
    a = std::make_unique<TestHomeserver>("a.test",
                                         TestHomeserver::Options{{}, people::turn_args(kTurnPort)});
    if (!a->ok()) return a->error();
    b = std::make_unique<TestHomeserver>(
        "b.test", TestHomeserver::Options{{{"a.test", a->url()}}, people::turn_args(kTurnPort)});
    if (!b->ok()) return b->error();
    auto host = calls::make_wav_audio_host(people::tone_file(), "", true);
    if (!host.ok()) return host.error().text();
    calls::set_audio_host(*host);
    return "";
  }
};

// Two bare engines, relay only through the same coturn, from AddPeer on
// both sides until both report the peer connected.
double bare_connect_ms(calls_test::TurnServer& turn) {
  calls_test::Side x, y;
  calls_test::start_side(x, 0x11, 0, {turn.ice_server("x")}, true, 440.0);
  calls_test::start_side(y, 0x22, 1, {turn.ice_server("y")}, true, 660.0);
  const auto t0 = Clock::now();
  calls_test::send(y, calls::AddPeer{x.id, x.leaf, false});
  calls_test::send(x, calls::AddPeer{y.id, y.leaf, true});
  const bool up = calls_test::pump({&x, &y}, std::chrono::seconds(20), [&] {
    return x.count(calls::EngineEvent::PeerConnected) && y.count(calls::EngineEvent::PeerConnected);
  });
  const double took = ms(Clock::now() - t0);
  return up ? took : -1;
}

// Signing and MLS-encrypting one "accept" in the chat's group, without
// sending it or keeping the group's new state.
double mls_accept_ms(CallPerson& p, const std::string& chat) {
  return p.with([&](Client& c) {
    AccountState& a = *c.account_state;
    const lv::Bytes group = *find_chat(a.chats, chat)->group;
    const auto t0 = Clock::now();
    JsonValue body = json_object({{"id", json_text(a.id)},
                                  {"group", JsonValue::bytes(group)},
                                  {"ts", json_uint(server_now())},
                                  {"c", make_call_content(CallId{}, "accept")}});
    auto envelope = sign_object("app-message", body, a.device);
    auto g = load_mls_group(*a.mls_identity.storage, group);
    if (!envelope.ok() || !g.ok()) return -1.0;
    const std::string text = envelope_json_text(*envelope);
    auto sealed = g->encrypt(lv::view(text));
    return sealed.ok() ? ms(Clock::now() - t0) : -1.0;
  });
}

void BM_AnswerToActive(benchmark::State& state) {
  if (!calls_test::netns_problem().empty()) {
    state.SkipWithError(calls_test::netns_problem().c_str());
    return;
  }
  const std::chrono::milliseconds pass(state.range(0));
  Servers servers;
  if (auto why = servers.start(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  CallPerson ann(people::register_at(*servers.a, "ann"), pass);
  CallPerson ben(people::register_at(*servers.b, "ben"), pass);
  people::make_contacts(ann.person(), ben.person());
  const std::string to_ben = "d:" + ben.id(), to_ann = "d:" + ann.id();
  for (CallPerson* p : {&ann, &ben}) {
    p->use_loopback_engine();
    p->start();
  }
  std::vector<double> total, command, delivery, connect, bare, mls;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      if (!ann.run("call_start", {{"chat", to_ben}}).ok() || !ben.wait_for(to_ann, "ringing")) {
        state.SkipWithError("the call didn't ring");
        return;
      }
      const auto t0 = Clock::now();
      if (!ben.run("call_answer", {{"chat", to_ann}}).ok()) {
        state.SkipWithError("call_answer failed");
        return;
      }
      const auto t1 = Clock::now();
      if (!ann.wait_for(to_ben, "connecting")) {
        state.SkipWithError("the accept never arrived");
        return;
      }
      const auto t2 = ann.matched_at();
      const bool up = ann.wait_for(to_ben, "active", std::chrono::seconds(30));
      const auto ann_up = ann.matched_at();
      if (!up || !ben.wait_for(to_ann, "active", std::chrono::seconds(30))) {
        state.SkipWithError("the call never became active");
        return;
      }
      const auto t3 = std::max(ann_up, ben.matched_at());
      total.push_back(ms(t3 - t0));
      command.push_back(ms(t1 - t0));
      delivery.push_back(ms(t2 - t1));
      connect.push_back(ms(t3 - t2));
      (void)ann.run("call_hangup");
      (void)ben.wait_for(to_ann, "ended");
      mls.push_back(mls_accept_ms(ben, to_ann));
      bare.push_back(bare_connect_ms(servers.turn));
    }
  }
  state.counters["total_ms"] = median(total);
  state.counters["command_ms"] = median(command);
  state.counters["mls_ms"] = median(mls);
  state.counters["delivery_ms"] = median(delivery);
  state.counters["connect_ms"] = median(connect);
  state.counters["bare_ms"] = median(bare);
  state.counters["above_bare_ms"] = median(total) - median(bare);
  for (CallPerson* p : {&ann, &ben}) p->stop();
}
BENCHMARK(BM_AnswerToActive)->Arg(40)->Arg(5)->Iterations(1)->Unit(benchmark::kSecond);

// Ten accounts on two servers in one group: the first calls, the other nine
// answer at once; set-up is the time from the first answer until every
// client has the nine others connected. CPU is the whole process's (ten
// clients, their engines and the pumps) over 10 s of the running call,
// divided by ten.
void BM_GroupCallOfTen(benchmark::State& state) {
  if (!calls_test::netns_problem().empty()) {
    state.SkipWithError(calls_test::netns_problem().c_str());
    return;
  }
  Servers servers;
  if (auto why = servers.start(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::vector<std::unique_ptr<CallPerson>> people;
  for (int i = 0; i < 10; ++i)
    people.push_back(std::make_unique<CallPerson>(
        people::register_at(i % 2 ? *servers.b : *servers.a, "p" + std::to_string(i))));
  CallPerson& host = *people[0];
  json members = json::array();
  for (int i = 1; i < 10; ++i) {
    people::make_contacts(people[i]->person(), host.person());
    members.push_back(people[i]->id());
  }
  auto made = dispatch_command(*host.person().client, "create_group",
                               {{"name", "Ten"}, {"members", members}});
  if (!made.ok()) {
    state.SkipWithError(made.error().text().c_str());
    return;
  }
  const std::string g = *made;
  for (int i = 1; i < 10; ++i) {
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
      (void)people::poll(people[i]->person());
      const Chat* c = find_chat(people[i]->person().st().chats, g);
      if (c && c->group) break;
    }
  }
  for (auto& p : people) {
    p->use_loopback_engine();
    p->start();
  }
  auto all_connected = [&] {
    for (auto& p : people) {
      const json call = p->view()["call"];
      if (!call.is_object() || call["connected"] != 9) return false;
    }
    return true;
  };
  double setup_s = -1, cpu_pct = -1;
  for (auto _ : state) {
    if (!host.run("call_start", {{"chat", g}}).ok()) {
      state.SkipWithError("call_start failed");
      return;
    }
    for (int i = 1; i < 10; ++i) (void)people[i]->wait_for(g, "ringing", std::chrono::seconds(60));
    const auto t0 = Clock::now();
    for (int i = 1; i < 10; ++i) (void)people[i]->run("call_answer", {{"chat", g}});
    const auto until = t0 + std::chrono::seconds(120);
    while (!all_connected() && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!all_connected()) {
      state.SkipWithError("not everyone connected");
      return;
    }
    setup_s = ms(Clock::now() - t0) / 1000;
    const double c0 = cpu_seconds();
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    cpu_pct = 100.0 * (cpu_seconds() - c0) / (ms(Clock::now() - w0) / 1000) / 10;
    state.SetIterationTime(setup_s);
    for (auto& p : people) (void)p->run("call_hangup");
  }
  state.counters["setup_s"] = setup_s;
  state.counters["cpu_pct_per_client"] = cpu_pct;
  for (auto& p : people) p->stop();
}
BENCHMARK(BM_GroupCallOfTen)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
