// The history backup of a profile with 200 chats and 100,000 messages on the
// loopback homeserver: writing a snapshot, and restoring it on another
// device of the account. Beside each, in the same run, its floor: sealing
// and uploading the same bytes in 1 MiB segments (nothing else), and
// downloading, opening and signature-checking the same segments (nothing
// else). Goal: each within 1.5x of its floor. Each round runs the floor and
// then the real thing right after it, so that a machine busy with other
// work slows both alike; the median of the rounds' ratios decides, the floor
// and the ratios' best shown beside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "account.h"
#include "api.h"
#include "client/backup.h"
#include "client/chats.h"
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

constexpr int kChats = 200;
constexpr int kMessages = 100'000;
constexpr size_t kSegment = 1048576;

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

struct World {
  std::unique_ptr<TestHomeserver> hs;
  std::unique_ptr<Client> me, reader;
  fs::path dir;
  uint64_t next_seq = 0;  // the floor's segments, before the snapshots
};

Key16 segment_key(const Key16& account_key) {
  lv::Secret prk = lv::hkdf_extract(lv::Hash::Sha256, lv::view(std::string_view("gostavel backup")),
                                    lv::ByteView(account_key.data(), account_key.size()));
  lv::Secret okm =
      lv::hkdf_expand(lv::Hash::Sha256, lv::view(prk), lv::view(std::string_view("segments")), 16)
          .value();
  Key16 key{};
  std::memcpy(key.data(), okm.data(), key.size());
  return key;
}

lv::Bytes segment_aad(const std::string& id, uint64_t n) {
  return lv::to_bytes(
      write_json_text(JsonValue::array({json_text("gostavel backup"), json_text(id), json_uint(n)}))
          .value());
}

