/*
 * Reads and writes JSON trees whose numbers are integers within a fixed range and whose byte
 * strings travel as base64url text. Whole inputs are checked for UTF-8 first, because Parser
 * copies string bytes as they are; it then recurses, gathering elements and members on scratch
 * stacks until their container closes. Writer goes the other way and orders members by UTF-16 code
 * units, so trees with distinct names that differ just in member order give the same bytes.
 * PieceReader cuts one container into raw slices to be parsed later, and from_bridge converts
 * nlohmann trees under the same limits. Parser, writer, bridge and check_json_depth count a
 * top-level value as depth 1; if one counted differently, a tree accepted by one could be refused
 * by another.
 */
#include "json.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "lv/codec.h"

namespace lorvane {

// Opens the variant inside a JsonValue to the parser and to wipe_json, which address it by index:
// 0 null, 1 boolean, 2 integer, 3 text, 4 bytes, 5 array, 6 map. Reordering the alternatives means
// changing those numbers too.
struct JsonAccess {
  static JsonValue::Payload& raw(JsonValue& v) { return v.v_; }
};

// Names aren't compared here. A second member with the same name is kept and written out, but
// json_get finds the first one.
void JsonValue::push_member(std::string key, JsonValue value) {
  as_map().push_back(JsonMember{std::move(key), std::move(value)});
}

void JsonValue::push_element(JsonValue value) { as_array().push_back(std::move(value)); }

bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

// ---------------------------------------------------------------- builders

JsonValue json_object(std::initializer_list<JsonField> fields) {
  JsonMap m;
  m.reserve(fields.size());
  for (const JsonField& f : fields)
    m.push_back(JsonMember{std::string(f.name), std::move(f.value)});
  return JsonValue::map(std::move(m));
}

JsonValue json_text(std::string_view text) { return JsonValue::text(std::string(text)); }
JsonValue json_bytes16(const Key16& bytes) {
  return JsonValue::bytes(lv::Bytes(bytes.begin(), bytes.end()));
}
JsonValue json_bytes32(const Key32& bytes) {
  return JsonValue::bytes(lv::Bytes(bytes.begin(), bytes.end()));
}

// Saturates at the largest int64 instead of wrapping to a negative number. A result above
// kJsonMaxInteger still makes a value, which write_json then refuses.
JsonValue json_uint(uint64_t n) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return JsonValue::integer(static_cast<int64_t>(std::min(n, kMax)));
}

// ---------------------------------------------------------------- readers

const JsonValue* json_get(const JsonValue& value, std::string_view name) {
  const JsonMap* m = value.if_map();
  if (!m) return nullptr;
  // A linear scan in stored order, so the first of two equal names wins. The pointer leads into
  // `value` and is good for as long as that map stays unchanged.
  for (const JsonMember& p : *m)
    if (p.key == name) return &p.value;
  return nullptr;
}

// A value that isn't an object, an absent name and a value of another kind share the "missing"
// error; a negative integer gets its own.
lv::Result<uint64_t> json_get_uint(const JsonValue& value, std::string_view name) {
  const JsonValue* v = json_get(value, name);
  const int64_t* i = v ? v->if_integer() : nullptr;
  if (!i) return lv::err("missing uint field " + json_quoted(name));
  if (*i < 0) return lv::err("field " + json_quoted(name) + " isn't a uint");
  return static_cast<uint64_t>(*i);
}

lv::Result<std::string> json_get_text(const JsonValue& value, std::string_view name) {
  const JsonValue* v = json_get(value, name);
  const std::string* t = v ? v->if_text() : nullptr;
  if (!t) return lv::err("missing text field " + json_quoted(name));
  return *t;
}

// Takes native bytes and base64url text alike through json_bytes; text that yields no bytes is
// reported as missing, like an absent field.
lv::Result<lv::Bytes> json_get_bytes(const JsonValue& value, std::string_view name) {
  const JsonValue* v = json_get(value, name);
  std::optional<lv::Bytes> b = v ? json_bytes(*v) : std::nullopt;
  if (!b) return lv::err("missing byte field " + json_quoted(name));
  return std::move(*b);
}

// The array stays owned by `value`, so the pointer must not outlive it.
lv::Result<const JsonArray*> json_get_array(const JsonValue& value, std::string_view name) {
  const JsonValue* v = json_get(value, name);
  const JsonArray* a = v ? v->if_array() : nullptr;
  if (!a) return lv::err("missing array field " + json_quoted(name));
  return a;
}

// The parser turns each JSON string into Text, so a byte field that has been through JSON arrives
// as text and is decoded here, while a tree built in memory still holds Bytes.
std::optional<lv::Bytes> json_bytes(const JsonValue& value) {
  if (const lv::Bytes* b = value.if_bytes()) return *b;
  if (const std::string* t = value.if_text()) return lv::base64url_decode(*t);
  return std::nullopt;
}

// Elements that aren't text are dropped without an error, so the result may be shorter than the
// input and its indices need not match.
std::vector<std::string> json_texts(std::span<const JsonValue> values) {
  std::vector<std::string> out;
  for (const JsonValue& v : values)
    if (const std::string* t = v.if_text()) out.push_back(*t);
  return out;
}

template <size_t N>
static std::optional<std::array<uint8_t, N>> to_key(lv::Bytes&& bytes) {
  // Moved into a local first, so the caller's buffer is given up even when the length is wrong.
  lv::Bytes taken = std::move(bytes);
  // The length must match exactly, with no padding or cutting: 31 or 33 bytes give no Key32.
  if (taken.size() != N) return std::nullopt;
  std::array<uint8_t, N> k;
  std::copy(taken.begin(), taken.end(), k.begin());
  return k;
}
std::optional<Key16> bytes_to_key16(lv::Bytes&& bytes) { return to_key<16>(std::move(bytes)); }
std::optional<Key32> bytes_to_key32(lv::Bytes&& bytes) { return to_key<32>(std::move(bytes)); }

// Refuses names outside `allowed` and nothing else: an allowed name may be absent or appear twice.
// Whether a needed member is there is for the json_get functions to find out.
lv::Status check_json_members(const JsonValue& value, std::span<const std::string_view> allowed) {
  const JsonMap* m = value.if_map();
  if (!m) return lv::err("not an object");
  for (const JsonMember& p : *m)
    if (std::find(allowed.begin(), allowed.end(), p.key) == allowed.end())
      return lv::err("unexpected member " + json_quoted(p.key));
  return {};
}
lv::Status check_json_members(const JsonValue& value,
                              std::initializer_list<std::string_view> allowed) {
  // The span borrows the list's own array, which lasts until the call is over, so nothing is
  // copied.
  return check_json_members(value,
                            std::span<const std::string_view>(allowed.begin(), allowed.size()));
}

JsonValue clone_json_value(const JsonValue& value) { return value; }

// ---------------------------------------------------------------- depth

namespace {
// Descends no further than the limit, so a value of any depth is safe to ask about.
bool fits_at(const JsonValue& v, size_t at) {
  // `at` is the depth of v itself, scalars included. An empty array at the limit therefore passes,
  // while one holding a single number fails, as that number lies one level deeper.
  if (at > kJsonMaxDepth) return false;
  if (const JsonArray* a = v.if_array()) {
    for (const JsonValue& e : *a)
      if (!fits_at(e, at + 1)) return false;
  } else if (const JsonMap* m = v.if_map()) {
    for (const JsonMember& e : *m)
      if (!fits_at(e.value, at + 1)) return false;
  }
  return true;
}
}  // namespace

