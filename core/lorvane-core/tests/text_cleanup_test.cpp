// Text clean-up and the Unicode services.
#include <gtest/gtest.h>

#include "text.h"

namespace lorvane {
namespace {

TEST(TextCleanup, StripControlChars) {
  struct Case {
    std::string in, out;
  };
  // Line feeds survive inside the text but are trimmed at either end, along with Unicode spaces
  // such as U+00A0 and U+3000. Direction marks, U+0085 and an invalid byte like 0xFF vanish
  // without a replacement character, while inner double spaces stay.
  const Case cases[] = {
      {"a\tb\nc\xE2\x80\xAE"
       "d\xC2\x85"
       "e",
       "ab\ncde"},
      {"  \t\x01\n \xC2\xA0\xE3\x80\x80", ""},
      {"\n\nhi\n\n", "hi"},
      {"\xE2\x80\x8Ex\xE2\x80\x8F\xE2\x81\xA6y\xE2\x81\xA9\x7f", "xy"},
      {"\xE2\x80\x83 kept inner  space \xE2\x80\xA8", "kept inner  space"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_control_chars(c.in), c.out) << c.in;
}

TEST(TextCleanup, TruncateChars) {
  std::string text;
  // Mixed widths tell characters from bytes: each group of three takes 7 bytes, so a cut at 64
  // bytes would land one byte into the tenth emoji.
  for (int i = 0; i < 70; ++i)
    text += (i % 3 == 0) ? "\xF0\x9F\x98\x80" : (i % 3 == 1) ? "\xC3\xA9" : "a";
  std::string cut = truncate_chars(text, 64);
  // 64 characters: 22 four-byte, 21 two-byte, 21 one-byte.
  EXPECT_EQ(cut.size(), 22u * 4 + 21 * 2 + 21);
  // Size alone would miss altered bytes; the result must be a prefix of the input.
  EXPECT_EQ(cut, text.substr(0, cut.size()));
  EXPECT_EQ(truncate_chars("abc", 10), "abc");
  EXPECT_EQ(truncate_chars("abc", 0), "");
}

TEST(TextCleanup, HttpsLinks) {
  struct Case {
    std::string in;
    std::optional<std::string> host;
  };
  // The scheme matches in lower case only. The host starts after the last @, drops the port and is
  // lowercased beyond ASCII too; an empty host gives nullopt.
  const Case cases[] = {
      {"http://example.com", std::nullopt},
      {"https://", std::nullopt},
      {"HTTPS://example.com", std::nullopt},
      {"Https://example.com", std::nullopt},
      {"https://user@", std::nullopt},
      {"https://:443/path", std::nullopt},
      {"https://u:p@Example.COM:8443/a?b#c", "example.com"},
      {"https://a@b@Host/x", "host"},
      {"https://\xC3\x89XAMPLE.org?q", "\xC3\xA9xample.org"},
      {"https://example.com#frag", "example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_https_link(c.in), c.host) << c.in;
}

TEST(TextCleanup, UnicodeServices) {
  EXPECT_TRUE(is_white_space(0x3000));
  EXPECT_TRUE(is_white_space(0x85));
  // Zero width space lacks the Unicode White_Space property despite its name.
  EXPECT_FALSE(is_white_space(0x200B));
  // The sigma follows a space, so it becomes the ordinary small form, not the word-final one.
  EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89 \xCE\xA3"), "\xC3\xA9t\xC3\xA9 \xCF\x83");
  EXPECT_EQ(to_upper("stra\xC3\x9F"
                     "e"),
            "STRASSE");
  EXPECT_EQ(nfkd("\xC3\xA9\xEF\xAC\x81"),
            "e\xCC\x81"
            "fi");  // é, the fi ligature
}

}  // namespace
}  // namespace lorvane
