// Importing a history of 100,000 signed messages from 20 senders, 80,000 of
// them in one group chat and 1,000 in each sender's direct chat, into a
// profile whose chats are empty; the senders' chains come from the loopback
// homeserver. Beside it, in the same run, the floor: parsing every line and
// verifying its signature, nothing else. The import includes the save.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/history.h"
#include "client/mod.h"
#include "client/session.h"
#include "client/store.h"
#include "json.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "signed.h"
#include "support/homeserver.h"

namespace fs = std::filesystem;
using namespace lorvane;
using Clock = std::chrono::steady_clock;

namespace {

// The setup signs up one importing client and twenty senders on a loopback homeserver, then writes
// the whole history as text in memory, one JSON record to a line. Both benchmarks read that same
// text through world(), so the import and the floor do the same parsing and signature work. Each
// times its own span with a steady clock and reports it by hand, which keeps the resetting between
// imports out of the result.
constexpr int kSenders = 20;
constexpr int kInGroup = 80'000;
constexpr int kPerDirect = 1'000;
// Every message of the history: the group's and each sender's direct ones.
constexpr int kMessages = kInGroup + kSenders * kPerDirect;

struct World {
  std::unique_ptr<TestHomeserver> hs;
  std::unique_ptr<Client> me;
  std::vector<std::unique_ptr<Client>> senders;
  std::string history;
  fs::path dir;
};

// The newline ends the record. JSON escapes line breaks inside strings, so a record can't be split
// by its own text.
std::string line(const JsonValue& v) { return write_json_text(v).value() + "\n"; }

// Creates a profile under dir and signs it up at the running homeserver, so the account's chain
// can be fetched from there later. A failure aborts, as every later step needs the account.
std::unique_ptr<Client> registered(const TestHomeserver& hs, const fs::path& dir,
                                   const std::string& name) {
  auto c = std::make_unique<Client>(dir / name);
  auto r = sign_up(*c, json_object({{"server", json_text(hs.url())}, {"name", json_text(name)}}));
  if (!r.ok()) {
    fprintf(stderr, "register %s: %s\n", name.c_str(), r.error().text().c_str());
    std::abort();
  }
  return c;
}

// Builds one signed message record. A null group means a direct message, whose body then has no
// group member.
std::string message_line(const JsonValue& chat, const AccountState& from, const lv::Bytes* group,
                         uint64_t ts, int n) {
  JsonValue content = json_object({{"t", json_text("text")},
                                   {"id", JsonValue::bytes(lv::random_bytes(16))},
                                   {"ts", json_uint(ts)},
                                   {"body", json_text("message number " + std::to_string(n) +
                                                      " with a few words of ordinary length")}});
  JsonValue body =
      json_object({{"id", json_text(from.id)}, {"ts", json_uint(ts)}, {"c", std::move(content)}});
  // Added before signing, so the signature covers the group too.
  if (group) body.push_member("group", JsonValue::bytes(*group));
  SignedEnvelope env = sign_object("app-message", body, from.device).value();
  return line(json_object(
      {{"t", json_text("msg")}, {"chat", clone_json_value(chat)}, {"msg", envelope_to_json(env)}}));
}

World& world() {
  static World* w = [] {
    auto* w = new World;
    // The random suffix keeps one run's profiles apart from those of another.
    w->dir = fs::temp_directory_path() / ("bench-import-" + lv::hex_encode(lv::random_bytes(4)));
    w->hs = std::make_unique<TestHomeserver>("bench.test");
    if (!w->hs->ok()) {
      fprintf(stderr, "homeserver: %s\n", w->hs->error().c_str());
      std::abort();
    }
    w->me = registered(*w->hs, w->dir, "me");
    for (int i = 0; i < kSenders; ++i)
      w->senders.push_back(registered(*w->hs, w->dir, "s" + std::to_string(i)));

    const AccountState& me = *w->me->account_state;
    std::string& h = w->history;
    h += line(json_object({{"t", json_text("history")},
                           {"v", json_uint(1)},
                           {"id", json_text(me.id)},
                           {"made", json_uint(1)}}));
    const lv::Bytes group = lv::random_bytes(32);
    // The chat is named by the group id's base64url text, while the signed bodies carry the same
    // id from its raw bytes.
    const JsonValue group_value = json_text(lv::base64url_encode(group));
    h += line(json_object({{"t", json_text("chat")},
                           {"chat", clone_json_value(group_value)},
                           {"kind", json_text("group")},
                           {"name", json_text("Big group")}}));
    // One counter runs through both loops, so no two messages share a time: the group takes
    // 1,700,000,000 to 1,700,079,999 and the direct chats go on to 1,700,099,999.
    uint64_t ts = 1'700'000'000;
    // Senders take turns, so neighbouring lines have different signers and each sender has 4,000
    // messages in the group.
    for (int n = 0; n < kInGroup; ++n)
      h += message_line(group_value, *w->senders[n % kSenders]->account_state, &group, ts++, n);
    for (int s = 0; s < kSenders; ++s) {
      const AccountState& from = *w->senders[s]->account_state;
      // A direct chat is named by the other person's account id.
      const JsonValue value = json_text(from.id);
      h += line(json_object({{"t", json_text("chat")},
                             {"chat", clone_json_value(value)},
                             {"kind", json_text("direct")}}));
      for (int n = 0; n < kPerDirect; ++n) h += message_line(value, from, nullptr, ts++, n);
    }
    return w;
  }();
  return *w;
}

void BM_ImportHistory(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    AccountState& me = *w.me->account_state;
    // Every round has to start without what the last one imported. Clearing known_accounts drops
    // the senders' chains as well, so the import can't reuse them from an earlier round. All this
    // happens before the clock starts.
    me.chats.clear();
    me.signed_originals.clear();
    me.known_accounts.clear();
    const auto start = Clock::now();
    auto counts = import_history(me, lv::view(w.history));
    const auto end = Clock::now();
    // A partial import would finish sooner and look faster, so any count but the full 100,000 ends
    // the benchmark with an error.
    if (!counts.ok() || counts->imported != uint64_t(kMessages)) {
      state.SkipWithError(counts.ok() ? "not every message was imported"
                                      : counts.error().text().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.counters["messages"] = kMessages;
}

// The floor: each line parsed and its envelope's signature checked.
void BM_ParseAndVerify(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const auto start = Clock::now();
    size_t verified = 0;
    std::string_view rest = w.history;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      std::string_view text = rest.substr(0, end);
      // Without a final newline, end is npos and end + 1 would wrap to 0, removing nothing and
      // looping forever; the whole rest is dropped instead.
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      auto parsed = parse_json_bytes(text);
      if (!parsed.ok()) continue;
      const JsonValue* msg = json_get(*parsed, "msg");
      // Skips the 22 lines that aren't messages: the history header, the group's chat line and the
      // 20 direct ones.
      if (!msg) continue;
      auto env = read_signed_envelope(*msg);
      if (!env.ok()) continue;
      // The key comes from the envelope itself, so no chain is looked up here; that work belongs
      // to the import alone.
      auto key = envelope_signer_key(*env);
      if (key.ok() && verify_signed(*env, "app-message", *key).ok()) ++verified;
    }
    const auto end = Clock::now();
    benchmark::DoNotOptimize(verified);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}

}  // namespace

// Manual time makes the library use the spans set by SetIterationTime. The count is fixed at three
// rounds, as each one goes through the whole history.
BENCHMARK(BM_ParseAndVerify)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportHistory)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