// A scalar or an empty container has depth 1, and [[1]] has 3: the number gives 1, the inner array
// 2, the outer 3. The recursion follows the whole tree; to ask just whether a value fits the
// limit, use check_json_depth, which stops there.
size_t json_depth(const JsonValue& v) {
  size_t inner = 0;
  if (const JsonArray* a = v.if_array()) {
    for (const JsonValue& e : *a) inner = std::max(inner, json_depth(e));
  } else if (const JsonMap* m = v.if_map()) {
    for (const JsonMember& e : *m) inner = std::max(inner, json_depth(e.value));
  }
  return inner + 1;
}

// `at` is the depth the value would have inside a larger document; 0 and 1 both mean the top
// level, as they do for write_json.
lv::Status check_json_depth(const JsonValue& value, size_t at) {
  if (!fits_at(value, std::max<size_t>(at, 1))) return lv::err("json: nested too deeply");
  return {};
}
std::vector<JsonValue> clone_json_values(std::span<const JsonValue> values) {
  return std::vector<JsonValue>(values.begin(), values.end());
}

// ---------------------------------------------------------------- UTF-8

namespace {

// Well-formed UTF-8 by its lead bytes (from 0x80 up): the sequence's length
// (0: no sequence starts with the byte) and the range its second byte lies
// in, which leaves out overlong forms, surrogates and anything past
// U+10FFFF; the bytes after the second are any continuation byte.
struct Utf8Rule {
  uint8_t len, lo, hi;
};
constexpr std::array<Utf8Rule, 128> kUtf8Rules = [] {
  struct Leads {
    uint8_t first, last;
    Utf8Rule rule;
  };
  constexpr Leads kLeads[] = {
      {0xC2, 0xDF, {2, 0x80, 0xBF}},  // two bytes
      {0xE0, 0xE0, {3, 0xA0, 0xBF}},  // three, no overlong forms
      {0xE1, 0xEC, {3, 0x80, 0xBF}},  // three
      {0xED, 0xED, {3, 0x80, 0x9F}},  // three, no surrogates
      {0xEE, 0xEF, {3, 0x80, 0xBF}},  // three
      {0xF0, 0xF0, {4, 0x90, 0xBF}},  // four, no overlong forms
      {0xF1, 0xF3, {4, 0x80, 0xBF}},  // four
      {0xF4, 0xF4, {4, 0x80, 0x8F}},  // four, nothing past U+10FFFF
  };
  // Zeroed first, so the bytes kLeads leaves out, 0x80 to 0xC1 and 0xF5 to 0xFF, keep length 0 and
  // are refused as the start of a sequence.
  std::array<Utf8Rule, 128> rules{};
  for (const Leads& l : kLeads)
    for (int c = l.first; c <= l.last; ++c) rules[static_cast<size_t>(c - 0x80)] = l.rule;
  return rules;
}();

// The sequence at s (n > 0 bytes left, s[0] at least 0x80): its length when
// it is well formed; otherwise minus the length of its longest prefix that a
// well-formed sequence could start with (at least 1).
int utf8_sequence_at(const uint8_t* s, size_t n) {
  // The table begins at 0x80, so an ASCII byte here would index outside it; callers deal with
  // those before calling.
  const Utf8Rule rule = kUtf8Rules[s[0] - 0x80];
  if (rule.len == 0) return -1;
  uint8_t lo = rule.lo, hi = rule.hi;
  for (int k = 1; k < rule.len; ++k) {
    // The bytes E2 82 41 give -2: 82 is a fitting second byte, but 41 is no continuation. ED A0 80
    // gives -1, as A0 lies above the 9F allowed after ED. Input that ends early is answered in the
    // same way.
    if (static_cast<size_t>(k) >= n || s[k] < lo || s[k] > hi) return -k;
    // Just the second byte has a range that depends on the lead; from the third on, the whole
    // continuation range holds.
    lo = 0x80;
    hi = 0xBF;
  }
  return rule.len;
}

// Decodes one scalar value of valid-or-not UTF-8 at s[0]; returns its length,
// or 0 for an invalid sequence (overlong, surrogate, beyond U+10FFFF, cut).
size_t decode_utf8(const uint8_t* s, size_t n, char32_t& cp) {
  // Reads s[0] without looking at n, so callers must have at least one byte left.
  if (s[0] < 0x80) {
    cp = s[0];
    return 1;
  }
  const int len = utf8_sequence_at(s, n);
  if (len <= 0) return 0;
  // The lead byte keeps 5, 4 or 3 bits of the value, each later byte 6.
  char32_t v = s[0] & (0x7Fu >> len);
  // For E2 82 AC the lead leaves 2, the second byte makes 0x82 and the third 0x20AC.
  for (int k = 1; k < len; ++k) v = (v << 6) | (s[k] & 0x3Fu);
  cp = v;
  return static_cast<size_t>(len);
}

bool valid_utf8(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      // Copied rather than read through a cast pointer, since s + i need not be aligned for a
      // uint64_t. The byte order of the machine doesn't matter, because the mask is the same for
      // all eight bytes.
      std::memcpy(&w, s + i, 8);
      // A set top bit means a byte from 0x80 up somewhere in the word. The loop below steps to it,
      // and after its sequence the outer loop goes back to whole words.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    while (i < n && s[i] < 0x80) ++i;
    if (i >= n) break;
    char32_t cp;
    size_t len = decode_utf8(s + i, n - i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Encodes whatever number it gets, surrogates included, so the caller must pass a scalar value;
// Parser::escape joins or refuses surrogates first. U+1F600 takes the last branch and becomes F0
// 9F 98 80.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    char b[2] = {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    char b[3] = {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)),
                 char(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)),
                 char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// The unsigned byte that compares like the UTF-16 code units of the character
// it leads: characters above U+FFFF (surrogates D800..DBFF) sort before
// U+E000..U+FFFF, unlike their UTF-8 lead bytes F0..F4 versus EE, EF.
inline unsigned utf16_rank(uint8_t lead) {
  if (lead >= 0xF0) return lead - 2u;  // F0..F4 -> EE..F2: after ED (U+D000..U+D7FF)
  if (lead == 0xEE || lead == 0xEF) return lead + 5u;  // -> F3, F4
  return lead;
}

// Key order of the canonical writer: UTF-16 code units, a prefix first.
// Equal UTF-8 prefixes mean equal UTF-16 prefixes, and within one character
// whose lead byte matches, byte order equals code-unit order, so only the
// first differing lead byte needs the rank adjustment.
inline bool utf16_less(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  const uint8_t* x = reinterpret_cast<const uint8_t*>(a.data());
  const uint8_t* y = reinterpret_cast<const uint8_t*>(b.data());
  // Most keys differ in an ASCII first byte.
  if (n && x[0] != y[0] && (x[0] | y[0]) < 0x80) return x[0] < y[0];
  size_t i = 0;
  while (i < n && x[i] == y[i]) ++i;
  // A strict comparison: equal keys are not less than each other, which the stable sort in
  // Writer::map relies on.
  if (i == n) return a.size() < b.size();
  uint8_t cx = x[i], cy = y[i];
  if ((cx & 0xC0) == 0x80 && (cy & 0xC0) == 0x80) return cx < cy;  // inside one character
  // U+1F600 (lead F0) ranks EE and U+FF5E (lead EF) ranks F4, so the first sorts lower, as its
  // code unit D83D is below FF5E. Plain byte order would put them the other way round.
  return utf16_rank(cx) < utf16_rank(cy);
}

}  // namespace

// ---------------------------------------------------------------- writer

namespace {

// 0: copy; otherwise the escape letter, or 'u' for \u00XX.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

// Writes the escape of byte `c` (its kEscape entry `e`, not 0) at `out`,
// which has room for six bytes; returns its length.
size_t write_escape(char* out, uint8_t c, char e) {
  static constexpr char hex[] = "0123456789abcdef";
  out[0] = '\\';
  if (e != 'u') {
    out[1] = e;
    return 2;
  }
  out[1] = 'u';
  out[2] = '0';
  out[3] = '0';
  out[4] = hex[c >> 4];
  out[5] = hex[c & 15];
  return 6;
}

constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// True when one of the eight bytes of w is '"', '\\' or below 0x20.
inline bool word_needs_escape(uint64_t w) {
  // XOR turns a matching byte into zero, and x - 1 & ~x sets the top bit of a zero byte; the third
  // term does the same for bytes below 0x20, with ~w masking out those from 0x80 up. A borrow can
  // mark a higher byte wrongly, but just above a real hit, so the yes or no is exact while the
  // position isn't. Callers therefore look at the single bytes afterwards.
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
  return (((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w)) & highs;
}

// Starts loading a value's heap payload while the writer works on its
// predecessor: large trees are bound by memory latency, not by work.
inline void prefetch_payload(const JsonValue& v) {
  const void* p = nullptr;
  switch (v.kind()) {
    case JsonValue::Kind::Text:
      p = v.as_text().data();
      break;
    case JsonValue::Kind::Bytes:
      p = v.as_bytes().data();
      break;
    case JsonValue::Kind::Array:
      p = v.as_array().data();
      break;
    case JsonValue::Kind::Map:
      p = v.as_map().data();
      break;
    default:
      return;
  }
  // This is a hint to the processor, so a null pointer from an empty value doesn't fault.
  __builtin_prefetch(p);
}

// Shared by writer, parser and bridge, so that the same limit gives the same message. The escapes
// are the UTF-8 forms of the plus-minus sign and the minus sign.
const char kIntegerRange[] = "json: integer outside \xC2\xB1(2^53 \xE2\x88\x92 1)";

// Writes through a raw pointer into the caller's buffer, which it grows
// geometrically (resize) and trims at the end; every write first makes room
// for its worst case, so the inner loops carry no capacity checks.
template <class Buffer>
class Writer {
 public:
  // `depth` is that of the value's container (0 for a whole document).
  Writer(Buffer& out, size_t depth) : out_(out), start_(out.size()), depth_(depth) {
    // What the buffer held before stays in front of start_, and new output goes behind it. The
    // buffer's size runs ahead of the text written, so a writer must end with finish(), which
    // trims it, or abandon(), which takes it back to start_.
    out_.resize(start_ + 256);
    rebase(start_);
  }
  void finish() { out_.resize(size_t(o_ - base())); }
  void abandon() { out_.resize(start_); }
  const char* error() const { return error_; }

  // False for what the parser wouldn't read back (error() says which).
  bool value(const JsonValue& v) {
    // Raised before the value is looked at, so scalars count as a level too. It isn't lowered
    // again on this failure, because the first failure ends the writing.
    if (++depth_ > kJsonMaxDepth) return fail("json: nested too deeply");
    bool ok = one(v);
    --depth_;
    return ok;
  }

 private:
  bool fail(const char* why) {
    error_ = why;
    return false;
  }

  bool one(const JsonValue& v) {
    switch (v.kind()) {
      case JsonValue::Kind::Null:
        put("null", 4);
        return true;
      case JsonValue::Kind::Bool:
        if (v.as_bool())
          put("true", 4);
        else
          put("false", 5);
        return true;
      case JsonValue::Kind::Integer:
        if (!integer(v.as_integer())) return fail(kIntegerRange);
        return true;
      case JsonValue::Kind::Text:
        text(v.as_text());
        return true;
      case JsonValue::Kind::Bytes:
        bytes(v.as_bytes());
        return true;
      case JsonValue::Kind::Array: {
        const JsonArray& a = v.as_array();
        put('[');
        for (size_t i = 0; i < a.size(); ++i) {
          if (i + 1 < a.size()) prefetch_payload(a[i + 1]);
          if (i) put(',');
          if (!value(a[i])) return false;
        }
        put(']');
        return true;
      }
      case JsonValue::Kind::Map:
        return map(v.as_map());
    }
    return true;
  }

  char* base() { return reinterpret_cast<char*>(out_.data()); }
  void rebase(size_t used) {
    o_ = base() + used;
    end_ = base() + out_.size();
  }
  void ensure(size_t n) {
    if (size_t(end_ - o_) >= n) return;
    // Taken before the resize, which may move the buffer and leave o_ pointing into freed memory;
    // rebase then sets both pointers anew.
    size_t used = size_t(o_ - base());
    // Doubling alone may not be enough for a large request: with 256 bytes, 250 of them used, and
    // n = 1000, the new size is 1250 rather than 512.
    out_.resize(std::max(out_.size() * 2, used + n));
    rebase(used);
  }
  void put(char c) {
    ensure(1);
    *o_++ = c;
  }
  void put(const char* s, size_t n) {
    ensure(n);
    std::memcpy(o_, s, n);
    o_ += n;
  }
  // Only after ensure().
  void raw(const char* s, size_t n) {
    std::memcpy(o_, s, n);
    o_ += n;
  }

  bool integer(int64_t i) {
    if (i > kJsonMaxInteger || i < -kJsonMaxInteger) return false;
    ensure(24);
    // Negated as unsigned, where wrapping is defined. The digits come out lowest first, so the
    // buffer is filled from its end backwards.
    uint64_t m = i < 0 ? uint64_t(0) - uint64_t(i) : uint64_t(i);
    char buf[24];
    char* d = buf + sizeof buf;
    // The test comes after the first digit, so that zero is written as "0" and not as nothing.
    do {
      *--d = char('0' + m % 10);
      m /= 10;
    } while (m);
    if (i < 0) *--d = '-';
    raw(d, size_t(buf + sizeof buf - d));
    return true;
  }

  void text(std::string_view s) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
    size_t n = s.size();
    // Room for the quotes and the worst case (\u00XX) of a chunk at a time,
    // so a huge text never asks for six times its size at once.
    constexpr size_t kChunk = 4096;
    // Six bytes for each input byte of the chunk and two for the quotes. A text of 5000 bytes asks
    // for 24578 bytes here and for 5425 when its last 904 bytes begin.
    ensure(6 * std::min(n, kChunk) + 2);
    *o_++ = '"';
    size_t i = 0, run = 0, chunk_end = std::min(n, kChunk);
    while (i < n) {
      if (i >= chunk_end) {
        // The pending bytes must go out before the next ensure, which makes room just for what
        // follows i and the closing quote. Left pending, they would later be copied into space
        // that wasn't counted.
        raw(s.data() + run, i - run);
        run = i;
        chunk_end = std::min(n, i + kChunk);
        ensure(6 * (chunk_end - i) + 1);
      }
      while (i + 8 <= chunk_end) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (word_needs_escape(w)) break;
        i += 8;
      }
      // The word test says that an escape is near but not where, so up to eight bytes are examined
      // one by one before the outer loop tries whole words again.
      size_t stop = std::min(chunk_end, i + 8);
      for (; i < stop; ++i) {
        char e = kEscape[p[i]];
        if (!e) continue;
        // Copies the plain bytes gathered since the last escape in one go; `run` then restarts
        // behind the escaped byte.
        raw(s.data() + run, i - run);
        run = i + 1;
        o_ += write_escape(o_, p[i], e);
      }
    }
    raw(s.data() + run, n - run);
    *o_++ = '"';
  }

