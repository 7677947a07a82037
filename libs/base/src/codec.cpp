/*
 * Converts bytes to base64, base64url, base32 and hex text and back. The encoders take any bytes;
 * the decoders return nullopt, not a partial result, for a character outside the alphabet or an
 * impossible length. Both base64 forms share one encoder and one decoder and differ in alphabet
 * and padding, and base32 decoding uses the same bit accumulator. Each reverse table is built by
 * the first decode that needs it and only read afterwards.
 */
#include "lv/codec.h"

#include <array>

namespace lv {
namespace {

constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB32[] = "abcdefghijklmnopqrstuvwxyz234567";

// Maps a character code to its value in the alphabet, or -1 for none. With fold_case a capital
// gets its small letter's value, so in base32 'b' and 'B' both give 1.
std::array<int8_t, 256> reverse_of(const char* alphabet, bool fold_case) {
  std::array<int8_t, 256> r{};
  r.fill(-1);
  for (int i = 0; alphabet[i]; ++i) {
    auto c = static_cast<unsigned char>(alphabet[i]);
    r[c] = static_cast<int8_t>(i);
    if (fold_case && c >= 'a' && c <= 'z') r[c - 'a' + 'A'] = static_cast<int8_t>(i);
  }
  return r;
}

// A template so that the text can go straight into a Secret as well as a std::string, with no
// plain copy in between.
template <class Out>
void b64_append(ByteView data, const char* alphabet, bool pad, Out& out) {
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    // One byte left fills two characters, the missing low bits being zero: 0x4D gives 19 and 16,
    // so "TQ", or "TQ==" when padded.
    uint32_t v = data[i] << 16;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) {
      out.push_back('=');
      out.push_back('=');
    }
  } else if (rest == 2) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
}

std::string b64_encode(ByteView data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  b64_append(data, alphabet, pad, out);
  return out;
}

// Decodes unpadded text of `bits_per_char` bits a character; rejects non-zero trailing
// bits so that every byte string has exactly one encoding.
std::optional<Bytes> decode_bits(std::string_view text, const std::array<int8_t, 256>& rev,
                                 int bits_per_char) {
  Bytes out;
  out.reserve(text.size() * bits_per_char / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    // NOLINTNEXTLINE(bugprone-signed-char-misuse): a small number, -1 for none; no character
    int v = rev[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    acc = (acc << bits_per_char) | static_cast<uint32_t>(v);
    bits += bits_per_char;
    if (bits >= 8) {
      // Emits the oldest eight bits and keeps the rest: after "TQ" acc is 19 * 64 + 16 = 1232 with
      // 12 bits, so 1232 >> 4 = 77 (0x4D) goes out and four zero bits stay.
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // "TR" would leave a 1 here and is refused.
  if (acc != 0) return std::nullopt;
  return out;
}

std::optional<Bytes> b64_decode(std::string_view text, const std::array<int8_t, 256>& rev) {
  // A length that leaves one character over cannot end on a whole byte.
  if (text.size() % 4 == 1) return std::nullopt;
  return decode_bits(text, rev, 6);
}

}  // namespace

std::string base64url_encode(ByteView data) { return b64_encode(data, kUrl, false); }

void base64url_append(ByteView data, Secret& out) { b64_append(data, kUrl, false, out); }

std::optional<Bytes> base64url_decode(std::string_view text) {
  static const auto rev = reverse_of(kUrl, false);
  return b64_decode(text, rev);
}

std::string base64_encode(ByteView data) { return b64_encode(data, kStd, true); }

std::optional<Bytes> base64_decode(std::string_view text) {
  static const auto rev = reverse_of(kStd, false);
  // Padding is mandatory in this form. At most two '=' are cut off; a third stays in the text and
  // fails as an unknown character.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return b64_decode(text.substr(0, text.size() - pad), rev);
}

std::string base32_encode(ByteView data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kB32[(acc >> bits) & 31];
    }
    acc &= (1u << bits) - 1;
  }
  // Leftover bits move to the top of a last character: 0xFF gives 31, then 7 << 2 = 28, so "74".
  if (bits > 0) out += kB32[(acc << (5 - bits)) & 31];
  return out;
}

std::optional<Bytes> base32_decode(std::string_view text) {
  static const auto rev = reverse_of(kB32, true);
  // Lengths modulo 8 of 1, 3 and 6 cannot end on a whole byte.
  size_t m = text.size() % 8;
  if (m == 1 || m == 3 || m == 6) return std::nullopt;
  return decode_bits(text, rev, 5);
}

std::string hex_encode(ByteView data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace lv
