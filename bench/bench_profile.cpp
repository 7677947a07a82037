// Opening and saving a large profile (200 chats, 100,000 stored messages,
// sealed) beside the floor of writing, fsync-ing and renaming the same bytes
// raw, file by file: a full save, the save after one new message and a save
// with nothing changed, each as the end of a command makes it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "client/store.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "platform.h"
#include "raw_write.h"

namespace fs = std::filesystem;
using namespace lorvane;

namespace {

const char* kFiles[] = {"mls.json",    "chats.json",    "log.json",
                        "chains.json", "profiles.json", "state.json"};

fs::path bench_dir() {
  const char* base = std::getenv("LORVANE_BENCH_DIR");
  // One folder per run, so two runs at once don't write over each other's profile.
  return fs::path(base ? base : fs::temp_directory_path().string()) /
         ("bench-profile-" + std::to_string(getpid()));
}

AccountState big_profile(const fs::path& dir) {
  SigningKey dev = SigningKey::from_seed(lv::Bytes(32, 1)).value();
  ApiSession s = new_api_session("http://127.0.0.1:9");
  s.set_client_base("http://127.0.0.1:9/api/");
  s.set_token("token");
  std::string me = "gv:" + std::string(24, 'a');
  AccountState a = new_account_state(dir, std::move(s), "hs", me, "me.hs", dev,
                                     new_mls_identity(me, dev, std::nullopt).value());
  for (int k = 0; k < 400; ++k)
    a.mls_identity.storage->put(lv::random_bytes(32), lv::random_bytes(k % 4 == 0 ? 2000 : 200));
  for (int c = 0; c < 200; ++c) {
    std::string peer =
        "gv:" + lv::base32_encode(lv::sha256(lv::to_bytes(std::to_string(c)))).substr(0, 24);
    Chat chat;
    chat.peer = peer;
    chat.group = lv::random_bytes(32);
    for (int i = 0; i < 500; ++i) {
      StoredMessage m;
      m.id = lv::base64url_encode(lv::random_bytes(16));
      m.out = i % 2 == 0;
      m.from = m.out ? me : peer;
      m.body = "message number " + std::to_string(i) + " in a chat, with a few words of text to it";
      m.ts = 1760000000 + uint64_t(i) * 60;
      if (i % 10 == 0) m.extras.change().read_by = {peer};
      chat.messages.push_back(std::move(m));
    }
    chat.seen = 500;
    insert_chat(a.chats, "d:" + peer, std::move(chat));
    a.peers[peer] = Contact{"peer" + std::to_string(c), std::nullopt, ContactState::contact};
  }
  return a;
}

struct Fixture {
  fs::path dir = bench_dir();
  AccountState account;
  std::vector<size_t> sizes;
  std::vector<bool> one_message_writes;  // the files a save after one new message writes
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Fixture() : account((fs::remove_all(bench_dir()), big_profile(bench_dir()))) {
    set_profile_key(dir, lv::Secret(32, 7));
    if (!save_finished_work(account).ok()) std::abort();
    for (const char* f : kFiles) sizes.push_back(fs::file_size(dir / f));
    std::vector<fs::file_time_type> before;
    for (const char* f : kFiles) before.push_back(fs::last_write_time(dir / f));
    add_message(account);
    if (!save_finished_work(account).ok()) std::abort();
    for (size_t i = 0; i < std::size(kFiles); ++i)
      one_message_writes.push_back(fs::last_write_time(dir / kFiles[i]) != before[i]);
  }

  // One new message in the first chat, as a send or a received message adds it.
  static void add_message(AccountState& a) {
    Chat* chat = a.chats.change(a.chats.begin()->first);
    StoredMessage m;
    m.id = lv::base64url_encode(lv::random_bytes(16));
    m.out = true;
    m.from = a.id;
    m.body = "one more message, with a few words of text to it";
    m.ts = 1770000000;
    push_message(*chat, std::move(m));
    chat->seen = chat->messages.size();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

size_t total_bytes() {
  size_t n = 0;
  for (size_t s : fixture().sizes) n += s;
  return n;
}

// Every chat serialised and every file sealed and written, as after opening
// the profile: beside BM_RawWriteFsyncRename/1.
void BM_SaveProfileFull(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    f.account.chats.change_all();
    f.account.runtime.written_files.clear();
    if (!save_finished_work(f.account).ok()) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total_bytes()));
}

// The save after one new message (what a send or a received message costs
// in saving): beside BM_RawWriteFsyncRename/0, the same files written raw.
void BM_SaveOneNewMessage(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    Fixture::add_message(f.account);
    state.ResumeTiming();
    if (!save_finished_work(f.account).ok()) state.SkipWithError("save failed");
  }
}

// A save with nothing changed: what every command that changes nothing
// pays (its CPU time is the figure; nothing is written).
void BM_SaveNothingChanged(benchmark::State& state) {
  Fixture& f = fixture();
  if (!save_finished_work(f.account).ok()) state.SkipWithError("save failed");
  for (auto _ : state) {
    if (!save_finished_work(f.account).ok()) state.SkipWithError("save failed");
  }
}

// The full save without a key: what serialising costs without sealing.
void BM_SaveProfilePlain(benchmark::State& state) {
  Fixture& f = fixture();
  static fs::path plain = f.dir.parent_path() / "bench-profile-plain";
  f.account.profile_dir = plain;
  for (auto _ : state) {
    f.account.chats.change_all();
    f.account.runtime.written_files.clear();
    if (!save_finished_work(f.account).ok()) state.SkipWithError("save failed");
  }
  f.account.profile_dir = f.dir;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total_bytes()));
}

void BM_OpenProfile(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto a = load_profile_state(f.dir);
    if (!a.ok()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total_bytes()));
}

// The floor: files of the profile's sizes written to a sibling, fsync-ed,
// renamed and the folder synced, as the profile writer does: with argument
// 0 those a save after one new message writes, with 1 all six.
void BM_RawWriteFsyncRename(benchmark::State& state) {
  Fixture& f = fixture();
  fs::path raw = f.dir.parent_path() / "bench-profile-raw";
  fs::create_directories(raw);
  std::vector<lv::Bytes> contents;
  for (size_t i = 0; i < f.sizes.size(); ++i)
    contents.push_back(state.range(0) || f.one_message_writes[i] ? lv::random_bytes(f.sizes[i])
                                                                 : lv::Bytes());
  size_t bytes = 0;
  for (const lv::Bytes& c : contents) bytes += c.size();
  for (auto _ : state) {
    for (size_t i = 0; i < contents.size(); ++i) {
      if (contents[i].empty()) continue;
      if (!write_raw_replacing(raw, kFiles[i], contents[i].data(), contents[i].size()))
        state.SkipWithError("raw write failed");
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// For scale: reading the same bytes back raw.
void BM_RawRead(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    size_t n = 0;
    for (const char* name : kFiles) {
      int fd = ::open((f.dir / name).c_str(), O_RDONLY);
      lv::Bytes buf(fs::file_size(f.dir / name));
      n += size_t(::read(fd, buf.data(), buf.size()));
      ::close(fd);
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total_bytes()));
}

}  // namespace

// Each save beside its floor, alternating.
BENCHMARK(BM_RawWriteFsyncRename)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_SaveOneNewMessage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_RawWriteFsyncRename)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_SaveProfileFull)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_SaveNothingChanged)->Unit(benchmark::kMicrosecond)->MinTime(1);
BENCHMARK(BM_SaveProfilePlain)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_OpenProfile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_MAIN();