World& world() {
  static World* w = [] {
    auto* w = new World;
    w->dir = fs::temp_directory_path() / ("bench-backup-" + lv::hex_encode(lv::random_bytes(4)));
    w->hs = std::make_unique<TestHomeserver>("bench.test");
    if (!w->hs->ok()) die("homeserver: " + w->hs->error());
    w->me = std::make_unique<Client>(w->dir / "me");
    auto r = sign_up(*w->me,
                     json_object({{"server", json_text(w->hs->url())}, {"name", json_text("me")}}));
    if (!r.ok()) die("register: " + r.error().text());
    AccountState& me = *w->me->account_state;

    // A second device of the account, holding its key, to restore on.
    SigningKey key = SigningKey::generate();
    FetchedChain chain = fetch_account_chain(me, me.id, "", true).value();
    JsonValue ops = JsonValue::array();
    ops.push_element(json_object({{"op", json_text("add-device")},
                                  {"key", json_bytes32(key.public_key())},
                                  {"name", json_text("reader")}}));
    SignedEnvelope entry =
        sign_object("chain-entry",
                    json_object({{"id", json_text(me.id)},
                                 {"seq", json_uint(chain.state.seq + 1)},
                                 {"prev", json_bytes32(chain.state.hash)},
                                 {"ts", json_uint(std::max(server_now(), chain.state.ts))},
                                 {"ops", std::move(ops)}}),
                    me.device)
            .value();
    if (auto a = call_client_api(me.session, "POST", "chain/append",
                                 build_one_member_object("entry", envelope_to_json(entry)));
        !a.ok())
      die("append: " + a.error().text());
    w->reader = std::make_unique<Client>(w->dir / "reader");
    w->reader->account_state =
        new_account_state(w->reader->profile_dir, new_api_session(w->hs->url()), me.server, me.id,
                          me.handle, key, new_mls_identity(me.id, key, std::nullopt).value());
    if (auto s = ensure_session(*w->reader->account_state); !s.ok())
      die("reader: " + s.error().text());
    w->reader->account_state->account_key = me.account_key;

    for (int c = 0; c < kChats; ++c) {
      Chat chat;
      chat.peer = "gv:" + lv::base32_encode(lv::random_bytes(15));
      chat.name = "Chat " + std::to_string(c);
      const std::string id = "d:" + *chat.peer;
      insert_chat(me.chats, id, std::move(chat));
    }
    std::vector<std::string> ids;
    for (const auto& [id, chat] : me.chats) ids.push_back(id);
    uint64_t ts = 1'700'000'000;
    for (int n = 0; n < kMessages; ++n) {
      JsonValue content =
          json_object({{"t", json_text("text")},
                       {"id", JsonValue::bytes(lv::random_bytes(16))},
                       {"ts", json_uint(ts)},
                       {"body", json_text("message number " + std::to_string(n) +
                                          " with a few words of ordinary length")}});
      JsonValue body = json_object(
          {{"id", json_text(me.id)}, {"ts", json_uint(ts++)}, {"c", std::move(content)}});
      me.signed_originals[ids[n % kChats]].push_back(
          envelope_json_text(sign_object("app-message", body, me.device).value()));
    }
    me.backup.on = true;
    // On disk already, as in a profile that recorded its messages one by
    // one: the save a timed snapshot ends with rewrites only what changed.
    if (auto saved = save_profile_state(me); !saved.ok()) die("save: " + saved.error().text());
    return w;
  }();
  return *w;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty()      ? 0
         : v.size() % 2 ? v[v.size() / 2]
                        : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void report_rounds(benchmark::State& state, const std::vector<double>& floor_ms,
                   const std::vector<double>& ratios) {
  state.counters["floor_ms"] = median(floor_ms);
  state.counters["x_floor"] = median(ratios);
  state.counters["best_x_floor"] =
      ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
}

// The floor: the same text cut at 1 MiB, sealed and put, nothing recorded.
// Returns its time in seconds, or a negative number after a failure.
double seal_and_upload_floor(World& w, AccountState& me, const std::string& text,
                             benchmark::State& state) {
  const Key16 key = segment_key(*me.account_key);
  const auto start = Clock::now();
  for (size_t at = 0; at < text.size(); at += kSegment) {
    const uint64_t n = w.next_seq++;
    std::array<uint8_t, kSealNonceSize> nonce{};
    lv::random_fill(nonce);
    lv::Bytes ct = seal_account_data(key, nonce, segment_aad(me.id, n),
                                     lv::view(std::string_view(text).substr(at, kSegment)))
                       .value();
    auto put = call_client_api(
        me.session, "POST", "backup/put",
        json_object({{"seq", json_uint(n)}, {"ct", JsonValue::bytes(std::move(ct))}}));
    if (!put.ok()) {
      state.SkipWithError(put.error().text().c_str());
      return -1;
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_WriteSnapshot(benchmark::State& state) {
  World& w = world();
  AccountState& me = *w.me->account_state;
  const std::string text = build_history_snapshot(me);
  std::vector<double> floor_ms, ratios;
  for (auto _ : state) {
    const double floor = seal_and_upload_floor(w, me, text, state);
    if (floor < 0) return;
    const auto start = Clock::now();
    auto done = compact_backup(me);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (!done.ok()) {
      state.SkipWithError(done.error().text().c_str());
      return;
    }
    state.SetIterationTime(took);
    floor_ms.push_back(floor * 1000);
    ratios.push_back(took / floor);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  report_rounds(state, floor_ms, ratios);
}

// The segments of the newest snapshot: from the last flagged one on (the
// floor's own segments carry no flag).
std::vector<uint64_t> snapshot_segments(AccountState& a) {
  std::vector<BackupSegment> listed = list_backup_segments(a).value();
  size_t start = 0;
  for (size_t i = 0; i < listed.size(); ++i)
    if (listed[i].snapshot) start = i;
  std::vector<uint64_t> out;
  for (size_t i = start; i < listed.size(); ++i) out.push_back(listed[i].seq);
  return out;
}

// The floor: the same segments fetched and opened, each message line parsed
// and its signature checked. Returns its time in seconds, or a negative
// number when not every message was verified.
double download_open_verify_floor(AccountState& reader) {
  const Key16 key = segment_key(*reader.account_key);
  const auto start = Clock::now();
  size_t verified = 0;
  for (uint64_t seq : snapshot_segments(reader)) {
    JsonValue got =
        call_client_api(reader.session, "GET", "backup/get?seq=" + std::to_string(seq)).value();
    lv::Bytes plain = open_account_data(key, segment_aad(reader.id, seq),
                                        lv::view(json_get_bytes(got, "ct").value()))
                          .value();
    std::string_view rest(reinterpret_cast<const char*>(plain.data()), plain.size());
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      auto parsed = parse_json_bytes(line);
      if (!parsed.ok()) continue;
      const JsonValue* msg = json_get(*parsed, "msg");
      if (!msg) continue;
      auto env = read_signed_envelope(*msg);
      if (!env.ok()) continue;
      auto signer = envelope_signer_key(*env);
      if (signer.ok() && verify_signed(*env, "app-message", *signer).ok()) ++verified;
    }
  }
  benchmark::DoNotOptimize(verified);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  return verified == size_t(kMessages) ? took : -1;
}

void BM_Restore(benchmark::State& state) {
  World& w = world();
  AccountState& reader = *w.reader->account_state;
  std::vector<double> floor_ms, ratios;
  for (auto _ : state) {
    const double floor = download_open_verify_floor(reader);
    if (floor < 0) {
      state.SkipWithError("not every message was verified");
      return;
    }
    reader.chats.clear();
    reader.signed_originals.clear();
    reader.known_accounts.clear();
    const auto start = Clock::now();
    auto n = restore_from_backup(reader, std::nullopt);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (!n.ok() || *n != uint64_t(kMessages)) {
      state.SkipWithError(n.ok() ? "not every message came back" : n.error().text().c_str());
      return;
    }
    state.SetIterationTime(took);
    floor_ms.push_back(floor * 1000);
    ratios.push_back(took / floor);
  }
  report_rounds(state, floor_ms, ratios);
}

}  // namespace

BENCHMARK(BM_WriteSnapshot)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Restore)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
