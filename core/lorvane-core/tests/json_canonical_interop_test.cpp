// Canonical text agrees byte for byte with an independent RFC 8785
// implementation (npm "canonicalize" under node) on random integer-only values.
#include <gtest/gtest.h>

#include <random>

#include "interop/node_peer.h"
#include "json.h"

namespace lorvane {
namespace {

// Keys and text fragments that stress ordering and escaping: astral versus
// U+E000..U+FFFF, prefixes, case, digits, controls, quotes, DEL, combining marks.
const std::string kFragments[] = {
    "",
    "a",
    "b",
    "aa",
    "B",
    "1",
    "10",
    "2",
    "\xC3\xA9",
    "e\xCC\x81",
    "\xEF\xBC\x81",
    "\xF0\x9F\x98\x80",
    "\xF0\x90\x80\x80",
    "\xF4\x8F\xBF\xBF",
    "\xEE\x80\x80",
    "\xED\x9F\xBF",
    "\xEF\xBF\xBD",
    "\x7f",
    "\"",
    "\\",
    "/",
    "\t",
    "\n",
    "\x01",
    "\x1f",
    "\b",
    "\f",
    "\r",
    std::string("\0", 1),
    "\xE2\x80\xA8",
    "\xE2\x80\xAE",
    "key",
    "Key",
    "k-e_y",
};

// Seeded source of random JSON values. Every choice is drawn from rng_, so one seed gives the same
// documents on each run and a mismatch can be replayed. Adding, dropping or reordering a draw
// changes all values after it.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // Joins up to five fragments. Since a fragment may itself be empty, the result can be too, and
  // half of those become a single NUL, so that both names turn up.
  std::string text() {
    std::string s;
    size_t n = pick(6);
    for (size_t i = 0; i < n; ++i) s += fragment();
    if (s.empty() && pick(2)) s += std::string(1, '\0');
    return s;
  }

  JsonValue value(int depth) {
    // Below depth 4 only the four leaf cases can be drawn, which ends the recursion: containers
    // sit at depths 0 to 4, and a value at depth 5 is a leaf.
    switch (depth > 4 ? pick(4) : pick(7)) {
      case 0:
        return JsonValue::null();
      case 1:
        return JsonValue::boolean(pick(2));
      case 2: {
        static const int64_t edges[] = {0, 1, -1, kJsonMaxInteger, -kJsonMaxInteger, 1000000, -42};
        // The remainder runs from 0 to twice kJsonMaxInteger, so subtracting the maximum covers
        // the whole allowed range, both ends included.
        return pick(2) ? JsonValue::integer(edges[pick(7)])
                       : JsonValue::integer(int64_t(rng_() % (2 * uint64_t(kJsonMaxInteger) + 1)) -
                                            kJsonMaxInteger);
      }
      case 3:
        return pick(3) ? json_text(text()) : JsonValue::bytes(bytes());
      case 4:
      case 5: {
        JsonValue a = JsonValue::array();
        for (size_t i = pick(5); i > 0; --i) a.push_element(value(depth + 1));
        return a;
      }
      default: {
        JsonValue m = JsonValue::map();
        std::vector<std::string> used;
        for (size_t i = pick(30); i > 0; --i) {
          std::string k = text();
          // A repeated name is dropped because the parser refuses duplicates, so a map may end up
          // with fewer members than were drawn.
          if (std::find(used.begin(), used.end(), k) != used.end()) continue;
          used.push_back(k);
          m.push_member(k, value(depth + 1));
        }
        return m;
      }
    }
  }

 private:
  // Gives 0 to n - 1; n must not be 0.
  size_t pick(size_t n) { return rng_() % n; }
  std::string fragment() { return kFragments[pick(std::size(kFragments))]; }
  lv::Bytes bytes() {
    lv::Bytes b(pick(9));
    for (auto& x : b) x = uint8_t(rng_());
    return b;
  }
  std::mt19937_64 rng_;
};

// Insertion order with white space: what a peer might send, not canonical.
void write_loose(const JsonValue& v, std::string& out) {
  if (const JsonMap* m = v.if_map()) {
    out += "{ ";
    for (size_t i = 0; i < m->size(); ++i) {
      if (i) out += " ,\t";
      (void)write_json(JsonValue::text((*m)[i].key), out);
      out += " : ";
      write_loose((*m)[i].value, out);
    }
    out += " }";
  } else if (const JsonArray* a = v.if_array()) {
    out += "[ ";
    for (size_t i = 0; i < a->size(); ++i) {
      if (i) out += ", ";
      write_loose((*a)[i], out);
    }
    // A carriage return is fine here, but a line feed would split the document, as write_lines
    // puts one on each line.
    out += "\r\t]";
  } else {
    (void)write_json(v, out);
  }
}

TEST(JsonCanonicalInterop, MatchesRfc8785Peer) {
  if (!testing::node_available()) GTEST_SKIP() << "node is not installed";
  Gen gen(20261215);
  std::vector<std::string> loose, ours;
  loose.push_back(R"({"b":1,"a":2,"aa":3,"B":4,"-0":-0,"x":[-0, 0]})");
  for (int i = 0; i < 400; ++i) {
    JsonValue v = gen.value(0);
    std::string l;
    write_loose(v, l);
    loose.push_back(l);
  }
  // Our side starts from the loose text as well, so parser and writer are tested together. The
  // fixed first line should come out as {"-0":0,"B":4,"a":2,"aa":3,"b":1,"x":[0,0]}.
  for (const auto& l : loose) {
    auto parsed = parse_json_bytes(l);
    ASSERT_TRUE(parsed.ok()) << l << ": " << parsed.error().text();
    ours.push_back(*write_json_text(*parsed));
  }
  testing::ScratchDir dir;
  testing::write_lines(dir.path() / "in", loose);
  testing::run_peer({"canonical", (dir.path() / "in").string(), (dir.path() / "out").string()});
  auto theirs = testing::read_lines(dir.path() / "out");
  // A failed assertion in run_peer returns only from run_peer. This check then stops the test
  // before the loop indexes lines that were not written.
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << "input: " << loose[i];
}

}  // namespace
}  // namespace lorvane
