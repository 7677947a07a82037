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
bool digit(char c) { return c >= '0' && c <= '9'; }
bool alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool hex_char(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool host_char(char c) { return word_char(c) || c == '.'; }
bool path_char(char c) { return word_char(c) || c == '.' || c == '~' || c == '/' || c == '\\'; }
// Where a URL or path ends: white space, quotes and angle brackets, and any
// control or non-ASCII byte.
bool token_end(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u <= ' ' || u >= 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}
bool trailing_punct(char c) {
  return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == ')';
}

// The end of a URL or path starting at i: up to the next token end, without
// the sentence punctuation that usually follows one.
size_t span_end(std::string_view t, size_t i) {
  size_t j = i;
  while (j < t.size() && !token_end(t[j])) ++j;
  while (j > i + 1 && trailing_punct(t[j - 1])) --j;
  return j;
}

size_t digits_at(std::string_view t, size_t i) {
  size_t j = i;
  while (j < t.size() && digit(t[j])) ++j;
  return j - i;
}

// Four dotted groups of one to three digits, not followed by another digit.
size_t ipv4_at(std::string_view t, size_t i) {
  size_t j = i;
  for (int g = 0; g < 4; ++g) {
    if (g > 0) {
      if (j >= t.size() || t[j] != '.') return 0;
      ++j;
    }
    size_t k = digits_at(t, j);
    if (k < 1 || k > 3) return 0;
    j += k;
  }
  return j - i;
}

// Hex groups and colons, either compressed ("::") or all eight groups, with
// an optional dotted IPv4 tail and "%zone". Needs a digit somewhere, so C++
// scopes and words like "face::" stay.
size_t ipv6_at(std::string_view t, size_t i) {
  size_t j = i;
  while (j < t.size() && (hex_char(t[j]) || t[j] == ':' || t[j] == '.')) ++j;
  while (j > i && t[j - 1] == '.') --j;
  // A colon that ends a sentence's clause ("at ::1: refused") isn't part of it.
  if (j - i >= 2 && t[j - 1] == ':' && t[j - 2] != ':') --j;
  std::string_view run = t.substr(i, j - i);
  if (j < t.size() && word_char(t[j])) return 0;
  size_t colons = 0;
  bool any_digit = false;
  for (char c : run) {
    colons += c == ':';
    any_digit |= digit(c);
  }
  bool compressed = run.find("::") != std::string_view::npos;
  if (colons < 2 || !any_digit || run.find(":::") != std::string_view::npos) return 0;
  if (!compressed && colons != 7) return 0;
  if (compressed && run.find("::", run.find("::") + 1) != std::string_view::npos) return 0;
  size_t last_colon = run.rfind(':');
  std::string_view tail = run.substr(last_colon + 1);
  if (tail.find('.') != std::string_view::npos) {
    if (ipv4_at(tail, 0) != tail.size()) return 0;
  } else if (tail.size() > 4) {
    return 0;
  }
  size_t group = 0;
  for (size_t k = 0; k < last_colon; ++k) {
    if (run[k] == ':') {
      group = 0;
    } else if (run[k] == '.' || ++group > 4) {
      return 0;
    }
  }
  if (j < t.size() && t[j] == '%') {
    ++j;
    while (j < t.size() && host_char(t[j])) ++j;
  }
  return j - i;
}

// Dotted labels whose last label is two or more letters: "hs.example.org",
// "_lorvane.example.com". Trailing dots (a sentence's full stop) are left.
size_t host_at(std::string_view t, size_t i) {
  size_t j = i;
  while (j < t.size() && host_char(t[j])) ++j;
  while (j > i && t[j - 1] == '.') --j;
  std::string_view run = t.substr(i, j - i);
  if (run == "localhost") return j - i;
  size_t dot = run.rfind('.');
  if (dot == std::string_view::npos || run.find("..") != std::string_view::npos || run[0] == '.')
    return 0;
  std::string_view last = run.substr(dot + 1);
  if (last.size() < 2) return 0;
  for (char c : last)
    if (!alpha(c)) return 0;
  return j - i;
}

// "scheme://" at i: the URL's whole length, else 0.
size_t url_at(std::string_view t, size_t i) {
  if (!alpha(t[i])) return 0;
  size_t j = i + 1;
  while (j < t.size() && (alpha(t[j]) || digit(t[j]) || t[j] == '+' || t[j] == '-' || t[j] == '.'))
    ++j;
  if (t.substr(j, 3) != "://") return 0;
  return span_end(t, i) - i;
}

// A relative path: a run of path characters with a separator that has either
// two separators or a dotted segment, so "dir/file.json" goes and "and/or"
// stays. A drive letter ("C:\", "C:/") starts an absolute one.
size_t relative_path_at(std::string_view t, size_t i) {
  if (alpha(t[i]) && i + 2 < t.size() && t[i + 1] == ':' && (t[i + 2] == '\\' || t[i + 2] == '/'))
    return span_end(t, i) - i;
  size_t j = i;
  size_t seps = 0;
  bool dotted = false;
  while (j < t.size() && path_char(t[j])) {
    seps += t[j] == '/' || t[j] == '\\';
    dotted |= t[j] == '.';
    ++j;
  }
  while (j > i && trailing_punct(t[j - 1])) --j;
  if (seps == 0 || (seps < 2 && !dotted)) return 0;
  return span_end(t, i) - i;
}

// ":8448" after an address or host name: the length, else 0.
size_t port_at(std::string_view t, size_t i) {
  if (i >= t.size() || t[i] != ':') return 0;
  size_t k = digits_at(t, i + 1);
  if (k < 1 || k > 5) return 0;
  if (i + 1 + k < t.size() && word_char(t[i + 1 + k])) return 0;
  return 1 + k;
}

void two_digits(std::string& out, uint64_t v) {
  out += char('0' + v / 10);
  out += char('0' + v % 10);
}

constexpr size_t kNoteChars = 300;

}  // namespace

