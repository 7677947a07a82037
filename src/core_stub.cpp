// The core as linked until its command API exists: profiles open without an
// account and every core command is refused. The diagnostics log works.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>

#include "client/store.h"
#include "core_api.h"

namespace lorvane::shell {

namespace {

class StubClient final : public CoreClient {
 public:
  bool has_account() const override { return false; }
  std::string handle() const override { return {}; }
  std::string account_id() const override { return {}; }
  bool stream_open() const override { return false; }
};

// A run of equal consecutive lines kept as one: `last` is the time of the newest repeat, `count`
// how often the line came.
struct DiagEntry {
  std::time_t last;
  std::string text;
  unsigned count;
};

class StubCore final : public Core {
 public:
  // Only the newest entry is compared, so A, A, B, A is kept as A twice, then B, then A. Standard
  // error gets every repeat, written before the lock is taken.
  void record_diag_line(const std::string& text) override {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::lock_guard<std::mutex> l(m_);
    std::time_t now = std::time(nullptr);
    if (!log_.empty() && log_.back().text == text) {
      log_.back().last = now;
      ++log_.back().count;
      return;
    }
    log_.push_back({now, text, 1});
    // A call adds at most one entry, so dropping one from the front is enough to hold the log at
    // 400.
    if (log_.size() > 400) log_.pop_front();
  }

  std::string render_diagnostics() override {
    std::lock_guard<std::mutex> l(m_);
    std::string out;
    for (const auto& e : log_) {
      std::tm tm{};
      localtime_r(&e.last, &tm);
      char when[16];
      std::strftime(when, sizeof when, "%H:%M:%S", &tm);
      if (!out.empty()) out += '\n';
      out += std::string(when) + "  " + e.text;
      if (e.count > 1) out += " (\u00d7" + std::to_string(e.count) + ", last at this time)";
    }
    return out;
  }

  // Must not hold `m_` here: both commands go through methods that lock it, and one thread can't
  // take a std::mutex twice.
  std::optional<lv::Result<Json>> diag_command(const std::string& cmd, const Json& args) override {
    if (cmd == "diagnostics") return lv::Result<Json>(Json(render_diagnostics()));
    if (cmd != "diag_note") return std::nullopt;
    std::string text;
    if (args.is_object() && args.contains("text") && args["text"].is_string())
      text = args["text"].get<std::string>();
    // First 300 scalar values.
    size_t i = 0, n = 0;
    // The lead byte gives the step, so the cut never falls inside a well-formed character: 0xC3
    // moves 2 bytes, 0xE2 moves 3. A stray continuation byte counts as one.
    while (i < text.size() && n < 300) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      i += c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
      ++n;
    }
    // A sequence cut short at the end carries `i` past the text: a lone 0xE2 gives 3 for a size of
    // 1. Without the min, resize would append zero bytes.
    text.resize(std::min(i, text.size()));
    if (!text.empty()) record_diag_line(text);
    return lv::Result<Json>(Json(nullptr));
  }

  void set_profile_key(const std::filesystem::path&, const std::optional<lv::Secret>&) override {}

  std::unique_ptr<CoreClient> new_client(const std::filesystem::path&) override {
    return std::make_unique<StubClient>();
  }

  lv::Result<std::unique_ptr<CoreClient>> load_profile_state(const std::filesystem::path&) override {
    return lv::err("this build has no core to load profiles with");
  }

  // The qualified name reaches the namespace's function; the bare one would find this member and
  // recurse without end.
  std::vector<std::string> profile_file_names() override { return lorvane::profile_file_names(); }

  lv::Result<Json> dispatch_command(CoreClient&, const std::string& cmd, const Json&) override {
    return lv::err("unknown command " + cmd);
  }

  std::optional<lv::Result<Json>> dispatch_audio_command(const std::string&, const Json&) override {
    return std::nullopt;
  }

  lv::Result<Json> fetch_link_preview(const Json&) override {
    return lv::err("unknown command link_preview");
  }

 private:
  std::mutex m_;
  std::deque<DiagEntry> log_;
};

}  // namespace

std::unique_ptr<Core> make_stub_core() { return std::make_unique<StubCore>(); }

}  // namespace lorvane::shell
