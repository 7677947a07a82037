// One "send" through the command table to the loopback homeserver, in a
// sealed profile of 20 chats and 10,000 messages, beside its floor in the
// same run: a bare POST of the same delivery to the same homeserver plus
// writing and fsync-ing the files a send rewrites raw, at the sizes they
// have. The two take turns, one untimed beside each timed iteration of the
// other, so that both meet the file system in the same state: how much a
// new file costs to make depends on how many files were replaced in the
// last minute (an ext4 without a journal looks past every recently freed
// inode), which would otherwise favour whichever runs first. The steps of a
// send are timed alone too (signing, MLS, the "mls.json" written before the
// POST, the POST, the save), on the same state, to show where the time goes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "api.h"
#include "app.h"
#include "client/chats.h"
#include "client/group_state.h"
#include "client/groups.h"
#include "client/mod.h"
#include "client/session.h"
#include "client/store.h"
#include "client/sync.h"
#include "json.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "mls.h"
#include "platform.h"
#include "raw_write.h"
#include "signed.h"
#include "support/homeserver.h"

namespace fs = std::filesystem;
using namespace lorvane;
using nlohmann::json;

namespace {

constexpr int kChats = 20;
constexpr int kMessages = 10000;
const char* kFiles[] = {"mls.json",    "chats.json",    "log.json",
                        "chains.json", "profiles.json", "state.json"};
const std::string kText = "a message of a few words, as people write them, with a link or two";

[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "setup: %s\n", what.c_str());
  std::abort();
}

template <class T>
T must(lv::Result<T> r, const char* what) {
  if (!r.ok()) fail(std::string(what) + ": " + r.error().text());
  return std::move(*r);
}

void must(const lv::Status& s, const char* what) {
  if (!s.ok()) fail(std::string(what) + ": " + s.error().text());
}

fs::path base_dir() {
  const char* base = std::getenv("LORVANE_BENCH_DIR");
  return fs::path(base ? base : fs::temp_directory_path().string()) /
         ("bench-send-" + std::to_string(getpid()));
}

struct Fixture {
  TestHomeserver hs{"bench.test"};
  std::unique_ptr<Client> me, peer;
  std::string chat;
  lv::Bytes group;
  std::vector<size_t> sizes;
  std::vector<bool> rewritten;  // the files one send writes
  // The chat and its log entries after the first send: each send is timed
  // into a chat of the profile's length, not one grown by the sends before.
  Chat first_chat;
  std::vector<std::string> first_log;

  AccountState& a() { return *me->account_state; }

  std::unique_ptr<Client> registered(const std::string& name) {
    auto c = std::make_unique<Client>(base_dir() / name);
    must(sign_up(*c, json_object({{"server", json_text(hs.url())}, {"name", json_text(name)}})),
         "register");
    return c;
  }

  Fixture() {
    if (!hs.ok()) fail(hs.error());
    fs::remove_all(base_dir());
    me = registered("me");
    peer = registered("peer");
    // A real direct chat: the peer adds this account with its invite, this
    // account accepts and so makes the chat's group.
    json invite = must(dispatch_command(*me, "create_invite", json::object()), "invite");
    must(dispatch_command(*peer, "add", {{"code", invite}}), "add");
    must(sync_client(*me), "sync");
    chat = "d:" + peer->account_state->id;
    must(dispatch_command(*me, "accept", {{"chat", chat}}), "accept");
    group = *find_chat(a().chats, chat)->group;

    // The rest of the profile: 19 more chats, 10,000 messages in all.
    set_profile_key(a().profile_dir, lv::Secret(32, 7));
    for (int c = 0; c < kChats; ++c) {
      Chat* target = c == 0 ? a().chats.change(chat) : nullptr;
      std::string peer_id =
          "gv:" + lv::base32_encode(lv::sha256(lv::to_bytes(std::to_string(c)))).substr(0, 24);
      Chat other;
      if (!target) {
        other.peer = peer_id;
        other.group = lv::random_bytes(32);
      }
      Chat& into = target ? *target : other;
      for (int i = 0; i < kMessages / kChats; ++i) {
        StoredMessage m;
        m.id = encode_id(lv::random_bytes(16));
        m.out = i % 2 == 0;
        m.from = m.out ? a().id : peer_id;
        m.body =
            "message number " + std::to_string(i) + " in a chat, with a few words of text to it";
        m.ts = 1760000000 + uint64_t(i) * 60;
        push_message(into, std::move(m));
      }
      into.seen = into.messages.size();
      if (!target) {
        insert_chat(a().chats, "d:" + peer_id, std::move(other));
        a().peers[peer_id] =
            Contact{"peer" + std::to_string(c) + ".test", std::nullopt, ContactState::contact};
      }
    }
    must(save_finished_work(a()), "save");
    std::vector<fs::file_time_type> before;
    for (const char* f : kFiles) before.push_back(fs::last_write_time(a().profile_dir / f));
    must(dispatch_command(*me, "send", {{"chat", chat}, {"text", kText}}), "send");
    for (size_t i = 0; i < std::size(kFiles); ++i) {
      sizes.push_back(fs::file_size(a().profile_dir / kFiles[i]));
      rewritten.push_back(fs::last_write_time(a().profile_dir / kFiles[i]) != before[i]);
    }
    for (size_t i = 0; i < std::size(kFiles); ++i)
      fprintf(stderr, "%s: %zu bytes%s\n", kFiles[i], sizes[i],
              rewritten[i] ? ", rewritten by a send" : "");
    first_chat = *find_chat(a().chats, chat);
    if (auto it = a().signed_originals.find(chat); it != a().signed_originals.end())
      first_log = it->second;
  }
  ~Fixture() { fs::remove_all(base_dir()); }

