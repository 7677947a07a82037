// Clean-up of text that comes from other people or the user, and the Unicode
// services (ICU) other modules need: White_Space, NFKD, casing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvane {

// What untrusted text may not show: C0 controls, U+007F..U+009F and the
// direction marks U+200E, U+200F, U+202A..U+202E, U+2066..U+2069.
bool is_hidden_char(char32_t c);
// Drops C0 controls except line feed, U+007F..U+009F and the direction marks
// U+200E, U+200F, U+202A..U+202E, U+2066..U+2069; then trims White_Space at
// both ends. Invalid UTF-8 sequences are dropped too.
std::string strip_control_chars(std::string_view text);
// The text without White_Space at either end (invalid UTF-8 counts as solid).
std::string_view trim_white_space(std::string_view text);
// Whether the text is nothing but White_Space (invalid UTF-8 counts as solid).
bool is_blank(std::string_view text);
// The first `max_chars` Unicode scalar values (never splits a character).
std::string truncate_chars(std::string_view text, size_t max_chars);
// The host, lower-cased, of an "https://" link that has one; else none.
std::optional<std::string> parse_https_link(std::string_view text);

// Unicode White_Space property.
bool is_white_space(char32_t c);
// The non-empty pieces of `text` between runs of White_Space (views into it).
// Invalid UTF-8 bytes are not white space.
std::vector<std::string_view> split_white_space(std::string_view text);
// Full Unicode case mapping (root locale) and NFKD normalisation of UTF-8
// text. Invalid UTF-8 becomes U+FFFD.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
std::string nfkd(std::string_view text);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

}  // namespace lorvane