  // Bytes become a base64url string without padding, so reading them back gives Text, which
  // json_bytes decodes.
  void bytes(const lv::Bytes& b) {
    size_t n = b.size();
    // Room for the full groups, a tail of up to three characters and both quotes, which lets the
    // lines below write unchecked. Four bytes reserve 10 and use 8.
    ensure((n / 3) * 4 + 4 + 2);
    *o_++ = '"';
    const uint8_t* s = b.data();
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
      // Three bytes form one 24-bit number that is cut into four groups of six bits: 4D 61 6E
      // gives the indices 19, 22, 5 and 46, written as TWFu.
      uint32_t w = (uint32_t(s[i]) << 16) | (uint32_t(s[i + 1]) << 8) | s[i + 2];
      o_[0] = kB64Url[w >> 18];
      o_[1] = kB64Url[(w >> 12) & 63];
      o_[2] = kB64Url[(w >> 6) & 63];
      o_[3] = kB64Url[w & 63];
      o_ += 4;
    }
    // One left-over byte gives two characters and two give three, the missing low bits being zero.
    // The single byte FF becomes _w.
    if (n - i == 1) {
      uint32_t w = uint32_t(s[i]) << 16;
      *o_++ = kB64Url[w >> 18];
      *o_++ = kB64Url[(w >> 12) & 63];
    } else if (n - i == 2) {
      uint32_t w = (uint32_t(s[i]) << 16) | (uint32_t(s[i + 1]) << 8);
      *o_++ = kB64Url[w >> 18];
      *o_++ = kB64Url[(w >> 12) & 63];
      *o_++ = kB64Url[(w >> 6) & 63];
    }
    *o_++ = '"';
  }