  // Untimed, before a send: the chat and its log as after the first send,
  // saved, so that the send finds nothing else to write.
  void rewind() {
    a().chats.insert_or_assign(chat, first_chat);
    a().signed_originals[chat] = first_log;
    must(save_finished_work(a()), "save");
  }

  // A delivery as send builds it, with real MLS bytes; its id is added per post.
  JsonValue delivery() {
    mls::Group g = must(load_mls_group(*a().mls_identity.storage, group), "load");
    lv::Bytes data = must(g.encrypt(lv::view(kText)), "encrypt");
    JsonValue to = JsonValue::array();
    for (const std::string& p : must(group_people(a(), group), "people"))
      to.push_element(JsonValue::text(p));
    return json_object({{"kind", json_text("mls")},
                        {"to", std::move(to)},
                        {"group", JsonValue::bytes(group)},
                        {"epoch", json_uint(g.epoch().value)},
                        {"mls", json_text("app")},
                        {"data", JsonValue::bytes(std::move(data))}});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void send_once(Fixture& f, benchmark::State& state) {
  auto sent = dispatch_command(*f.me, "send", {{"chat", f.chat}, {"text", kText}});
  if (!sent.ok()) state.SkipWithError(sent.error().text().c_str());
}

// The raw files: each of `sizes` bytes of `random` (none for a size 0).
struct RawFiles {
  fs::path dir;
  std::vector<size_t> sizes;
  lv::Bytes random;

  // The files of the profile in `which` at the sizes they have now; the
  // others left out.
  void measure(Fixture& f, const std::vector<bool>& which) {
    sizes.assign(std::size(kFiles), 0);
    for (size_t i = 0; i < sizes.size(); ++i)
      if (which[i]) sizes[i] = fs::file_size(f.a().profile_dir / kFiles[i]);
    size_t most = *std::max_element(sizes.begin(), sizes.end());
    if (random.size() < most) random = lv::random_bytes(most + most / 4);
  }

  void write(benchmark::State& state) const {
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (sizes[i] == 0) continue;
      if (!write_raw_replacing(dir, kFiles[i], random.data(), sizes[i]))
        state.SkipWithError("raw write failed");
    }
  }
};

RawFiles raw_files(Fixture& f, const std::vector<bool>& which) {
  RawFiles raw{base_dir() / "raw", {}, {}};
  fs::create_directories(raw.dir);
  raw.measure(f, which);
  return raw;
}

lv::Status post_once(Fixture& f, const JsonValue& delivery) {
  JsonValue d = clone_json_value(delivery);
  d.push_member("id", JsonValue::bytes(lv::random_bytes(16)));
  JsonArray one;
  one.push_back(std::move(d));
  auto posted = post_deliveries(f.a().session, std::move(one));
  if (!posted.ok()) return std::move(posted).error();
  return all_sent(*posted, "send rejected");
}

void floor_once(Fixture& f, const JsonValue& delivery, const RawFiles& raw,
                benchmark::State& state) {
  if (auto posted = post_once(f, delivery); !posted.ok())
    state.SkipWithError(posted.error().text().c_str());
  raw.write(state);
}

// The floor: the same delivery posted bare, and the files a send rewrites
// written raw at the sizes the sends so far have brought them to; a send,
// untimed, beside each.
void BM_Floor(benchmark::State& state) {
  Fixture& f = fixture();
  RawFiles raw = raw_files(f, f.rewritten);
  const JsonValue delivery = f.delivery();
  for (auto _ : state) {
    state.PauseTiming();
    f.rewind();
    send_once(f, state);
    raw.measure(f, f.rewritten);
    state.ResumeTiming();
    floor_once(f, delivery, raw, state);
  }
}

// A send; the floor, untimed, beside each.
void BM_SendCommand(benchmark::State& state) {
  Fixture& f = fixture();
  RawFiles raw = raw_files(f, f.rewritten);
  const JsonValue delivery = f.delivery();
  for (auto _ : state) {
    state.PauseTiming();
    floor_once(f, delivery, raw, state);
    raw.measure(f, f.rewritten);
    f.rewind();
    state.ResumeTiming();
    send_once(f, state);
  }
}

// The two in one run, taking turns every iteration and timed each on its
// own: the send over the floor from the same seconds of the disk, whose
// speed moves from one second to the next while other programs write.
void BM_SendOverFloor(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Fixture& f = fixture();
  RawFiles raw = raw_files(f, f.rewritten);
  const JsonValue delivery = f.delivery();
  std::chrono::duration<double> floor_time{}, send_time{};
  for (auto _ : state) {
    f.rewind();
    const auto start = Clock::now();
    floor_once(f, delivery, raw, state);
    const auto between = Clock::now();
    send_once(f, state);
    const auto end = Clock::now();
    floor_time += between - start;
    send_time += end - between;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    raw.measure(f, f.rewritten);
  }
  const double n = double(state.iterations());
  state.counters["floor_ms"] = floor_time.count() * 1e3 / n;
  state.counters["send_ms"] = send_time.count() * 1e3 / n;
  state.counters["ratio"] = send_time.count() / floor_time.count();
}

// ---- The steps alone

void BM_StepSign(benchmark::State& state) {
  Fixture& f = fixture();
  JsonValue content = json_object({{"t", json_text("text")},
                                   {"id", JsonValue::bytes(lv::random_bytes(16))},
                                   {"ts", json_uint(server_now())},
                                   {"body", json_text(kText)}});
  for (auto _ : state) {
    JsonValue body = json_object({{"id", json_text(f.a().id)},
                                  {"group", JsonValue::bytes(f.group)},
                                  {"ts", json_uint(server_now())},
                                  {"c", clone_json_value(content)}});
    auto env = sign_object("app-message", body, f.a().device);
    benchmark::DoNotOptimize(envelope_json_text(*env));
  }
}

// Loading the group, encrypting and storing it back, as send does.
void BM_StepMls(benchmark::State& state) {
  Fixture& f = fixture();
  MlsStorage& storage = *f.a().mls_identity.storage;
  for (auto _ : state) {
    mls::Group g = load_mls_group(storage, f.group).value();
    auto message = g.encrypt(lv::view(kText));
    if (!message.ok()) state.SkipWithError("encrypt failed");
    if (!store_mls_group(storage, g).ok()) state.SkipWithError("store failed");
    benchmark::DoNotOptimize(message);
  }
}

// One message's worth of change in the MLS state, untimed.
void advance_mls(Fixture& f, benchmark::State& state) {
  state.PauseTiming();
  mls::Group g = load_mls_group(*f.a().mls_identity.storage, f.group).value();
  if (!g.encrypt(lv::view(kText)).ok() || !store_mls_group(*f.a().mls_identity.storage, g).ok())
    state.SkipWithError("encrypt failed");
  state.ResumeTiming();
}

void BM_StepMlsFile(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    advance_mls(f, state);
    if (!persist_mls_state(f.a()).ok()) state.SkipWithError("mls.json failed");
  }
  state.counters["bytes"] = double(f.sizes[0]);
}