std::string scrub_diag_text(std::string_view t) {
  // Every rule matches ASCII only, so walking bytes is walking characters;
  // other bytes are copied. Address rules look at what was written so far, so
  // an address right after a replacement is still caught.
  std::string out;
  out.reserve(t.size());
  size_t n = t.size();
  size_t i = 0;
  auto out_prev_is = [&out](auto pred) { return !out.empty() && pred(out.back()); };
  auto mask = [&](size_t len, const char* token) {
    out += token;
    i += len;
  };
  auto mask_port = [&] {
    if (size_t p = port_at(t, i)) mask(p, ":<port>");
  };
  while (i < n) {
    char c = t[i];
    if (c == '@' && i + 1 < n && handle_char(t[i + 1])) {
      size_t j = i + 1;
      while (j < n && handle_char(t[j])) ++j;
      mask(j - i, "@<handle>");
      continue;
    }
    if (c == 'g' && t.substr(i, 3) == "gv:" && !out_prev_is(word_char) && i + 3 < n &&
        id_char(t[i + 3])) {
      size_t j = i + 3;
      while (j < n && id_char(t[j])) ++j;
      mask(j - i, "gv:<id>");
      continue;
    }
    bool word_start = word_char(c) && (i == 0 || !word_char(t[i - 1]));
    if (word_start) {
      if (size_t len = url_at(t, i)) {
        mask(len, "<url>");
        continue;
      }
      if (size_t len = relative_path_at(t, i)) {
        mask(len, "<path>");
        continue;
      }
      if (size_t len = host_at(t, i)) {
        mask(len, "<host>");
        mask_port();
        continue;
      }
      if ((c == 'p' || c == 'P') && i + 5 < n &&
          (t.substr(i, 4) == "port" || t.substr(i, 4) == "Port") &&
          (t[i + 4] == ' ' || t[i + 4] == '=')) {
        size_t k = digits_at(t, i + 5);
        if (k >= 1 && k <= 5 && !(i + 5 + k < n && word_char(t[i + 5 + k]))) {
          out.append(t.substr(i, 5));
          i += 5;
          mask(k, "<port>");
          continue;
        }
      }
      size_t j = i;
      while (j < n && word_char(t[j])) ++j;
      if (j - i >= 20) {
        mask(j - i, "\xE2\x80\xA6");  // U+2026
        continue;
      }
    }
    if (digit(c) && !out_prev_is(digit) && !out_prev_is([](char p) { return p == '.'; })) {
      if (size_t len = ipv4_at(t, i)) {
        mask(len, "<ip>");
        mask_port();
        continue;
      }
    }
    if ((hex_char(c) || c == ':') &&
        !out_prev_is([](char p) { return word_char(p) || p == ':' || p == '.'; })) {
      if (size_t len = ipv6_at(t, i)) {
        bool bracketed = i > 0 && t[i - 1] == '[';
        mask(len, "<ip>");
        if (bracketed && i < n && t[i] == ']') {
          out += ']';
          ++i;
          mask_port();
        }
        continue;
      }
    }
    if ((c == '/' || c == '\\' || (c == '~' && i + 1 < n && t[i + 1] == '/')) &&
        !out_prev_is(word_char) && i + 1 < n && path_char(t[i + 1]) && t[i + 1] != c) {
      mask(span_end(t, i) - i, "<path>");
      continue;
    }
    out += c;
    ++i;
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
