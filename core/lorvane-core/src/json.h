// The core's own JSON value: what it signs, stores in profile files and sends
// to homeservers. The writer is canonical (RFC 8785 for integer-only values),
// so two implementations produce the same bytes for the same value; the parser
// is strict (I-JSON, integers only, no duplicate names, depth at most 64).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane {

using Key16 = std::array<uint8_t, 16>;
using Key32 = std::array<uint8_t, 32>;

// Largest integer magnitude a JsonValue may hold (2^53 - 1, the I-JSON range).
inline constexpr int64_t kJsonMaxInteger = 9007199254740991;
// How deeply the parser lets values nest; every value counts, scalars too, and
// a document's top-level value is at depth 1.
inline constexpr size_t kJsonMaxDepth = 64;

class JsonValue;
struct JsonMember;
using JsonArray = std::vector<JsonValue>;
// Pairs in insertion order; keys are texts by construction. Lookups take the
// first pair with an equal key; only the writer sorts.
using JsonMap = std::vector<JsonMember>;

class JsonValue {
 public:
  enum class Kind : uint8_t { Null, Bool, Integer, Text, Bytes, Array, Map };

  JsonValue() = default;  // Null
  // (Defined below JsonMember, which must be complete first.)
  static JsonValue null();
  static JsonValue boolean(bool b);
  static JsonValue integer(int64_t i);
  static JsonValue text(std::string s);
  static JsonValue bytes(lv::Bytes b);
  static JsonValue array();
  static JsonValue array(JsonArray a);
  static JsonValue map();
  static JsonValue map(JsonMap m);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_integer() const { return kind() == Kind::Integer; }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_bytes() const { return kind() == Kind::Bytes; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_map() const { return kind() == Kind::Map; }

  // Pointer to the payload when the value is of that variant, else nullptr.
  const bool* if_bool() const { return std::get_if<1>(&v_); }
  const int64_t* if_integer() const { return std::get_if<2>(&v_); }
  const std::string* if_text() const { return std::get_if<3>(&v_); }
  const lv::Bytes* if_bytes() const { return std::get_if<4>(&v_); }
  const JsonArray* if_array() const { return std::get_if<5>(&v_); }
  const JsonMap* if_map() const { return std::get_if<6>(&v_); }
  std::string* if_text() { return std::get_if<3>(&v_); }
  lv::Bytes* if_bytes() { return std::get_if<4>(&v_); }
  JsonArray* if_array() { return std::get_if<5>(&v_); }
  JsonMap* if_map() { return std::get_if<6>(&v_); }

  // Access when the caller knows the variant; another variant is a
  // programming error (std::get throws bad_variant_access).
  bool as_bool() const { return std::get<1>(v_); }
  int64_t as_integer() const { return std::get<2>(v_); }
  const std::string& as_text() const { return std::get<3>(v_); }
  const lv::Bytes& as_bytes() const { return std::get<4>(v_); }
  const JsonArray& as_array() const { return std::get<5>(v_); }
  const JsonMap& as_map() const { return std::get<6>(v_); }
  JsonArray& as_array() { return std::get<5>(v_); }
  JsonMap& as_map() { return std::get<6>(v_); }

  // Appends a pair to a Map (the value must be a Map). Does not look for an
  // existing key: callers never add a name twice.
  void push_member(std::string key, JsonValue value);
  // Appends to an Array (the value must be an Array).
  void push_element(JsonValue value);

  // Structural equality: same variant and same payload; maps compare pair by
  // pair in order. A Text and Bytes holding the same data are not equal.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  using Payload =
      std::variant<std::monostate, bool, int64_t, std::string, lv::Bytes, JsonArray, JsonMap>;
  friend struct JsonAccess;  // lets the parser build payloads in place
  explicit JsonValue(Payload v);
  Payload v_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  friend bool operator==(const JsonMember& a, const JsonMember& b) {
    return a.key == b.key && a.value == b.value;
  }
};

inline JsonValue::JsonValue(Payload v) : v_(std::move(v)) {}
inline JsonValue JsonValue::null() { return {}; }
inline JsonValue JsonValue::boolean(bool b) {
  return JsonValue(Payload(std::in_place_index<1>, b));
}
inline JsonValue JsonValue::integer(int64_t i) {
  return JsonValue(Payload(std::in_place_index<2>, i));
}
inline JsonValue JsonValue::text(std::string s) {
  return JsonValue(Payload(std::in_place_index<3>, std::move(s)));
}
inline JsonValue JsonValue::bytes(lv::Bytes b) {
  return JsonValue(Payload(std::in_place_index<4>, std::move(b)));
}
inline JsonValue JsonValue::array() { return JsonValue(Payload(std::in_place_index<5>)); }
inline JsonValue JsonValue::array(JsonArray a) {
  return JsonValue(Payload(std::in_place_index<5>, std::move(a)));
}
inline JsonValue JsonValue::map() { return JsonValue(Payload(std::in_place_index<6>)); }
inline JsonValue JsonValue::map(JsonMap m) {
  return JsonValue(Payload(std::in_place_index<6>, std::move(m)));
}

// ---- Builders

// One (name, value) pair of json_object. The value is moved out of the list
// (initializer lists are const; the member is mutable for that reason only).
struct JsonField {
  std::string_view name;
  mutable JsonValue value;
};
// A Map holding the pairs in the given order.
JsonValue json_object(std::initializer_list<JsonField> fields);
JsonValue json_text(std::string_view text);
JsonValue json_bytes16(const Key16& bytes);
JsonValue json_bytes32(const Key32& bytes);
// An Integer. A number above 2^53 - 1 is kept out of range on purpose (clamped
// to INT64_MAX) so that write_json reports it instead of writing a wrong value.
JsonValue json_uint(uint64_t n);

// ---- Readers (the member is the first pair whose key equals the name;
// a value that is not a Map has no members). Errors name the member in
// quoted form.

const JsonValue* json_get(const JsonValue& value, std::string_view name);
// "missing uint field {}" when absent or not an Integer; "field {} isn't a uint"
// when negative.
lv::Result<uint64_t> json_get_uint(const JsonValue& value, std::string_view name);
// "missing text field {}".
lv::Result<std::string> json_get_text(const JsonValue& value, std::string_view name);
// "missing byte field {}" when absent or not decodable by json_bytes.
lv::Result<lv::Bytes> json_get_bytes(const JsonValue& value, std::string_view name);
// "missing array field {}".
lv::Result<const JsonArray*> json_get_array(const JsonValue& value, std::string_view name);

// Bytes: a copy; Text: strict unpadded base64url decoding; otherwise none.
std::optional<lv::Bytes> json_bytes(const JsonValue& value);
// The Text elements in order; other elements are skipped.
std::vector<std::string> json_texts(std::span<const JsonValue> values);
std::optional<Key16> bytes_to_key16(lv::Bytes&& bytes);
std::optional<Key32> bytes_to_key32(lv::Bytes&& bytes);
// "not an object" or "unexpected member {}" (key in quoted form).
lv::Status check_json_members(const JsonValue& value, std::span<const std::string_view> allowed);
lv::Status check_json_members(const JsonValue& value,
                              std::initializer_list<std::string_view> allowed);

JsonValue clone_json_value(const JsonValue& value);
std::vector<JsonValue> clone_json_values(std::span<const JsonValue> values);

// ---- Depth

// The depth of the value as the parser counts it: 1 for a scalar or an empty
// container, one more than its deepest element otherwise.
size_t json_depth(const JsonValue& value);
// Whether the value, placed at depth `at` of a document (the top-level value
// is at 1), keeps within the parser's limit; "json: nested too deeply" when it
// doesn't. Values from outside are checked this way where they enter, against
// the depth they will have in the file that keeps them, so that every file
// the writer makes reads back.
lv::Status check_json_depth(const JsonValue& value, size_t at);

// ---- Writer

// Appends the canonical text of the value. Fails for what the parser would
// refuse to read back: an Integer beyond +-(2^53 - 1) ("json: integer outside
// ±(2^53 − 1)") or nesting deeper than kJsonMaxDepth ("json: nested too
// deeply"), and then leaves the buffer unchanged. `at` is the depth the value
// has in the document being written (1 for a whole document).
lv::Status write_json(const JsonValue& value, lv::Bytes& out, size_t at = 1);
lv::Status write_json(const JsonValue& value, std::string& out, size_t at = 1);
// The canonical text as a string.
lv::Result<std::string> write_json_text(const JsonValue& value);

// ---- Text writer

// Writes a document straight into a text, piece by piece, for replies that
// are never held as values (the views the web interface renders). Unlike
// write_json it keeps members in the order they are written (callers write
// them in the order their reader expects), writes any 64-bit integer, and
// writes U+FFFD for each maximal run of bytes that isn't UTF-8, so the text
// is always valid. Escapes are those of write_json. Commas are the writer's:
// the caller only opens, names and closes.
class JsonTextWriter {
 public:
  explicit JsonTextWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // A member name: plain ASCII that needs no escape (the views' own names).
  template <size_t N>
  void key(const char (&name)[N]) {
    raw_key(name, N - 1);
  }