  bool map(const JsonMap& m) {
    put('{');
    size_t n = m.size();
    // Pairs parsed from canonical text arrive sorted; skip the sort then.
    bool sorted = true;
    // Compares a key with the one before it, so equal neighbours count as sorted and keep their
    // order, as they do in the sorting branch.
    for (size_t i = 1; i < n && sorted; ++i)
      if (utf16_less(m[i].key, m[i - 1].key)) sorted = false;
    if (sorted) {
      for (size_t i = 0; i < n; ++i) {
        if (i + 1 < n) prefetch_payload(m[i + 1].value);
        if (!member(m[i], i)) return false;
      }
    } else {
      // Sort references to the pairs; stable, so equal keys keep their order.
      constexpr size_t kSmall = 20;
      // Up to 20 references fit on the stack, which spares small objects a heap allocation. The
      // members themselves stay where they are, since `m` belongs to the caller and is const.
      const JsonMember* small[kSmall];
      std::vector<const JsonMember*> large;
      const JsonMember** refs = small;
      if (n > kSmall) {
        large.resize(n);
        refs = large.data();
      }
      for (size_t i = 0; i < n; ++i) {
        refs[i] = &m[i];
        prefetch_payload(m[i].value);
      }
      auto less = [](const JsonMember* a, const JsonMember* b) {
        return utf16_less(a->key, b->key);
      };
      if (n <= kSmall) {
        for (size_t i = 1; i < n; ++i) {
          const JsonMember* x = refs[i];
          size_t j = i;
          // An insertion sort. As `less` is strict, shifting stops at an equal key, which keeps
          // this branch as stable as std::stable_sort.
          for (; j > 0 && less(x, refs[j - 1]); --j) refs[j] = refs[j - 1];
          refs[j] = x;
        }
      } else {
        std::stable_sort(refs, refs + n, less);
      }
      for (size_t i = 0; i < n; ++i)
        if (!member(*refs[i], i)) return false;
    }
    put('}');
    return true;
  }

  bool member(const JsonMember& p, size_t i) {
    if (i) put(',');
    text(p.key);
    put(':');
    return value(p.value);
  }

  Buffer& out_;
  size_t start_;
  size_t depth_;
  const char* error_ = nullptr;
  char* o_ = nullptr;
  char* end_ = nullptr;
};

template <class Buffer>
lv::Status write_into(const JsonValue& value, Buffer& out, size_t at) {
  // Writer::value raises the depth before it checks, so the writer starts one lower: for `at` 3 it
  // starts at 2 and the value itself counts as 3. Both 0 and 1 stand for the top level.
  Writer<Buffer> w(out, at == 0 ? 0 : at - 1);
  if (!w.value(value)) {
    w.abandon();  // the caller's buffer is left as it was
    return lv::err(w.error());
  }
  w.finish();
  return {};
}

}  // namespace

// Appends to `out` instead of replacing it. `at` lets a value that is written on its own but
// belongs inside a larger document be held to the limit at its real depth.
lv::Status write_json(const JsonValue& value, std::string& out, size_t at) {
  return write_into(value, out, at);
}
lv::Status write_json(const JsonValue& value, lv::Bytes& out, size_t at) {
  return write_into(value, out, at);
}

lv::Result<std::string> write_json_text(const JsonValue& value) {
  std::string out;
  LV_CHECK(write_json(value, out));
  return out;
}

// ---------------------------------------------------------------- text writer

namespace {

// Writes text of unknown origin as a JSON string that is valid UTF-8: escapes as in Writer::text,
// and U+FFFD in place of malformed sequences.
void append_escaped_text(std::string& out, std::string_view s) {
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0, run = 0;
  out.reserve(out.size() + n + 2);
  out += '"';
  while (i < n) {
    // Plain ASCII goes eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      // Unlike the canonical writer, this also stops at bytes from 0x80 up, because their
      // sequences have to be checked before they are copied.
      if (word_needs_escape(w) || (w & kHighs)) break;
      i += 8;
    }
    if (i >= n) break;
    const uint8_t c = p[i];
    if (c < 0x80) {
      const char e = kEscape[c];
      if (!e) {
        ++i;
        continue;
      }
      out.append(s.data() + run, i - run);
      char u[6];
      out.append(u, write_escape(u, c, e));
      run = ++i;
      continue;
    }
    const int len = utf8_sequence_at(p + i, n - i);
    if (len > 0) {
      // A well-formed sequence just joins the current run and is copied with it later.
      i += static_cast<size_t>(len);
      continue;
    }
    out.append(s.data() + run, i - run);
    out.append("\xEF\xBF\xBD", 3);
    // The malformed prefix is replaced as a whole: E2 82 followed by 41 gives -2, so the two bytes
    // become one U+FFFD and the 41 is read afresh as the letter A.
    i += static_cast<size_t>(-len);
    run = i;
  }
  out.append(s.data() + run, n - run);
  out += '"';
}

}  // namespace

