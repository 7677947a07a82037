// How deep values nest: the writer refuses what the parser couldn't read
// back, the depth check that values from outside pass where they enter, and
// documents read piece by piece so that one element too deep to parse
// doesn't make its neighbours unreadable.
#include <gtest/gtest.h>

#include <cstring>

#include "json.h"
#include "lv/bytes.h"

namespace lorvane {
namespace {

namespace depth_test {

// `levels` nested arrays around a number: depth levels + 1.
JsonValue nested(size_t levels) {
  // Built from the inside out, one array a turn: nested(2) is [[7]], whose depth is 3, two arrays
  // and the number.
  JsonValue v = JsonValue::integer(7);
  for (size_t i = 0; i < levels; ++i) v = JsonValue::array({std::move(v)});
  return v;
}

// The same shape as nested() but as text, so the parser can be asked about it without the writer
// being involved.
std::string nested_text(size_t levels) {
  return std::string(levels, '[') + "7" + std::string(levels, ']');
}

}  // namespace depth_test

using depth_test::nested;
using depth_test::nested_text;

TEST(JsonDepth, CountsAsTheParserDoes) {
  EXPECT_EQ(json_depth(JsonValue::integer(1)), 1u);
  // An empty container counts as one level, just like a scalar; only something inside it adds
  // another.
  EXPECT_EQ(json_depth(JsonValue::array()), 1u);
  EXPECT_EQ(json_depth(JsonValue::map()), 1u);
  EXPECT_EQ(json_depth(nested(3)), 4u);
  JsonValue m = json_object({{"a", JsonValue::integer(1)}, {"b", nested(5)}});
  // The deepest member decides: nested(5) has depth 6 and the map adds one, while the shallow "a"
  // changes nothing.
  EXPECT_EQ(json_depth(m), 7u);
  // Whatever json_depth says, the parser agrees at the limit.
  EXPECT_TRUE(parse_json_bytes(nested_text(63)).ok());
  // The number inside 64 arrays would be level 65. With 63 arrays it is level 64, the last one
  // allowed.
  EXPECT_FALSE(parse_json_bytes(nested_text(64)).ok());
  EXPECT_EQ(json_depth(parse_json_bytes(nested_text(63)).value()), kJsonMaxDepth);
}

TEST(JsonDepth, TheCheckPlacesAValueInsideItsDocument) {
  struct Case {
    // `at` is the level the value's root would take in its document, 1 being the document itself.
    // A value fits while levels + at is at most 64: 61 arrays at level 3 reach exactly 64, 62 at
    // level 3 reach 65.
    size_t levels, at;
    bool fits;
  };
  const Case cases[] = {
      {63, 1, true},  {64, 1, false}, {61, 3, true},  {62, 3, false},  {0, 64, true},
      {0, 65, false}, {60, 4, true},  {61, 4, false}, {200, 1, false},  // asked about safely,
                                                                        // however deep
  };
  for (const Case& c : cases) {
    lv::Status s = check_json_depth(nested(c.levels), c.at);
    EXPECT_EQ(s.ok(), c.fits) << c.levels << " at " << c.at;
    if (!s.ok()) {
      EXPECT_EQ(s.error().text(), "json: nested too deeply");
    }
  }
}

TEST(JsonDepth, TheWriterRefusesWhatTheParserWouldAndLeavesTheBufferAlone) {
  for (size_t levels : {62, 63, 64, 70}) {
    for (size_t at : {1, 2, 3}) {
      // Text already in the buffer. The writer appends after it on success, which is why substr(4)
      // cuts it off below, and must leave just this on a refusal.
      lv::Bytes out = lv::to_bytes("kept");
      lv::Status s = write_json(nested(levels), out, at);
      // The number at the core lands on level levels + at. So 63 fits at 1 but not at 2, 62 fits
      // at 1 and 2, and 64 and 70 fit nowhere.
      const bool fits = levels + at <= kJsonMaxDepth;
      ASSERT_EQ(s.ok(), fits) << levels << " at " << at;
      if (!fits) {
        EXPECT_EQ(s.error().text(), "json: nested too deeply");
        EXPECT_EQ(lv::to_string(out), "kept");
        continue;
      }
      // Wrapped in `at - 1` arrays, the text the writer made reads back.
      std::string text =
          std::string(at - 1, '[') + lv::to_string(out).substr(4) + std::string(at - 1, ']');
      // The wrapping arrays put the value back at level `at`, so writer and parser are held to the
      // same limit.
      auto back = parse_json_bytes(text);
      EXPECT_TRUE(back.ok()) << levels << " at " << at << ": " << back.error().text();
    }
  }
  // A deep member of a map, and the integer check still answers as before.
  std::string s;
  // nested(63) would fit alone with its depth of 64; the map around it makes 65.
  EXPECT_EQ(write_json(json_object({{"x", nested(63)}}), s).error().text(),
            "json: nested too deeply");
  EXPECT_EQ(write_json(JsonValue::integer(kJsonMaxInteger + 1), s).error().text(),
            "json: integer outside \xC2\xB1(2^53 \xE2\x88\x92 1)");
  // Neither refusal left any text behind, not even the opening of the map.
  EXPECT_TRUE(s.empty());
}

TEST(JsonPieces, ArraysAndObjectsPieceByPiece) {
  const std::string deep = nested_text(80);
  // The second element is a string holding brackets and an escaped quote. Finding where a piece
  // ends must skip strings whole, or the bracket inside would close the array early. The spaces
  // around elements must not become part of the pieces.
  const std::string array_text = " [ 1 , \"a]\\\"[\" , " + deep + ", {\"k\":[1,{}]}, null ] ";
  auto list = json_array_pieces(lv::view(array_text));
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 5u);
  auto text = [](lv::ByteView v) { return std::string(v.begin(), v.end()); };
  EXPECT_EQ(text((*list)[0]), "1");
  EXPECT_EQ(text((*list)[1]), "\"a]\\\"[\"");
  EXPECT_EQ(text((*list)[2]), deep);
  EXPECT_EQ(text((*list)[3]), "{\"k\":[1,{}]}");
  EXPECT_EQ(text((*list)[4]), "null");
  // Each piece parses on its own: the deep one alone fails.
  EXPECT_FALSE(parse_json_bytes((*list)[2]).ok());
  EXPECT_TRUE(parse_json_bytes((*list)[3]).ok());

