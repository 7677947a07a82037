// Any bytes as a recorded log line: scrubbing never crashes, and what it
// renders holds no account id and no IPv4 address, wherever they stood.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "diag.h"

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool word(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || digit(c) || c == '-' || c == '_';
}
bool id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

// "gv:" not glued to a word before it, followed by an id character.
bool has_account_id(std::string_view s) {
  for (size_t i = s.find("gv:"); i != std::string_view::npos; i = s.find("gv:", i + 1))
    if ((i == 0 || !word(s[i - 1])) && i + 3 < s.size() && id_char(s[i + 3])) return true;
  return false;
}

// Four dotted groups of one to three digits, standing on their own as numbers.
bool has_ipv4(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (!digit(s[i]) || (i > 0 && (digit(s[i - 1]) || s[i - 1] == '.'))) continue;
    size_t j = i;
    bool ok = true;
    for (int g = 0; g < 4 && ok; ++g) {
      if (g > 0) ok = j < s.size() && s[j++] == '.';
      size_t k = 0;
      while (ok && j < s.size() && digit(s[j])) ++j, ++k;
      ok = ok && k >= 1 && k <= 3;
    }
    if (ok) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out = lorvane::scrub_diag_text(text);
  if (has_account_id(out) || has_ipv4(out)) std::abort();
  return 0;
}
