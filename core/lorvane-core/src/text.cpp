/*
 * Cleans, splits and converts UTF-8 text with the help of ICU. The scanning functions walk the
 * bytes through next_char, which reports malformed input as a negative value, and each then
 * decides whether that is dropped or counts as solid text. Casing, NFKD and replace_invalid_utf8
 * instead go through a UTF-16 UnicodeString and back, and that conversion is what puts U+FFFD in
 * place of malformed input.
 */
#include "text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace lorvane {

namespace {

// Next scalar value of `text` at `i` (advanced); -1 for an invalid sequence,
// which then covers exactly one byte.
UChar32 next_char(std::string_view text, size_t& i) {
  // `i` must be below text.size(), as the macro reads a byte before it checks anything. Offsets
  // are 32-bit, so the text has to be shorter than 2 GiB.
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), pos, static_cast<int32_t>(text.size()), c);
  i = static_cast<size_t>(pos);
  return c;
}

// Line feed is exempt here although is_hidden_char counts it. The sign test comes first, so an
// error value is never cast to a character.
bool dropped(UChar32 c) { return c < 0 || (c != '\n' && is_hidden_char(static_cast<char32_t>(c))); }

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

bool is_hidden_char(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  // `run` is the offset where the open piece began, npos between pieces. For " a  bc" it opens at
  // 1, closes at 2 and opens again at 4.
  size_t run = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    UChar32 c = next_char(text, i);
    bool space = c >= 0 && is_white_space(static_cast<char32_t>(c));
    if (space && run != std::string_view::npos) {
      pieces.push_back(text.substr(run, start - run));
      run = std::string_view::npos;
    } else if (!space && run == std::string_view::npos) {
      run = start;
    }
  }
  // A piece that reaches the end of the text has no white space after it to close it.
  if (run != std::string_view::npos) pieces.push_back(text.substr(run));
  return pieces;
}

std::string strip_control_chars(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  // Byte ranges of the kept characters, so trimming can find the ends.
  size_t first_solid = std::string::npos, end_solid = 0;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    UChar32 c = next_char(text, i);
    if (dropped(c)) continue;
    // Offsets count in `kept`, not in `text`, since dropped characters shift them. For U+0001
    // followed by " a b " the solid range becomes 1 to 4, which gives "a b".
    size_t at = kept.size();
    kept.append(text.data() + start, i - start);
    if (!is_white_space(static_cast<char32_t>(c))) {
      if (first_solid == std::string::npos) first_solid = at;
      end_solid = kept.size();
    }
  }
  if (first_solid == std::string::npos) return {};
  return kept.substr(first_solid, end_solid - first_solid);
}

// The result points into `text` and is valid only as long as that storage. For text that is all
// white space both ends meet and the view is empty.
std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t i = begin;
    UChar32 c = next_char(text, i);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    begin = i;
  }
  // Walk forward to find where the last solid character ends.
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    UChar32 c = next_char(text, i);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) end = i;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::string truncate_chars(std::string_view text, size_t max_chars) {
  size_t i = 0;
  // A malformed sequence counts as one character and its bytes are kept as they are.
  for (size_t n = 0; n < max_chars && i < text.size(); ++n) next_char(text, i);
  return std::string(text.substr(0, i));
}

std::optional<std::string> parse_https_link(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (text.size() < kScheme.size() || text.substr(0, kScheme.size()) != kScheme)
    return std::nullopt;
  std::string_view rest = text.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  host = host.substr(0, host.find(':'));
  std::string lower = to_lower(host);
  if (lower.empty()) return std::nullopt;
  return lower;
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString s = from_utf8(text);
  // The root locale keeps the result independent of the system language; under Turkish rules "I"
  // would become a dotless i.
  s.toLower(icu::Locale::getRoot());
  return to_utf8(s);
}

std::string to_upper(std::string_view text) {
  icu::UnicodeString s = from_utf8(text);
  // Full mapping can lengthen the text: "ß" becomes "SS".
  s.toUpper(icu::Locale::getRoot());
  return to_utf8(s);
}

std::string replace_invalid_utf8(std::string_view text) { return to_utf8(from_utf8(text)); }

std::string nfkd(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) return std::string(text);  // ICU data missing: nothing to normalise with
  icu::UnicodeString out = n->normalize(from_utf8(text), status);
  if (U_FAILURE(status)) return std::string(text);
  return to_utf8(out);
}

}  // namespace lorvane