  const std::string object_text = "{\"items\":[" + deep + "],\"gap\":true,\"a\\u0062\":{}}";
  auto members = json_object_pieces(lv::view(object_text));
  ASSERT_TRUE(members.ok()) << members.error().text();
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].name, "items");
  EXPECT_EQ(text((*members)[0].value), "[" + deep + "]");
  EXPECT_EQ((*members)[1].name, "gap");
  EXPECT_EQ((*members)[2].name, "ab");
  // No pieces is a valid answer and not an error, with or without white space between the
  // brackets.
  EXPECT_TRUE(json_array_pieces(lv::view("[]")).value().empty());
  EXPECT_TRUE(json_object_pieces(lv::view("{ }")).value().empty());
}

TEST(JsonPieces, RefuseWhatIsNotJsonWithoutCrashing) {
  struct Case {
    const char* input;
    bool object;
    const char* error;
  };
  // Offsets count from zero. "[1,2" ends where a comma or bracket is due, so the error names byte
  // 4, one past the last character. In "[[1}]" the mismatched bracket is caught at byte 3, inside
  // the nested array, so pieces are checked as JSON and not merely counted by brackets.
  const Case cases[] = {
      {"{\"a\":1}", false, "json: not an array"},
      {"", false, "json: not an array"},
      {"[1,2", false, "json: expected , or ] at byte 4"},
      {"[1,]", false, "json: unexpected input at byte 3"},
      {"[[1]", false, "json: expected , or ] at byte 4"},
      {"[[1}]", false, "json: unexpected input at byte 3"},
      {"[\"abc]", false, "json: unterminated string"},
      {"[1] x", false, "json: trailing data at byte 4"},
      {"[1]", true, "json: not an object"},
      {"{\"a\":1,\"a\":2}", true, "json: duplicate member name \"a\""},
      {"{\"a\" 1}", true, "json: expected ':' at byte 5"},
      {"{a:1}", true, "json: expected '\"' at byte 1"},
      {"{\"a\":}", true, "json: unexpected input at byte 5"},
      {"{\"a\":\"\x01\"}", true, "json: raw control character in a string"},
      {"{\"a\":\"\xff\"}", true, "json: invalid UTF-8"},
  };
  for (const Case& c : cases) {
    // The length comes from strlen, so a case can't contain a NUL byte; it would be cut there.
    lv::ByteView in(reinterpret_cast<const uint8_t*>(c.input), std::strlen(c.input));
    // Generic because the two readers return different result types. "(read)" turns an unexpected
    // success into a plain mismatch, without asking a good result for its error.
    auto error_of = [](const auto& r) { return r.ok() ? std::string("(read)") : r.error().text(); };
    std::string got = c.object ? error_of(json_object_pieces(in)) : error_of(json_array_pieces(in));
    EXPECT_EQ(got, c.error) << c.input;
  }
}

}  // namespace
}  // namespace lorvane