void BM_StepPost(benchmark::State& state) {
  Fixture& f = fixture();
  const JsonValue delivery = f.delivery();
  for (auto _ : state)
    if (auto posted = post_once(f, delivery); !posted.ok())
      state.SkipWithError(posted.error().text().c_str());
}

// The save after a send (the one the command ends with): a new message in the chat and its signed
// original, and the MLS state of one more message.
void BM_StepSave(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    advance_mls(f, state);
    state.PauseTiming();
    StoredMessage m;
    m.id = encode_id(lv::random_bytes(16));
    m.out = true;
    m.from = f.a().id;
    m.body = kText;
    push_message(*f.a().chats.change(f.chat), std::move(m));
    f.a().signed_originals[f.chat].push_back(lv::hex_encode(lv::random_bytes(200)));
    state.ResumeTiming();
    if (!save_finished_work(f.a()).ok()) state.SkipWithError("save failed");
  }
}

// The files a send rewrites, and all six as bench_profile writes them.
void BM_StepRawWrite(benchmark::State& state) {
  Fixture& f = fixture();
  const RawFiles raw =
      raw_files(f, state.range(0) ? std::vector<bool>(std::size(kFiles), true) : f.rewritten);
  for (auto _ : state) raw.write(state);
}

}  // namespace

BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_SendCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_SendOverFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(4);
BENCHMARK(BM_StepSign)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_StepMls)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_StepMlsFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_StepPost)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_StepSave)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_StepRawWrite)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1);
BENCHMARK_MAIN();
