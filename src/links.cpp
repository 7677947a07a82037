/*
 * Writes a notification's chat and account as a link and finds such a link again among program
 * arguments. The writer percent-encodes both values, so a "&" or "=" inside one can't pass for a
 * separator; the reader therefore splits first and decodes afterwards. A link with a broken escape
 * or invalid UTF-8 is refused whole.
 */
#include "links.h"

#include <cstdint>

namespace lorvane::shell {

namespace {

constexpr std::string_view kPrefix = "lorvane://notification";

void percent_encode(std::string_view text, std::string& out) {
  static const char* hex = "0123456789ABCDEF";
  // Works on bytes, so "é" becomes %C3%A9. The unsigned type keeps `c >> 4` within 0 to 15; a
  // negative char would index outside `hex`.
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    // A digit beyond the end counts as a bad one, so "%4" fails just as "%zz" does.
    int hi = i + 1 < v.size() ? hex_value(v[i + 1]) : -1;
    int lo = i + 2 < v.size() ? hex_value(v[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      // `n` is the number of continuation bytes to follow; `cp` starts with the lead byte's
      // payload bits.
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      unsigned char cc = s[i + k];
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    // `least[n]` is the smallest code point that needs n continuation bytes. C0 80 decodes to 0,
    // below 0x80, and is refused as overlong; ED A0 80 gives 0xD800, a surrogate.
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::string write_notification_link(const std::optional<std::string>& chat,
                                    const std::optional<std::string>& account) {
  std::string out(kPrefix);
  out += '?';
  if (chat) {
    out += "chat=";
    percent_encode(*chat, out);
  }
  if (account) {
    if (chat) out += '&';
    out += "account=";
    percent_encode(*account, out);
  }
  return out;
}

std::optional<NotifyTarget> read_notification_link(std::string_view arg) {
  if (!arg.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = arg.substr(kPrefix.size());
  std::string_view query;
  if (rest.empty() || rest == "/") {
    query = {};
  } else if (rest[0] == '?') {
    query = rest.substr(1);
  } else if (rest.starts_with("/?")) {
    query = rest.substr(2);
  } else {
    return std::nullopt;
  }
  NotifyTarget t;
  while (true) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    auto value = percent_decode(raw);
    if (!value || !valid_utf8(*value)) return std::nullopt;
    if (key == "chat")
      t.chat = std::move(*value);
    else if (key == "account")
      t.account = std::move(*value);
    // Has to come before the next line: npos + 1 wraps to 0, which would read the same piece
    // forever.
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return t;
}

// A malformed link doesn't end the search; a later argument can still match.
std::optional<NotifyTarget> find_notification_link(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (auto t = read_notification_link(a)) return t;
  return std::nullopt;
}

}  // namespace lorvane::shell
