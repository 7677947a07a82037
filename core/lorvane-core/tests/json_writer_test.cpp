// Canonical writer, builders and field readers.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "json.h"

namespace lorvane {
namespace {

// Uses EXPECT because ASSERT can't return from a function with a result. On failure it gives an
// empty string, so the caller's own comparison normally fails as well.
std::string canon(const JsonValue& v) {
  auto r = write_json_text(v);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : std::string();
}

// Each value is the position at which its key was added, so the output shows how the writer moved
// the pairs: keys "b", "a" come out as {"a":1,"b":0}.
JsonValue map_of(std::initializer_list<std::string> keys) {
  JsonValue m = JsonValue::map();
  int64_t i = 0;
  for (const auto& k : keys) m.push_member(k, JsonValue::integer(i++));
  return m;
}

TEST(JsonWriter, ScalarsAndEscapes) {
  struct Case {
    JsonValue value;
    std::string want;
  };
  const Case cases[] = {
      {JsonValue::null(), "null"},
      {JsonValue::boolean(true), "true"},
      {JsonValue::boolean(false), "false"},
      {JsonValue::integer(0), "0"},
      {JsonValue::integer(-5), "-5"},
      {JsonValue::integer(kJsonMaxInteger), "9007199254740991"},
      {JsonValue::integer(-kJsonMaxInteger), "-9007199254740991"},
      {json_text(""), "\"\""},
      {json_text("\t\x1f/\xC3\xA9"), "\"\\t\\u001f/\xC3\xA9\""},
      {json_text(std::string("\b\f\n\r\"\\\x7f\x01", 8)), "\"\\b\\f\\n\\r\\\"\\\\\x7f\\u0001\""},
      {json_text(std::string("a\0b", 3)), "\"a\\u0000b\""},
      {JsonValue::bytes({0xFB, 0xFF, 0xBF}), "\"-_-_\""},
      {JsonValue::bytes({}), "\"\""},
      {JsonValue::bytes({0}), "\"AA\""},
      {JsonValue::bytes({0, 0}), "\"AAA\""},
      {JsonValue::map(), "{}"},
      {JsonValue::array(), "[]"},
      {JsonValue::array({JsonValue::null(), json_uint(3), JsonValue::array()}), "[null,3,[]]"},
  };
  // The debug form goes into the message because text and bytes can have the same canonical
  // output.
  for (const auto& c : cases) EXPECT_EQ(canon(c.value), c.want) << json_debug(c.value);
}

TEST(JsonWriter, SortsKeysByUtf16CodeUnits) {
  EXPECT_EQ(canon(map_of({"b", "a", "aa", "B"})), R"({"B":3,"a":1,"aa":2,"b":0})");
  // U+1F600 (surrogates D83D DE00) sorts before U+FF01 although its UTF-8 is larger;
  // U+E000 likewise sorts after every astral character.
  JsonValue m = map_of({"\xEF\xBC\x81", "\xF0\x9F\x98\x80", "\xEE\x80\x80", "\xED\x9F\xBF", "z"});
  // U+D7FF lies just below the surrogates and U+E000 just above, so the emoji, whose first unit is
  // D83D, must land between them. Comparing UTF-8 bytes would put it last, since F0 is greater
  // than EE and EF.
  EXPECT_EQ(canon(m),
            "{\"z\":4,\"\xED\x9F\xBF\":3,\"\xF0\x9F\x98\x80\":1,\"\xEE\x80\x80\":2,"
            "\"\xEF\xBC\x81\":0}");
  // A prefix first; nested maps sorted too; more than 20 pairs use the other sort.
  JsonValue big = JsonValue::map();
  // Added in descending order so that the writer has to move the pairs.
  for (int i = 29; i >= 0; --i) big.push_member("k" + std::to_string(i), JsonValue::integer(i));
  std::string text = canon(json_object({{"x", std::move(big)}, {"", JsonValue::null()}}));
  EXPECT_EQ(text.substr(0, 30), R"({"":null,"x":{"k0":0,"k1":1,"k)");
  // Names compare as text, not as numbers, so k2 comes after k19 and before k20.
  EXPECT_NE(text.find(R"("k19":19,"k2":2,"k20":20)"), std::string::npos);
}

TEST(JsonWriter, EqualKeysKeepTheirOrder) {
  // One size on each side of the 20-pair switch, since both sorts must be stable. push_member
  // accepts repeated names, unlike the parser, so such a map can reach the writer.
  for (size_t n : {5u, 25u}) {
    JsonValue m = JsonValue::map();
    // Values are insertion positions: the even ones go to "b" and the odd ones to "a". With five
    // pairs, "a" holds 1, 3 and "b" holds 0, 2, 4, and each group must stay in rising order.
    for (size_t i = 0; i < n; ++i) m.push_member(i % 2 ? "a" : "b", JsonValue::integer(int64_t(i)));
    std::string text = canon(m);
    if (n == 5) {
      EXPECT_EQ(text, R"({"a":1,"a":3,"b":0,"b":2,"b":4})");
    }
    EXPECT_EQ(text.substr(0, 13), R"({"a":1,"a":3,)") << n;
    EXPECT_NE(text.find(R"("b":0,"b":2,"b":4)"), std::string::npos) << n;
  }
}

TEST(JsonWriter, ReportsIntegersOutOfRange) {
  // json_uint takes the whole uint64_t range without complaint, and the limit is enforced only on
  // writing. The last value hides the bad integer in an array inside a map, so the refusal comes
  // from deep within the document.
  for (JsonValue v : {json_uint(9007199254740992ull), json_uint(UINT64_MAX),
                      JsonValue::integer(-9007199254740992),
                      json_object({{"deep", JsonValue::array({JsonValue::integer(INT64_MIN)})}})}) {
    std::string out = "kept";
    lv::Status st = write_json(v, out);
    ASSERT_FALSE(st.ok()) << json_debug(v);
    EXPECT_EQ(st.error().text(), "json: integer outside ±(2^53 − 1)");
    EXPECT_EQ(out, "kept");  // nothing partial is left behind
    // The overload for bytes has to keep the same promise as the one for strings.
    lv::Bytes bytes = {1};
    EXPECT_FALSE(write_json(v, bytes).ok());
    EXPECT_EQ(bytes, lv::Bytes{1});
  }
  EXPECT_EQ(canon(json_uint(9007199254740991ull)), "9007199254740991");
}

TEST(JsonWriter, LongTextsAcrossChunks) {
  // Escapes on both sides of the writer's internal chunk boundaries.
  std::string text;
  // Seven steps make 26 bytes: one two-byte group that needs escapes, then six groups with a
  // two-byte é. The whole text is about 11 KB, and the pattern's odd length shifts escapes and é
  // to different places relative to a fixed chunk size.
  for (int i = 0; i < 3000; ++i)
    text += (i % 7 == 0) ? std::string("\x01\"") : std::string("ab\xC3\xA9");
  std::string want = "\"";
  // Built by the same rule but with the escapes spelled out, so the expectation doesn't depend on
  // the writer.
  for (int i = 0; i < 3000; ++i) want += (i % 7 == 0) ? "\\u0001\\\"" : "ab\xC3\xA9";
  want += "\"";
  EXPECT_EQ(canon(json_text(text)), want);
  EXPECT_EQ(*parse_json_bytes(want), json_text(text));
}

TEST(JsonWriter, BytesOutputMatchesStringOutput) {
  JsonValue v = json_object({{"b", JsonValue::bytes({1, 2, 3})}, {"a", json_text("x")}});
  // The byte already there must survive, which shows that output is appended. Bytes 1, 2, 3 become
  // "AQID", and "a" moves ahead of "b".
  lv::Bytes out = {'>'};
  ASSERT_TRUE(write_json(v, out).ok());
  EXPECT_EQ(std::string(out.begin(), out.end()), R"(>{"a":"x","b":"AQID"})");
}

// ---- Text writer

// What the bridge makes of the same value: nlohmann-json with bad UTF-8
// replaced.
std::string bridge_text(const nlohmann::json& j) {
  // The arguments ask for compact output with non-ASCII characters left as UTF-8. The replace
  // handler puts U+FFFD where invalid bytes stood; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string written_text(std::string_view s) {
  std::string out;
  JsonTextWriter w(out);
  w.text(s);
  return out;
}

TEST(JsonTextWriter, TextsAsTheBridgeWritesThem) {
  // Besides valid texts, these hold stray continuation bytes, overlong forms, surrogates, values
  // past U+10FFFF and sequences cut short. How many U+FFFD each one yields must agree too. In E2
  // E2 82 AC the first byte is replaced alone, and the next three still form the euro sign.
  const std::string cases[] = {
      "",
      "plain words, long enough for a few eight-byte steps",
      std::string("\b\f\n\r\t\"\\/\x7f\x01\x1f", 11),
      std::string("a\0b", 3),
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x91\x8D\xF4\x8F\xBF\xBF",  // 2, 3, 4 bytes, U+10FFFF
      "\xE2\x80\xAE\xE2\x80\x8Ehidden marks",
      "\xFF",
      "\x80\x80",
      "\xC0\xAF",
      "\xC1\xBF",
      "\xE0\x80\x80",
      "\xED\xA0\x80",
      "\xF0\x80\x80\x80",
      "\xF4\x90\x80\x80",
      "\xF5\x80",
      "\xE2\x82",
      "\xF0\x9F\x91",
      "x\xE2\x82y",
      "\xE2\xE2\x82\xAC",
      "\xC3",
      "cut at the end \xF0\x9F",
  };
  for (const std::string& s : cases) EXPECT_EQ(written_text(s), bridge_text(s)) << bridge_text(s);

  // Random texts from bytes that sit on the edges of the escape and UTF-8
  // rules, in runs long and short.
  const uint8_t edges[] = {'a',  ' ',  '"',  '\\', 0x00, 0x1f, 0x7f, 0x80, 0x8f,
                           0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0,
                           0xe1, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff};
  // The seed is fixed, but the standard doesn't fix how uniform_int_distribution maps its draws,
  // so another standard library may produce other texts.
  std::mt19937 rng(40);
  std::uniform_int_distribution<size_t> pick(0, std::size(edges) - 1), length(0, 40);
  std::uniform_int_distribution<int> plain(0, 3);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    for (size_t n = length(rng); n > 0; --n) {
      // About one edge byte in four gets ten plain characters before it, enough to fill an
      // eight-byte step, so special bytes fall at varying offsets after plain runs.
      if (plain(rng) == 0) s += "0123456789";
      s += static_cast<char>(edges[pick(rng)]);
    }
    // Shown as bytes, because dump() with its default handler throws on a string with bad UTF-8.
    ASSERT_EQ(written_text(s), bridge_text(s)) << nlohmann::json(lv::to_bytes(s)).dump();
  }
}

TEST(JsonTextWriter, NumbersAndNesting) {
  std::string out;
  JsonTextWriter w(out);
  nlohmann::json want = nlohmann::json::array();
  w.begin_array();
  // The text writer doesn't apply the canonical limit: 9007199254740992 and the uint64_t maximum
  // are written out here, where write_json would refuse them.
  for (uint64_t n : {uint64_t{0}, uint64_t{9}, uint64_t{10}, uint64_t{9007199254740992},
                     std::numeric_limits<uint64_t>::max()}) {
    w.uint(n);
    want.push_back(n);
  }
  // Empty containers between other elements show that commas are placed correctly when nothing was
  // written inside. The calls never add a comma themselves; the writer does.
  w.begin_object();
  w.end_object();
  want.push_back(nlohmann::json::object());
  w.begin_array();
  w.end_array();
  want.push_back(nlohmann::json::array());
  // Keys are written in the order a, b, c because nlohmann's default object sorts its members by
  // name, and the two outputs are compared as text.
  w.begin_object();
  w.key("a");
  w.null();
  w.key("b");
  w.begin_array();
  w.boolean(true);
  w.boolean(false);
  w.text_or_null(std::nullopt);
  w.text_or_null("t");
  w.end_array();
  w.key("c");
  w.begin_object();
  w.key("d");
  w.texts(std::vector<std::string>{"x", "y"});
  w.end_object();
  w.end_object();
  // nlohmann reads a braced list as an object when each element is a pair starting with a string,
  // and as an array otherwise. So {"x", "y"} is an array and {{"d", ...}} an object.
  want.push_back({{"a", nullptr}, {"b", {true, false, nullptr, "t"}}, {"c", {{"d", {"x", "y"}}}}});
  w.text("last");
  want.push_back("last");
  w.end_array();
  EXPECT_EQ(out, bridge_text(want));
}

TEST(JsonReaders, MembersAndErrors) {
  // The name "t" appears twice on purpose: json_object keeps both pairs, and the readers have to
  // choose one.
  JsonValue v = json_object(
      {{"n", JsonValue::integer(-1)},
       {"t", json_text("hi")},
       {"u", json_uint(7)},
       {"pad", json_text("AA==")},
       {"odd", json_text("AB")},
       {"ok", json_text("AA")},
       {"raw", JsonValue::bytes({9})},
       {"arr", JsonValue::array({json_text("a"), JsonValue::integer(1), json_text("b")})},
       {"t", json_text("second")}});
  // A negative integer has its own error, while a member of another type is reported as missing,
  // just like an absent one.
  EXPECT_EQ(json_get_uint(v, "n").error().text(), "field \"n\" isn't a uint");
  EXPECT_EQ(json_get_uint(v, "t").error().text(), "missing uint field \"t\"");
  EXPECT_EQ(json_get_uint(v, "zz").error().text(), "missing uint field \"zz\"");
  EXPECT_EQ(*json_get_uint(v, "u"), 7u);
  EXPECT_EQ(*json_get_text(v, "t"), "hi");  // the first pair of a name counts
  EXPECT_EQ(json_get_text(v, "u").error().text(), "missing text field \"u\"");
  // Padding is refused, and so are leftover bits that aren't zero: "AB" carries 12 bits for one
  // byte, and its last four are 0001. "AA" leaves 0000 and decodes to a single zero byte.
  EXPECT_EQ(json_get_bytes(v, "pad").error().text(), "missing byte field \"pad\"");
  EXPECT_EQ(json_get_bytes(v, "odd").error().text(), "missing byte field \"odd\"");
  EXPECT_EQ(*json_get_bytes(v, "ok"), lv::Bytes{0});
  EXPECT_EQ(*json_get_bytes(v, "raw"), lv::Bytes{9});
  EXPECT_EQ(json_get_array(v, "t").error().text(), "missing array field \"t\"");
  // json_texts skips elements that aren't texts, so the integer between "a" and "b" disappears
  // without an error.
  EXPECT_EQ(json_texts(**json_get_array(v, "arr")), (std::vector<std::string>{"a", "b"}));
  // A lookup in something other than a map gives null, which the field readers then report as a
  // missing field.
  EXPECT_EQ(json_get(JsonValue::array(), "t"), nullptr);
  EXPECT_EQ(json_get_text(json_text("t"), "t").error().text(), "missing text field \"t\"");
  EXPECT_EQ(json_bytes(JsonValue::integer(1)), std::nullopt);
  EXPECT_EQ(json_bytes(json_text("A A")), std::nullopt);
}

TEST(JsonReaders, CheckMembersAndKeys) {
  JsonValue v = json_object({{"t", JsonValue::null()}, {"x", JsonValue::null()}});
  // The list says which names may appear, not which must: "b" is absent, yet only "x" is reported.
  EXPECT_EQ(check_json_members(v, {"t", "b"}).error().text(), "unexpected member \"x\"");
  EXPECT_TRUE(check_json_members(v, {"x", "t"}).ok());
  EXPECT_EQ(check_json_members(JsonValue::array(), {"t"}).error().text(), "not an object");
  // The length must match exactly; a key is neither cut nor padded to size.
  EXPECT_TRUE(bytes_to_key16(lv::Bytes(16, 1)).has_value());
  EXPECT_FALSE(bytes_to_key16(lv::Bytes(15, 1)).has_value());
  EXPECT_TRUE(bytes_to_key32(lv::Bytes(32, 1)).has_value());
  EXPECT_FALSE(bytes_to_key32(lv::Bytes(33, 1)).has_value());
  JsonValue copy = clone_json_value(v);
  copy.as_map()[0].value = JsonValue::integer(1);
  EXPECT_TRUE(json_get(v, "t")->is_null());  // copies are deep
}

TEST(JsonForms, QuotedAndDebug) {
  EXPECT_EQ(json_quoted("t"), "\"t\"");
  EXPECT_EQ(json_quoted(std::string("a\"\\\n\r\t\0'\x01\x7f\xC3\xA9", 12)),
            "\"a\\\"\\\\\\n\\r\\t\\0'\\u{1}\\u{7f}\xC3\xA9\"");
  // The right-to-left override is escaped although it is valid UTF-8, because printed raw it would
  // change how the text around it is displayed.
  EXPECT_EQ(json_quoted("\xE2\x80\xAE"), "\"\\u{202e}\"");
  JsonValue v = json_object(
      {{"k", JsonValue::array({JsonValue::null(), JsonValue::boolean(true), JsonValue::integer(-5),
                               json_text("a"), JsonValue::bytes({1, 2, 255})})}});
  // The debug form names each kind, so text and bytes stay distinct here, while the canonical
  // writer gives both as JSON strings.
  EXPECT_EQ(json_debug(v),
            "Map([(Text(\"k\"), Array([Null, Bool(true), Integer(-5), Text(\"a\"), "
            "Bytes([1, 2, 255])]))])");
}

}  // namespace
}  // namespace lorvane
