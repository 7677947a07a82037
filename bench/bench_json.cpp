// Parsing and canonical writing of profile-like documents (1 MiB and 50 MiB),
// side by side with nlohmann-json and simdjson on the same bytes.
//
// Writers: ours sorts every object's keys (UTF-16 order) on each write;
// nlohmann keeps objects in std::map (sorted at insertion), so dump() only
// serialises; simdjson serialises its DOM as parsed (no sorting).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <simdjson.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "json.h"
#include "lv/codec.h"

namespace {

using lorvane::json_object;
using lorvane::json_text;
using lorvane::json_uint;
using lorvane::JsonValue;

class DocGen {
 public:
  explicit DocGen(uint64_t seed) : rng_(seed) {}

  // Chats with members and messages, at least `target` bytes once written.
  JsonValue profile(size_t target) {
    JsonValue chats = JsonValue::array();
    size_t written = 0;
    while (written < target) {
      JsonValue messages = JsonValue::array();
      size_t count = 20 + pick(200);
      for (size_t m = 0; m < count; ++m) messages.push_element(message());
      JsonValue members = JsonValue::array();
      for (size_t m = 2 + pick(6); m > 0; --m) members.push_element(json_text(account_id()));
      JsonValue chat = json_object({
          {"id", JsonValue::bytes(bytes(16))},
          {"kind", json_text(pick(3) ? "direct" : "group")},
          {"name", json_text(sentence(3))},
          {"members", std::move(members)},
          {"unread", json_uint(pick(40))},
          {"muted", JsonValue::boolean(pick(5) == 0)},
          {"draft", pick(4) ? JsonValue::null() : json_text(sentence(8))},
          {"settings", json_object({{"receipts", JsonValue::boolean(true)},
                                    {"typing", JsonValue::boolean(pick(2))},
                                    {"expiry", json_uint(86400 * pick(8))},
                                    {"colour", json_text("#3a7bd5")}})},
          {"messages", std::move(messages)},
      });
      written += lorvane::write_json_text(chat)->size() + 1;
      chats.push_element(std::move(chat));
    }
    return json_object({{"version", json_uint(3)},
                        {"account", json_text(account_id())},
                        {"chats", std::move(chats)},
                        {"updated", json_uint(1765800000)}});
  }

 private:
  JsonValue message() {
    std::string body = sentence(4 + pick(30));
    JsonValue msg = json_object({
        {"id", JsonValue::bytes(bytes(16))},
        {"from", json_text(account_id())},
        {"ts", json_uint(1765000000 + pick(1000000))},
        {"seq", json_uint(pick(100000))},
        {"t", json_text("text")},
        {"body", json_text(body)},
        {"reply", pick(5) ? JsonValue::null() : JsonValue::bytes(bytes(16))},
        {"state", json_text(pick(10) ? "delivered" : "sent")},
        {"edited", JsonValue::boolean(pick(20) == 0)},
    });
    if (pick(4) == 0) {
      JsonValue who = JsonValue::array();
      for (size_t i = 1 + pick(3); i > 0; --i) who.push_element(json_text(account_id()));
      msg.push_member("reactions", json_object({{"\xF0\x9F\x91\x8D", std::move(who)},
                                                {"\xE2\x9D\xA4\xEF\xB8\x8F", JsonValue::array()}}));
    }
    if (pick(8) == 0) {
      msg.push_member("files",
                      JsonValue::array({json_object({
                          {"name", json_text("photo " + std::to_string(pick(999)) + ".jpg")},
                          {"size", json_uint(pick(5000000))},
                          {"mime", json_text("image/jpeg")},
                          {"key", JsonValue::bytes(bytes(32))},
                          {"sha", JsonValue::bytes(bytes(32))},
                          {"thumb", JsonValue::bytes(bytes(300 + pick(900)))},
                      })}));
    }
    return msg;
  }

  std::string sentence(size_t words) {
    static const char* const kWords[] = {"hello",
                                         "the",
                                         "meeting",
                                         "is",
                                         "at",
                                         "noon",
                                         "caf\xC3\xA9",
                                         "na\xC3\xAFve",
                                         "\xF0\x9F\x98\x80",
                                         "tomorrow",
                                         "\"quoted\"",
                                         "path/to\\file",
                                         "line\nbreak",
                                         "ok",
                                         "\xE4\xBD\xA0\xE5\xA5\xBD",
                                         "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
                                         "see",
                                         "you",
                                         "then",
                                         "tab\there"};
    std::string s;
    for (size_t i = 0; i < words; ++i) {
      if (i) s += ' ';
      s += kWords[pick(std::size(kWords))];
    }
    return s;
  }

