#include "diag.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "text.h"

namespace lorvane {

namespace {

uint64_t system_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

bool word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}
bool handle_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}
bool id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

void two_digits(std::string& out, uint64_t v) {
  out += char('0' + v / 10);
  out += char('0' + v % 10);
}

constexpr size_t kNoteChars = 300;

}  // namespace

std::string scrub_diag_text(std::string_view t) {
  // Word, handle and id characters are all ASCII, so walking bytes is walking
  // characters for every rule; other bytes are copied.
  std::string out;
  out.reserve(t.size());
  size_t n = t.size();
  size_t i = 0;
  while (i < n) {
    char c = t[i];
    if (c == '@' && i + 1 < n && handle_char(t[i + 1])) {
      size_t j = i + 1;
      while (j < n && handle_char(t[j])) ++j;
      out += "@<handle>";
      i = j;
      continue;
    }
    if (c == 'g' && t.substr(i, 3) == "gv:" && (i == 0 || !word_char(t[i - 1])) && i + 3 < n &&
        id_char(t[i + 3])) {
      size_t j = i + 3;
      while (j < n && id_char(t[j])) ++j;
      out += "gv:<id>";
      i = j;
      continue;
    }
    if (!word_char(c) || (i > 0 && word_char(t[i - 1]))) {
      out += c;
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && word_char(t[j])) ++j;
    if (j - i >= 20)
      out += "\xE2\x80\xA6";  // U+2026
    else
      out.append(t.substr(i, j - i));
    i = j;
  }
  return out;
}

DiagLog::DiagLog(std::function<uint64_t()> clock)
    : clock_(clock ? std::move(clock) : std::function<uint64_t()>(system_seconds)) {}

void DiagLog::record(std::string text) {
  uint64_t now = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ring_.empty() && ring_.back().text == text) {
    ring_.back().time = now;
    ++ring_.back().count;
    return;
  }
  if (ring_.size() >= kMaxEntries) ring_.pop_front();
  ring_.push_back(DiagEntry{std::move(text), now, 1});
}

std::string DiagLog::render() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  for (const DiagEntry& e : ring_) {
    uint64_t day = e.time % 86400;
    two_digits(out, day / 3600);
    out += ':';
    two_digits(out, day / 60 % 60);
    out += ':';
    two_digits(out, day % 60);
    out += "  ";
    out += scrub_diag_text(e.text);
    if (e.count >= 2) out += " (\xC3\x97" + std::to_string(e.count) + ", last at this time)";
    out += '\n';
  }
  return out;
}

std::deque<DiagEntry> DiagLog::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ring_;
}

DiagLog& diag_log() {
  static DiagLog log;
  return log;
}

void record_diag_line(std::string text) {
  // Printed before the lock is taken, so a slow stderr never blocks recorders.
  std::string line = text + '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  diag_log().record(std::move(text));
}

void record_diag_str(std::string_view text) { record_diag_line(std::string(text)); }

std::string render_diagnostics() { return diag_log().render(); }

std::optional<nlohmann::json> diag_command(std::string_view name, const nlohmann::json& args) {
  if (name == "diagnostics") return nlohmann::json(render_diagnostics());
  if (name == "diag_note") {
    std::string text;
    if (args.is_object()) {
      auto it = args.find("text");
      if (it != args.end() && it->is_string()) text = it->get<std::string>();
    }
    text = truncate_chars(text, kNoteChars);
    if (!text.empty()) record_diag_line(std::move(text));
    return nlohmann::json(nullptr);
  }
  return std::nullopt;
}

}  // namespace lorvane
