// Strict parser: accepted forms, and the exact error text for each refusal.
#include <gtest/gtest.h>

#include "json.h"

namespace lorvane {
namespace {

// With an empty `inner` the innermost array is the last level, so nest(64, "") has depth 64, as
// nest(63, "1") does. Those are the deepest accepted forms; one more array on either is refused.
std::string nest(size_t depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// The texts are compared whole, byte offsets included. Offsets count from zero: four white space
// characters alone give byte 4, the end of the input. Bad literals and numbers are reported at
// their first byte, so "[nul]" names byte 1 and "[ -12.5]" byte 2, not the place where they went
// wrong.
TEST(JsonParser, RefusesWithExactTexts) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Integers fail in two ways. 9223372036854775807 still fits int64_t and is refused for lying
  // outside ±(2^53 − 1), while 9223372036854775808 doesn't fit and is "out of range". A leading
  // zero has no error of its own: in "01" the 0 is a complete number and the 1 is trailing data,
  // and inside an array the same 1 stands where a comma or bracket is due.
  const Case cases[] = {
      {"", "json: unexpected input at byte 0"},
      {" \t\r\n", "json: unexpected input at byte 4"},
      {"\xEF\xBB\xBF{}", "json: unexpected input at byte 0"},
      {"\xC3", "json: invalid UTF-8"},
      {"\"\xED\xA0\x80\"", "json: invalid UTF-8"},      // encoded surrogate
      {"\"\xC0\xAF\"", "json: invalid UTF-8"},          // overlong
      {"\"\xF4\x90\x80\x80\"", "json: invalid UTF-8"},  // beyond U+10FFFF
      {"{} x", "json: trailing data at byte 3"},
      {"truex", "json: trailing data at byte 4"},
      {"01", "json: trailing data at byte 1"},
      {"[01]", "json: expected , or ] at byte 2"},
      {"tru", "json: bad literal at byte 0"},
      {"[nul]", "json: bad literal at byte 1"},
      {"+1", "json: unexpected input at byte 0"},
      {"-", "json: bad number at byte 0"},
      {"[-x]", "json: bad number at byte 1"},
      {"1.0", "json: numbers must be integers (byte 0)"},
      {"1e3", "json: numbers must be integers (byte 0)"},
      {"1E3", "json: numbers must be integers (byte 0)"},
      {"[ -12.5]", "json: numbers must be integers (byte 2)"},
      {"9007199254740992", "json: integer outside ±(2^53 − 1)"},
      {"-9007199254740992", "json: integer outside ±(2^53 − 1)"},
      {"9223372036854775807", "json: integer outside ±(2^53 − 1)"},
      {"-9223372036854775808", "json: integer outside ±(2^53 − 1)"},
      {"9223372036854775808", "json: number out of range"},
      {"-9223372036854775809", "json: number out of range"},
      {"18446744073709551616", "json: number out of range"},
      {"123456789012345678901234567890", "json: number out of range"},
      {"[1,]", "json: unexpected input at byte 3"},
      {"[1 2]", "json: expected , or ] at byte 3"},
      {"[1", "json: expected , or ] at byte 2"},
      {"{\"a\":1,}", "json: expected '\"' at byte 7"},
      {"{1:2}", "json: expected '\"' at byte 1"},
      {"{\"a\" ,1}", "json: expected ':' at byte 5"},
      {"{\"a\"", "json: expected ':' at byte 4"},
      {"{\"a\":1 \"b\":2}", "json: expected , or } at byte 7"},
      {"{\"a\":1", "json: expected , or } at byte 6"},
      {"{\"a\":1,\"\\u0061\":2}", "json: duplicate member name \"a\""},
      {"\"a\tb\"", "json: raw control character in a string"},
      {"\"abc", "json: unterminated string"},
      {"\"abc\\", "json: unterminated string"},
      {"\"\\x\"", "json: bad escape"},
      {"\"\\u12", "json: short \\u escape"},
      {"\"\\u00g1\"", "json: bad \\u escape"},
      {"\"\\u+041\"", "json: bad \\u escape"},
      {"\"\\ud83dx\"", "json: lone surrogate"},
      {"\"\\ud83d\\u0041\"", "json: lone surrogate"},
      {"\"\\ude00\"", "json: lone surrogate"},
      {"\"\\ud83d\"", "json: lone surrogate"},
      {nest(64, "1"), "json: nested too deeply"},
      {nest(65, ""), "json: nested too deeply"},
      {"{\"a\":" + nest(64, "") + "}", "json: nested too deeply"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_bytes(c.input);
    // Stops here on an accepted input, since there would be no error to read below.
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().text(), c.error) << c.input;
  }
}

TEST(JsonParser, AcceptsAndDecodes) {
  struct Case {
    std::string input;
    JsonValue want;
  };
  const Case cases[] = {
      {" 9007199254740991 ", JsonValue::integer(9007199254740991)},
      {"-9007199254740991", JsonValue::integer(-9007199254740991)},
      {"-0", JsonValue::integer(0)},
      {"[true,false,null]",
       JsonValue::array({JsonValue::boolean(true), JsonValue::boolean(false), JsonValue::null()})},
      {"\"\\ud83d\\ude00\"", json_text("\xF0\x9F\x98\x80")},
      {"\"\\u0009\\u0000\\/\\\"\\\\\\b\\f\\n\\r\\t\"",
       json_text(std::string("\t\0/\"\\\b\f\n\r\t", 10))},
      {"\"\x7f\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 plain run longer than eight\"",
       json_text("\x7f\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 plain run longer than eight")},
      {"\"AAEC\"", json_text("AAEC")},  // never Bytes
      {"{ \"b\" : 1 , \"a\" : [ ] }",
       json_object({{"b", JsonValue::integer(1)}, {"a", JsonValue::array()}})},
      {nest(63, "1"), JsonValue()},
      {nest(64, ""), JsonValue()},
  };
  for (const auto& c : cases) {
    auto r = parse_json_bytes(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().text();
    // A null `want` means only acceptance is tested, as for the two deepest nestings. A case that
    // really expects null would not have its value compared.
    if (!c.want.is_null()) {
      EXPECT_EQ(*r, c.want) << c.input;
    }
  }
}

TEST(JsonParser, LargeObjectsKeepOrderAndFindDuplicates) {
  // The closing brace is left off so that the same text can be finished in two ways, once as it is
  // and once with a repeated name.
  std::string text = "{";
  for (int i = 0; i < 500; ++i)
    text += (i ? ",\"k" : "\"k") + std::to_string(499 - i) + "\":" + std::to_string(i);
  auto r = parse_json_bytes(text + "}");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->as_map().size(), 500u);
  // Names run down from k499 to k0, so a parser that sorted its members would put k0 first.
  EXPECT_EQ(r->as_map()[0].key, "k499");
  EXPECT_EQ(r->as_map()[499].key, "k0");
  // k250 sits in the middle of the object, far from its repeat at the end, so comparing neighbours
  // would miss it.
  auto dup = parse_json_bytes(text + ",\"k250\":1}");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().text(), "json: duplicate member name \"k250\"");
}

TEST(JsonParser, RoundTripsCanonicalText) {
  const std::string canonical =
      R"({"":[],"a":{"\u001f":"\\\"","é":-1},"b":[null,true,9007199254740991,"😀"]})";
  auto r = parse_json_bytes(canonical);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*write_json_text(*r), canonical);
}