  std::string account_id() {
    static const char kB32[] = "abcdefghijklmnopqrstuvwxyz234567";
    std::string id = "gv:";
    for (int i = 0; i < 24; ++i) id += kB32[pick(32)];
    return id;
  }

  lv::Bytes bytes(size_t n) {
    lv::Bytes b(n);
    for (auto& x : b) x = uint8_t(rng_());
    return b;
  }

  size_t pick(size_t n) { return rng_() % n; }
  std::mt19937_64 rng_;
};

// NOLINTNEXTLINE(bugprone-exception-escape): json's destructor allocates the stack it frees with
struct Doc {
  JsonValue built;    // as program code builds it: keys in insertion order
  std::string text;   // its canonical text (what a profile file holds)
  JsonValue parsed;   // parsed back from the text: keys already sorted
  nlohmann::json nl;  // the same document in nlohmann
  simdjson::padded_string padded;
};

const Doc& doc(size_t mib) {
  static std::map<size_t, Doc> cache;
  auto it = cache.find(mib);
  if (it != cache.end()) return it->second;
  Doc d;
  d.built = DocGen(mib).profile(mib << 20);
  d.text = *lorvane::write_json_text(d.built);
  d.parsed = *lorvane::parse_json_bytes(d.text);
  d.nl = nlohmann::json::parse(d.text);
  d.padded = simdjson::padded_string(d.text);
  return cache.emplace(mib, std::move(d)).first->second;
}

void set_bytes(benchmark::State& state, const Doc& d) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.text.size()));
  state.counters["MiB"] = double(d.text.size()) / (1 << 20);
}

void BM_Parse_Lorvane(benchmark::State& state) {
  const Doc& d = doc(size_t(state.range(0)));
  for (auto _ : state) {
    auto v = lorvane::parse_json_bytes(d.text);
    if (!v.ok()) state.SkipWithError(v.error().text().c_str());
    benchmark::DoNotOptimize(v);
  }
  set_bytes(state, d);
}

void BM_Parse_Nlohmann(benchmark::State& state) {
  const Doc& d = doc(size_t(state.range(0)));
  for (auto _ : state) {
    auto v = nlohmann::json::parse(d.text);
    benchmark::DoNotOptimize(v);
  }
  set_bytes(state, d);
}

// simdjson's DOM parse (its tape, not a mutable tree); the parser is reused.
void BM_Parse_Simdjson(benchmark::State& state) {
  const Doc& d = doc(size_t(state.range(0)));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element e;
    auto err = parser.parse(d.padded).get(e);
    if (err) state.SkipWithError(simdjson::error_message(err));
    benchmark::DoNotOptimize(e);
  }
  set_bytes(state, d);
}

// Canonical writing of the value as built by program code (every object sorted).
void BM_Write_Lorvane_Built(benchmark::State& state) {
  const Doc& d = doc(size_t(state.range(0)));
  for (auto _ : state) {
    std::string out;
    if (!lorvane::write_json(d.built, out).ok()) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state, d);
}

// Canonical writing of a value parsed from canonical text (already in order).
void BM_Write_Lorvane_Parsed(benchmark::State& state) {
  const Doc& d = doc(size_t(state.range(0)));
  for (auto _ : state) {
    std::string out;
    if (!lorvane::write_json(d.parsed, out).ok()) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state, d);
}

void BM_Write_Nlohmann(benchmark::State& state) {
  const Doc& d = doc(size_t(state.range(0)));
  for (auto _ : state) {
    std::string out = d.nl.dump();
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state, d);
}

void BM_Write_Simdjson(benchmark::State& state) {
  const Doc& d = doc(size_t(state.range(0)));
  simdjson::dom::parser parser;
  simdjson::dom::element e = parser.parse(d.padded).value();
  for (auto _ : state) {
    std::string out = simdjson::to_string(e);
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state, d);
}

#define SIZES Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Parse_Lorvane)->SIZES;
BENCHMARK(BM_Parse_Nlohmann)->SIZES;
BENCHMARK(BM_Parse_Simdjson)->SIZES;
BENCHMARK(BM_Write_Lorvane_Built)->SIZES;
BENCHMARK(BM_Write_Lorvane_Parsed)->SIZES;
BENCHMARK(BM_Write_Nlohmann)->SIZES;
BENCHMARK(BM_Write_Simdjson)->SIZES;

}  // namespace

// Freed memory stays in the process (no mmap, no trimming), so every library
// reuses warm pages instead of paying the kernel's page faults for each fresh
// 50 MiB output or tree; those faults cost all three the same and only add noise.
// BENCH_JSON_SYSTEM_MALLOC=1 keeps glibc's defaults to see that cost as well.
int main(int argc, char** argv) {
  if (!std::getenv("BENCH_JSON_SYSTEM_MALLOC")) {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
