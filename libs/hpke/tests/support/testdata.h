// Helpers for reading the public test vectors.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#include "lv/bytes.h"
#include "lv/codec.h"

namespace hpke_test {

inline std::string testdata_path(const std::string& rel) {
  return std::string(LORVANE_TESTDATA_DIR) + "/" + rel;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Opening a missing file does not throw by itself; without this check the caller would get an
  // empty string and fail later, with no path named.
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline nlohmann::json read_json(const std::string& rel) {
  return nlohmann::json::parse(read_text(testdata_path(rel)));
}

inline lv::Bytes unhex(const std::string& s) {
  auto b = lv::hex_decode(s);
  // Throwing keeps a typo in the vectors from passing as an expected refusal; the quote stops
  // after 40 characters because values can be long.
  if (!b) throw std::runtime_error("bad hex in test data: " + s.substr(0, 40));
  return *b;
}

inline std::string hex(lv::ByteView b) { return lv::hex_encode(b); }

}  // namespace hpke_test