// The name is copied without escaping, so it must hold no quote, backslash or control character.
// comma_ is cleared at the end because no comma is due between the colon and the value.
void JsonTextWriter::raw_key(const char* name, size_t n) {
  if (comma_) out_ += ',';
  out_ += '"';
  out_.append(name, n);
  out_.append("\":", 2);
  comma_ = false;
}

void JsonTextWriter::null() {
  before_value();
  out_.append("null", 4);
}

void JsonTextWriter::boolean(bool b) {
  before_value();
  if (b)
    out_.append("true", 4);
  else
    out_.append("false", 5);
}

void JsonTextWriter::uint(uint64_t n) {
  before_value();
  // The largest uint64 has 20 digits, so to_chars can't run out of room. The number is written as
  // it stands, though the parser here accepts nothing above kJsonMaxInteger.
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

void JsonTextWriter::text(std::string_view s) {
  before_value();
  append_escaped_text(out_, s);
}

void JsonTextWriter::text_or_null(const std::optional<std::string>& s) {
  if (s)
    text(*s);
  else
    null();
}

// ---------------------------------------------------------------- message forms

namespace {

bool printable(char32_t cp, bool first) {
  // Asked first because the plain space is itself a space separator, a class refused below. Other
  // separators, such as the no-break space, are shown as escapes.
  if (cp == ' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      break;
  }
  // A combining mark at the start has nothing to combine with; show it escaped.
  if (first && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND)) return false;
  return true;
}

void append_hex_escape(std::string& out, char32_t cp) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(cp), 16);
  out += "\\u{";
  out.append(buf, r.ptr);
  out += '}';
}

}  // namespace

std::string json_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    char32_t cp;
    size_t len = decode_utf8(s + i, n - i, cp);
    if (len == 0) {  // not UTF-8: keep the message valid UTF-8
      append_hex_escape(out, 0xFFFD);
      // Moves on by one byte, so a cut sequence gives an escape for each of its bytes: E2 82 41
      // shows two, then A. append_escaped_text would put a single replacement there.
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (printable(cp, i == 0))
          out.append(text.data() + i, len);
        else
          append_hex_escape(out, cp);
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace {
// Shows the kind of each value, which tells Text from Bytes although both are strings in JSON.
// Members keep their stored order: {"a":[1]} gives Map([(Text("a"), Array([Integer(1)]))]).
void debug_into(std::string& out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      out += "Null";
      return;
    case JsonValue::Kind::Bool:
      out += v.as_bool() ? "Bool(true)" : "Bool(false)";
      return;
    case JsonValue::Kind::Integer:
      out += "Integer(" + std::to_string(v.as_integer()) + ")";
      return;
    case JsonValue::Kind::Text:
      out += "Text(" + json_quoted(v.as_text()) + ")";
      return;
    case JsonValue::Kind::Bytes: {
      out += "Bytes([";
      const lv::Bytes& b = v.as_bytes();
      for (size_t i = 0; i < b.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(b[i]);
      }
      out += "])";
      return;
    }
    case JsonValue::Kind::Array: {
      out += "Array([";
      const JsonArray& a = v.as_array();
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ", ";
        debug_into(out, a[i]);
      }
      out += "])";
      return;
    }
    case JsonValue::Kind::Map: {
      out += "Map([";
      const JsonMap& m = v.as_map();
      for (size_t i = 0; i < m.size(); ++i) {
        if (i) out += ", ";
        out += "(Text(" + json_quoted(m[i].key) + "), ";
        debug_into(out, m[i].value);
        out += ")";
      }
      out += "])";
      return;
    }
  }
}
}  // namespace

std::string json_debug(const JsonValue& value) {
  std::string out;
  debug_into(out, value);
  return out;
}

// ---------------------------------------------------------------- parser