  void null();
  void boolean(bool b);
  void uint(uint64_t n);
  void text(std::string_view s);
  // Null when absent.
  void text_or_null(const std::optional<std::string>& s);
  // Text elements in order.
  template <class Range>
  void texts(const Range& items) {
    begin_array();
    for (const auto& s : items) text(s);
    end_array();
  }

  std::string& out() { return out_; }

 private:
  void open(char c) {
    if (comma_) out_ += ',';
    out_ += c;
    comma_ = false;
  }
  void close(char c) {
    out_ += c;
    comma_ = true;
  }
  void raw_key(const char* name, size_t n);
  void before_value() {
    if (comma_) out_ += ',';
    comma_ = true;
  }

  std::string& out_;
  bool comma_ = false;  // whether the next value or name follows a sibling
};

// ---- Message forms

// Quoted form: "..." with \" \\ \n \r \t \0 escaped and other control or
// non-printable characters as \u{hex}.
std::string json_quoted(std::string_view text);
// Debug form: Null, Bool(true), Integer(-5), Text("a"), Bytes([1, 2]), Array([...]),
// Map([(Text("k"), Integer(1))]).
std::string json_debug(const JsonValue& value);

// ---- Parser

// Strict parse of UTF-8 JSON bytes into a value. Errors are "json: ..." texts
// with byte offsets counted from the start of the input.
lv::Result<JsonValue> parse_json_bytes(lv::ByteView input);
inline lv::Result<JsonValue> parse_json_bytes(std::string_view input) {
  return parse_json_bytes(lv::view(input));
}

// As parse_json_bytes, for inputs that hold secrets (keys, tokens): on a
// failure every text the parser had read is wiped before it is freed. On
// success the caller wipes the value with wipe_json once done with it. Texts
// are read in one piece unless they hold escapes, which our secret-holding
// files never write.
lv::Result<JsonValue> parse_secret_json_bytes(lv::ByteView input);
// Overwrites every text, byte string and member name in `value` with zeros.
void wipe_json(JsonValue& value);
// Wipes a value when its scope ends, whichever way it ends.
struct WipeJsonOnExit {
  JsonValue& value;
  ~WipeJsonOnExit() { wipe_json(value); }
};

// The parser's cursor and steps, exposed for tests; callers use parse_json_bytes
// (which validates UTF-8 first; these steps assume valid UTF-8).
struct JsonCursor {
  lv::ByteView input;
  size_t pos = 0;
  size_t depth = 0;
};
lv::Result<JsonValue> parse_json_value(JsonCursor& cursor);
lv::Result<std::string> parse_json_string(JsonCursor& cursor);
lv::Result<JsonValue> expect_json_literal(JsonCursor& cursor, std::string_view literal,
                                          JsonValue value);
lv::Result<uint32_t> parse_json_unicode_escape(JsonCursor& cursor);
// Whether the input is valid UTF-8, as parse_json_bytes checks first.
bool json_valid_utf8(lv::ByteView input);

// ---- Raw pieces of a document

// The elements of a JSON array, or the members of a JSON object, each as the
// raw text of its value, found without building the values and without a
// depth limit: strings and brackets are matched, and what lies between is
// checked when a piece is parsed on its own (parse_json_bytes, which counts
// its depth from the piece). So one element that breaks a rule spoils only
// itself. Errors: "json: invalid UTF-8", "json: not an array" or "json: not
// an object" (the first byte opens something else), a member name as
// parse_json_string reads it, "json: duplicate member name {}", and the
// parser's texts for brackets, separators and strings that don't close.
lv::Result<std::vector<lv::ByteView>> json_array_pieces(lv::ByteView input);
// Kind (lv::Error::kind) of "json: not an array" / "json: not an object"
// from the piece readers: the input is readable, just of another shape.
inline constexpr const char* kJsonWrongShape = "json.wrong-shape";
struct JsonPiece {
  std::string name;
  lv::ByteView value;
};
lv::Result<std::vector<JsonPiece>> json_object_pieces(lv::ByteView input);

// ---- The bridge's JSON

// A value of the web interface's bridge as a JsonValue, converted directly
// under the parser's limits: integers only, within +-(2^53 - 1), valid UTF-8,
// nesting at most 64. Errors are the parser's "json: ..." texts.
lv::Result<JsonValue> json_from_bridge(const nlohmann::json& value);

}  // namespace lorvane