TEST(JsonParser, CursorSteps) {
  std::string in = "\"ab\\u0041\" 0041 nul";
  JsonCursor c{lv::view(in), 0, 0};
  // The string starts at byte 0 and its closing quote is byte 9, so the cursor ends at 10, just
  // past it.
  EXPECT_EQ(*parse_json_string(c), "abA");
  EXPECT_EQ(c.pos, 10u);
  c.pos = 11;
  EXPECT_EQ(*parse_json_unicode_escape(c), 0x41u);
  EXPECT_EQ(c.pos, 15u);
  c.pos = 16;
  // Only three bytes are left for a four-letter literal, so the comparison must not run past the
  // end of the input.
  EXPECT_EQ(expect_json_literal(c, "null", JsonValue()).error().text(),
            "json: bad literal at byte 16");
  JsonCursor v{lv::view(in), 10, 0};
  // Byte 10 is a space. parse_json_value doesn't skip leading white space, so its caller has to.
  EXPECT_EQ(parse_json_value(v).error().text(), "json: unexpected input at byte 10");
  v.pos = 11;
  // From "0041" only the first 0 is taken and the cursor moves by one; what follows is for the
  // caller to judge.
  EXPECT_EQ(*parse_json_value(v), JsonValue::integer(0));
  EXPECT_EQ(v.pos, 12u);
}

}  // namespace
}  // namespace lorvane