namespace {

constexpr size_t kMaxDepth = kJsonMaxDepth;

inline bool is_ws(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline int hex_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end a plain run inside a string: '"', '\\' and controls.
constexpr std::array<bool, 256> make_special() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
// The word test in Parser::string has to stop at each byte marked here, or a quote it passed over
// would be taken as part of the text.
constexpr std::array<bool, 256> kSpecial = make_special();

// Open-addressing set of member indices for the duplicate check of large
// objects; small objects are scanned directly.
class NameSet {
 public:
  static constexpr size_t kLinear = 12;

  // True when `key` is new; members[0..count) are the names so far, and the
  // caller appends key as members[count] afterwards.
  bool insert_if_new(const JsonMember* members, size_t count, std::string_view key) {
    // With fewer than twelve names, comparing them directly needs no table, so small objects
    // allocate nothing for this check.
    if (count < kLinear) {
      for (size_t i = 0; i < count; ++i)
        if (members[i].key == key) return false;
      return true;
    }
    // Reached first when twelve names are there; they were just scanned until now, so they have to
    // be entered before the new one is looked up.
    if (slots_.empty()) {
      slots_.assign(64, 0);
      for (size_t i = 0; i < count; ++i) place(members, i);
    } else if ((count + 1) * 2 > slots_.size()) {
      // Kept at most half full, so the probing loops are sure to meet an empty slot: 64 slots are
      // doubled when the 33rd name comes. The size must stay a power of two for the mask to work.
      slots_.assign(slots_.size() * 2, 0);
      for (size_t i = 0; i < count; ++i) place(members, i);
    }
    size_t mask = slots_.size() - 1;
    for (size_t h = std::hash<std::string_view>{}(key)&mask;; h = (h + 1) & mask) {
      uint32_t s = slots_[h];
      if (s == 0) {
        // Holds the index plus one, as 0 marks an empty slot. It refers to members[count] before
        // that exists, which is why the caller has to append this very key next. Indices stay
        // right when the member vector moves, where pointers wouldn't.
        slots_[h] = static_cast<uint32_t>(count + 1);
        return true;
      }
      if (members[s - 1].key == key) return false;
    }
  }

 private:
  // Enters a name without comparing it, as the names already in the object are known to differ.
  void place(const JsonMember* members, size_t i) {
    size_t mask = slots_.size() - 1;
    size_t h = std::hash<std::string_view>{}(members[i].key) & mask;
    while (slots_[h]) h = (h + 1) & mask;
    slots_[h] = static_cast<uint32_t>(i + 1);
  }
  std::vector<uint32_t> slots_;
};

// A recursive-descent parser over bytes it doesn't own. The first failure stores a message in
// error_ and returns false through all levels, leaving pos_ near the place. It doesn't check UTF-8
// itself, and `value` doesn't skip white space in front of the value, so both are up to the
// caller.
class Parser {
 public:
  Parser(lv::ByteView input, size_t pos, size_t depth, bool secret = false)
      : s_(input.data()), n_(input.size()), pos_(pos), depth_(depth), secret_(secret) {}
  ~Parser() {
    if (!secret_) return;
    // The scratch stacks hold something here just when a failure left containers open; a container
    // that closes takes its part off them.
    for (JsonValue& v : values_) wipe_json(v);
    for (JsonMember& m : members_) {
      lv::wipe(m.key.data(), m.key.size());
      wipe_json(m.value);
    }
  }

  size_t pos() const { return pos_; }
  size_t depth() const { return depth_; }
  std::string& error() { return error_; }

  void skip_ws() {
    while (pos_ < n_ && is_ws(s_[pos_])) ++pos_;
  }
  bool at_end() const { return pos_ >= n_; }

  bool value(JsonValue& out) {
    // Raised before the limit is checked, so scalars count as a level as in the writer. Returns
    // before the decrement below leave it raised; parse_json_value then keeps the cursor's old
    // depth.
    if (++depth_ > kMaxDepth) return fail("json: nested too deeply");
    if (pos_ >= n_) return fail_at("json: unexpected input at byte ", pos_);
    bool ok;
    auto& raw = JsonAccess::raw(out);
    switch (s_[pos_]) {
      case '"': {
        // The text is built inside `out` itself, so after a failure the part already read is where
        // wipe_json finds it.
        std::string& t = raw.emplace<3>();
        ok = string(t);
        break;
      }
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        int64_t i = 0;
        ok = number(i);
        // Stored after success, so a failed number or literal leaves `out` as it was.
        if (ok) raw.emplace<2>(i);
        break;
      }
      case '[':
        ok = array(raw.emplace<5>());
        break;
      case '{':
        ok = object(raw.emplace<6>());
        break;
      case 't':
        ok = literal("true");
        if (ok) raw.emplace<1>(true);
        break;
      case 'f':
        ok = literal("false");
        if (ok) raw.emplace<1>(false);
        break;
      case 'n':
        ok = literal("null");
        if (ok) raw.emplace<0>();
        break;
      default:
        return fail_at("json: unexpected input at byte ", pos_);
    }
    --depth_;
    return ok;
  }

  bool literal(std::string_view lit) {
    // The subtraction needs pos_ to be at most n_, which a caller handing in a cursor must ensure.
    if (n_ - pos_ < lit.size() || std::memcmp(s_ + pos_, lit.data(), lit.size()) != 0)
      return fail_at("json: bad literal at byte ", pos_);
    // What follows the literal isn't examined: for truex this succeeds, and the caller stops at
    // the x.
    pos_ += lit.size();
    return true;
  }

  bool string(std::string& out) {
    if (pos_ >= n_ || s_[pos_] != '"') return fail_at("json: expected '\"' at byte ", pos_);
    ++pos_;
    // Start of the plain bytes not yet copied. They are appended in one piece at the closing quote
    // or at the next backslash, so text without escapes is copied once.
    size_t run = pos_;
    for (;;) {
      // Plain bytes eight at a time: stop at a word holding '"', '\\' or a control.
      while (pos_ + 8 <= n_) {
        uint64_t w;
        std::memcpy(&w, s_ + pos_, 8);
        constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
        // The same test as in word_needs_escape: a hit says that a special byte is in the word,
        // and the table loop below finds it.
        uint64_t hit = ((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w);
        if (hit & highs) break;
        pos_ += 8;
      }
      while (pos_ < n_ && !kSpecial[s_[pos_]]) ++pos_;
      if (pos_ >= n_) return fail("json: unterminated string");
      uint8_t c = s_[pos_];
      if (c == '"') {
        out.append(reinterpret_cast<const char*>(s_ + run), pos_ - run);
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("json: raw control character in a string");
      out.append(reinterpret_cast<const char*>(s_ + run), pos_ - run);
      if (!escape(out)) return false;
      // Escape has moved past its sequence, so the next run begins there. For a\tb this appends a,
      // then the tab, and starts again at b.
      run = pos_;
    }
  }

  bool unicode_escape(uint32_t& v) {
    // Stands at the first hex digit, behind the u. pos_ moves once all four digits have proved
    // good, so a failure leaves it there.
    if (n_ - pos_ < 4) return fail("json: short \\u escape");
    v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = hex_digit(s_[pos_ + k]);
      if (d < 0) return fail("json: bad \\u escape");
      v = (v << 4) | uint32_t(d);
    }
    pos_ += 4;
    return true;
  }

 private:
  // At a backslash inside a string.
  bool escape(std::string& out) {
    ++pos_;
    if (pos_ >= n_) return fail("json: unterminated string");
    uint8_t c = s_[pos_++];
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return fail("json: bad escape");
    }
    uint32_t v;
    if (!unicode_escape(v)) return false;
    // A low surrogate can't come first; the branch below consumes it when it follows its high
    // half.
    if (v >= 0xDC00 && v <= 0xDFFF) return fail("json: lone surrogate");
    if (v >= 0xD800 && v <= 0xDBFF) {
      if (n_ - pos_ < 2 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
        return fail("json: lone surrogate");
      pos_ += 2;
      uint32_t lo;
      if (!unicode_escape(lo)) return false;
      if (lo < 0xDC00 || lo > 0xDFFF) return fail("json: lone surrogate");
      // Each half carries ten bits: D83D and DE00 give 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
      v = 0x10000 + (v - 0xD800) * 0x400 + (lo - 0xDC00);
    }
    append_utf8(out, v);
    return true;
  }

  bool number(int64_t& out) {
    size_t start = pos_;
    bool neg = false;
    if (s_[pos_] == '-') {
      neg = true;
      ++pos_;
    }
    size_t digits = pos_;
    if (pos_ < n_ && s_[pos_] == '0') {
      // A leading zero ends the number. In 01 this yields 0, and the caller then fails at the 1,
      // which is neither a separator nor the end.
      ++pos_;
    } else if (pos_ < n_ && s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < n_ && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return fail_at("json: bad number at byte ", start);
    }
    // Fractions and exponents are refused by their form, even where the value would be whole, as
    // in 1.0 or 1e3.
    if (pos_ < n_ && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E'))
      return fail_at_paren("json: numbers must be integers (byte ", start);
    size_t len = pos_ - digits;
    // Has to come before the loop, since 20 digits could overflow `mag` and wrap round to a number
    // that looks valid.
    if (len > 19) return fail("json: number out of range");
    uint64_t mag = 0;
    for (size_t k = digits; k < pos_; ++k) mag = mag * 10 + (s_[k] - '0');  // 19 digits fit in u64
    constexpr uint64_t kI64Max = uint64_t(std::numeric_limits<int64_t>::max());
    // Numbers beyond int64 and numbers that merely pass kJsonMaxInteger get different messages.
    // The extra 1 admits the smallest int64 to the second test, which then refuses it.
    if (mag > kI64Max + (neg ? 1 : 0)) return fail("json: number out of range");
    if (mag > uint64_t(kJsonMaxInteger)) return fail(kIntegerRange);
    // -0 becomes plain 0, so it is written back without the sign.
    out = neg ? -int64_t(mag) : int64_t(mag);
    return true;
  }

  // Elements and members collect on scratch stacks shared by all levels and
  // move into a vector of the exact size when their container closes, so
  // containers never regrow.
  bool array(JsonArray& out) {
    ++pos_;
    skip_ws();
    if (pos_ < n_ && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    // Entries below `base` belong to enclosing arrays. In [1,[2,3]] the inner array starts at base
    // 1, pushes 2 and 3, moves them out and cuts the stack back to 1 before the outer one pushes
    // the finished inner array.
    size_t base = values_.size();
    for (;;) {
      skip_ws();
      JsonValue v;
      if (!value(v)) return keep_partial(std::move(v));
      values_.push_back(std::move(v));
      skip_ws();
      if (pos_ < n_ && s_[pos_] == ',') {
        // A value must follow the comma, so [1,] fails when `value` meets the bracket.
        ++pos_;
        continue;
      }
      if (pos_ < n_ && s_[pos_] == ']') {
        ++pos_;
        out.reserve(values_.size() - base);
        out.assign(std::make_move_iterator(values_.begin() + ptrdiff_t(base)),
                   std::make_move_iterator(values_.end()));
        // Drops the emptied shells, so the enclosing array again finds just its own elements on
        // top.
        values_.resize(base);
        return true;
      }
      return fail_at("json: expected , or ] at byte ", pos_);
    }
  }

  bool object(JsonMap& out) {
    ++pos_;
    skip_ws();
    if (pos_ < n_ && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    size_t base = members_.size();
    // One set for each object, as equal names in different objects don't clash.
    NameSet names;
    for (;;) {
      skip_ws();
      JsonMember m;
      if (!string(m.key)) return keep_partial(std::move(m));
      if (!names.insert_if_new(members_.data() + base, members_.size() - base, m.key))
        return fail("json: duplicate member name " + json_quoted(m.key));
      skip_ws();
      if (pos_ >= n_ || s_[pos_] != ':') return fail_at("json: expected ':' at byte ", pos_);
      ++pos_;
      skip_ws();
      if (!value(m.value)) return keep_partial(std::move(m));
      members_.push_back(std::move(m));
      skip_ws();
      if (pos_ < n_ && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < n_ && s_[pos_] == '}') {
        ++pos_;
        out.reserve(members_.size() - base);
        out.assign(std::make_move_iterator(members_.begin() + ptrdiff_t(base)),
                   std::make_move_iterator(members_.end()));
        members_.resize(base);
        return true;
      }
      return fail_at("json: expected , or } at byte ", pos_);
    }
  }

  bool fail(std::string msg) {
    error_ = std::move(msg);
    return false;
  }
  // A value cut short by a failure: in a secret parse it stays on the scratch
  // stack for the destructor to wipe. Always answers false.
  bool keep_partial(JsonValue&& v) {
    if (secret_) values_.push_back(std::move(v));
    return false;
  }
  bool keep_partial(JsonMember&& m) {
    if (secret_) members_.push_back(std::move(m));
    return false;
  }
  bool fail_at(const char* prefix, size_t at) { return fail(prefix + std::to_string(at)); }
  bool fail_at_paren(const char* prefix, size_t at) {
    return fail(prefix + std::to_string(at) + ")");
  }

  const uint8_t* s_;
  size_t n_;
  size_t pos_;
  size_t depth_;
  bool secret_;
  std::string error_;
  std::vector<JsonValue> values_;
  std::vector<JsonMember> members_;
};

}  // namespace

namespace {

lv::Result<JsonValue> parse_whole(lv::ByteView input, bool secret) {
  // Comes before parsing because the parser copies string bytes unchecked, so this is what makes
  // the texts in the result valid UTF-8.
  if (!valid_utf8(input.data(), input.size())) return lv::err("json: invalid UTF-8");
  Parser p(input, 0, 0, secret);
  p.skip_ws();
  JsonValue v;
  bool ok = p.value(v);
  if (ok) p.skip_ws();
  if (ok && p.at_end()) return v;
  // Covers a value cut short at the top level and a complete one with data behind it. Parts left
  // on the scratch stacks are wiped by the parser's destructor.
  if (secret) wipe_json(v);
  if (!ok) return lv::err(std::move(p.error()));
  return lv::err("json: trailing data at byte " + std::to_string(p.pos()));
}

}  // namespace

lv::Result<JsonValue> parse_json_bytes(lv::ByteView input) { return parse_whole(input, false); }
lv::Result<JsonValue> parse_secret_json_bytes(lv::ByteView input) {
  return parse_whole(input, true);
}

// Wipes texts, byte strings and member names in place, through all levels. The tree keeps its
// shape, and numbers and booleans keep their values.
void wipe_json(JsonValue& value) {
  auto& raw = JsonAccess::raw(value);
  if (auto* t = std::get_if<3>(&raw)) lv::wipe(t->data(), t->size());
  if (auto* b = std::get_if<4>(&raw)) lv::wipe(b->data(), b->size());
  if (auto* a = std::get_if<5>(&raw))
    for (JsonValue& e : *a) wipe_json(e);
  if (auto* m = std::get_if<6>(&raw))
    for (JsonMember& e : *m) {
      lv::wipe(e.key.data(), e.key.size());
      wipe_json(e.value);
    }
}

bool json_valid_utf8(lv::ByteView input) { return valid_utf8(input.data(), input.size()); }

lv::Result<JsonValue> parse_json_value(JsonCursor& cursor) {
  Parser p(cursor.input, cursor.pos, cursor.depth);
  JsonValue v;
  bool ok = p.value(v);
  // The position moves on failure too, to where parsing stopped, so a caller that wants to try
  // something else must have saved the old one. White space before the value isn't skipped.
  cursor.pos = p.pos();
  cursor.depth = ok ? p.depth() : cursor.depth;
  if (!ok) return lv::err(std::move(p.error()));
  return v;
}

lv::Result<std::string> parse_json_string(JsonCursor& cursor) {
  Parser p(cursor.input, cursor.pos, cursor.depth);
  std::string s;
  bool ok = p.string(s);
  cursor.pos = p.pos();
  if (!ok) return lv::err(std::move(p.error()));
  return s;
}

// Returns the `value` passed in once the literal matches; otherwise the cursor stays where it was.
lv::Result<JsonValue> expect_json_literal(JsonCursor& cursor, std::string_view literal,
                                          JsonValue value) {
  Parser p(cursor.input, cursor.pos, cursor.depth);
  if (!p.literal(literal)) return lv::err(std::move(p.error()));
  cursor.pos = p.pos();
  return value;
}

// The cursor must stand at the first hex digit. A surrogate half is returned as it is: pairing two
// of them is left to the caller.
lv::Result<uint32_t> parse_json_unicode_escape(JsonCursor& cursor) {
  Parser p(cursor.input, cursor.pos, cursor.depth);
  uint32_t v;
  if (!p.unicode_escape(v)) return lv::err(std::move(p.error()));
  cursor.pos = p.pos();
  return v;
}

// ---------------------------------------------------------------- raw pieces

namespace {

// Cuts a container into slices of the input by matching brackets and strings, without building
// values. What lies between the brackets isn't judged: [1 2] passes as one slice and fails when it
// is parsed.
class PieceReader {
 public:
  explicit PieceReader(lv::ByteView input) : in_(input), s_(input.data()), n_(input.size()) {}

  void skip_ws() {
    while (pos_ < n_ && is_ws(s_[pos_])) ++pos_;
  }
  bool at(uint8_t c) const { return pos_ < n_ && s_[pos_] == c; }
  size_t pos() const { return pos_; }
  void step() { ++pos_; }
  lv::Error fail_at(const char* prefix) const { return lv::err(prefix + std::to_string(pos_)); }

  // Opens the container: false (and nothing moved) when another value starts here.
  bool open(uint8_t c) {
    skip_ws();
    if (!at(c)) return false;
    ++pos_;
    skip_ws();
    return true;
  }

  // The raw text of the value at the cursor. Brackets are matched on a stack
  // of their own, so no input nests the recursion.
  lv::Result<lv::ByteView> value() {
    const size_t start = pos_;
    // The closing brackets still owed, innermost last. For {"a":[1,2]} it grows to two entries and
    // is empty again at the last brace, which ends the slice.
    std::vector<uint8_t> closers;
    do {
      if (pos_ >= n_) return fail_at("json: unexpected input at byte ");
      const uint8_t c = s_[pos_];
      if (c == '"') {
        // Strings are skipped whole, so a bracket inside one isn't counted.
        LV_CHECK(skip_string());
      } else if (c == '[' || c == '{') {
        closers.push_back(c == '[' ? ']' : '}');
        ++pos_;
      } else if (c == ']' || c == '}') {
        // The closer must match the innermost open bracket, so [} is refused here already.
        if (closers.empty() || closers.back() != c)
          return fail_at("json: unexpected input at byte ");
        closers.pop_back();
        ++pos_;
      } else if (closers.empty()) {
        // A scalar: its bytes up to the next separator, judged when it is parsed.
        while (pos_ < n_ && !is_ws(s_[pos_]) && s_[pos_] != ',' && s_[pos_] != ']' &&
               s_[pos_] != '}' && s_[pos_] != ':')
          ++pos_;
        // Nothing was taken, so a separator stands where a value should, as in [,1].
        if (pos_ == start) return fail_at("json: unexpected input at byte ");
      } else {
        ++pos_;
      }
    } while (!closers.empty());
    return lv::ByteView(s_ + start, pos_ - start);
  }

  lv::Result<std::string> name() {
    // Names are decoded here while values stay raw, so that two spellings of one name can be found
    // equal. Reading a string doesn't look at the depth, hence 0.
    JsonCursor c{in_, pos_, 0};
    std::string out = LV_TRY(parse_json_string(c));
    pos_ = c.pos;
    return out;
  }

  lv::Status end() {
    skip_ws();
    if (pos_ != n_) return fail_at("json: trailing data at byte ");
    return {};
  }

 private:
  lv::Status skip_string() {
    ++pos_;
    while (pos_ < n_) {
      const uint8_t c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return lv::err("json: raw control character in a string");
      // A backslash takes the next byte with it, so an escaped quote doesn't end the string. After
      // a backslash at the very end pos_ is one past the input, and the loop ends in the error
      // below. Whether the escape is valid shows at parsing.
      pos_ += c == '\\' ? 2 : 1;
    }
    return lv::err("json: unterminated string");
  }

  lv::ByteView in_;
  const uint8_t* s_;
  size_t n_;
  size_t pos_ = 0;
};

}  // namespace

// The slices point into `input`, which must outlive them. An input that doesn't open with a
// bracket gets the kJsonWrongShape tag, so a caller can tell another kind of value from a
// malformed array.
lv::Result<std::vector<lv::ByteView>> json_array_pieces(lv::ByteView input) {
  if (!valid_utf8(input.data(), input.size())) return lv::err("json: invalid UTF-8");
  PieceReader r(input);
  if (!r.open('[')) return lv::Error::tagged(kJsonWrongShape, "json: not an array");
  std::vector<lv::ByteView> out;
  if (r.at(']')) {
    r.step();
  } else {
    for (;;) {
      r.skip_ws();
      out.push_back(LV_TRY(r.value()));
      r.skip_ws();
      if (r.at(',')) {
        r.step();
        continue;
      }
      if (r.at(']')) {
        r.step();
        break;
      }
      return r.fail_at("json: expected , or ] at byte ");
    }
  }
  // Just white space may follow the closing bracket.
  LV_CHECK(r.end());
  return out;
}

lv::Result<std::vector<JsonPiece>> json_object_pieces(lv::ByteView input) {
  if (!valid_utf8(input.data(), input.size())) return lv::err("json: invalid UTF-8");
  PieceReader r(input);
  if (!r.open('{')) return lv::Error::tagged(kJsonWrongShape, "json: not an object");
  std::vector<JsonPiece> out;
  std::set<std::string, std::less<>> names;
  if (r.at('}')) {
    r.step();
  } else {
    for (;;) {
      r.skip_ws();
      JsonPiece piece;
      piece.name = LV_TRY(r.name());
      // The set serves the duplicate check alone; the pieces come back in input order.
      if (!names.insert(piece.name).second)
        return lv::err("json: duplicate member name " + json_quoted(piece.name));
      r.skip_ws();
      if (!r.at(':')) return r.fail_at("json: expected ':' at byte ");
      r.step();
      r.skip_ws();
      piece.value = LV_TRY(r.value());
      out.push_back(std::move(piece));
      r.skip_ws();
      if (r.at(',')) {
        r.step();
        continue;
      }
      if (r.at('}')) {
        r.step();
        break;
      }
      return r.fail_at("json: expected , or } at byte ");
    }
  }
  LV_CHECK(r.end());
  return out;
}

// ---------------------------------------------------------------- bridge values

namespace {

bool valid_utf8_text(const std::string& s) {
  return valid_utf8(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Depth counts every value, as the parser's does.
lv::Result<JsonValue> from_bridge(const nlohmann::json& v, size_t depth) {
  using T = nlohmann::json::value_t;
  // Refused before the value is converted, so the recursion goes no deeper than one step past the
  // limit.
  if (depth > kMaxDepth) return lv::err("json: nested too deeply");
  switch (v.type()) {
    case T::null:
      return JsonValue::null();
    case T::boolean:
      return JsonValue::boolean(v.get<bool>());
    // nlohmann keeps signed and unsigned integers apart, and its parser stores non-negative ones
    // as unsigned, so both cases are needed and both are held to the same range.
    case T::number_integer: {
      const int64_t i = v.get<int64_t>();
      if (i > kJsonMaxInteger || i < -kJsonMaxInteger) return lv::err(kIntegerRange);
      return JsonValue::integer(i);
    }
    case T::number_unsigned: {
      const uint64_t u = v.get<uint64_t>();
      // Compared as unsigned: a number above the int64 range would turn negative if it were cast
      // first.
      if (u > uint64_t(kJsonMaxInteger)) return lv::err(kIntegerRange);
      return JsonValue::integer(int64_t(u));
    }
    case T::number_float:
      return lv::err("json: numbers must be integers");
    case T::string: {
      const auto& s = v.get_ref<const std::string&>();
      // An nlohmann string can hold arbitrary bytes when code puts them there, so texts and keys
      // are checked here as parsed input is.
      if (!valid_utf8_text(s)) return lv::err("json: invalid UTF-8");
      return JsonValue::text(s);
    }
    case T::array: {
      JsonArray out;
      out.reserve(v.size());
      for (const nlohmann::json& e : v) out.push_back(LV_TRY(from_bridge(e, depth + 1)));
      return JsonValue::array(std::move(out));
    }
    case T::object: {
      // The bridge's objects hold each key once, so no duplicate check is needed.
      JsonMap out;
      out.reserve(v.size());
      for (const auto& [key, e] : v.items()) {
        if (!valid_utf8_text(key)) return lv::err("json: invalid UTF-8");
        // Converted before the member is built: a failure must not leave a
        // half-built member behind.
        JsonValue converted = LV_TRY(from_bridge(e, depth + 1));
        out.push_back(JsonMember{key, std::move(converted)});
      }
      return JsonValue::map(std::move(out));
    }
    // Neither has a JSON form. They are named instead of caught by a default, so the compiler can
    // point out a kind that isn't handled.
    case T::binary:
    case T::discarded:
      break;
  }
  return lv::err("json: not a JSON value");
}

}  // namespace

lv::Result<JsonValue> json_from_bridge(const nlohmann::json& value) {
  // Starts at 1, the depth the parser gives a top-level value.
  return from_bridge(value, 1);
}

}  // namespace lorvane
