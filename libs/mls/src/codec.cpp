/*
 * Writes and reads the variable-length integers that prefix vectors, and takes bounds-checked
 * big-endian numbers from a byte view. Reading errors are sticky: the first one is kept at the
 * root reader, and later reads give empty views or zeros. A zero is therefore no proof of success,
 * and callers have to check for failure.
 */
#include "mls/codec.h"

namespace mls::tls {

void Writer::varint(uint64_t v) {
  if (v < 0x40) {
    u8(static_cast<uint8_t>(v));
  } else if (v < 0x4000) {
    u16(static_cast<uint16_t>(0x4000 | v));
  } else if (v <= kMaxVarint) {
    u32(static_cast<uint32_t>(0x80000000u | v));
  } else {
    fail("vector too long");
  }
}

// The body is already in out_ from start on, and its length is known only now, so the prefix is
// inserted before it and the body moves up. A body of 100 bytes gets the prefix 0x40 0x64.
void Writer::finish_block(size_t start) {
  size_t len = out_.size() - start;
  Writer prefix;
  prefix.varint(len);
  if (!prefix.ok()) {
    fail(prefix.error());
    return;
  }
  Bytes p = prefix.take();
  out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(start), p.begin(), p.end());
}

void Reader::fail(std::string message) {
  Reader* r = root();
  if (!r->failed_) {
    r->failed_ = true;
    r->error_ = std::move(message);
  }
}

ByteView Reader::take(size_t n) {
  if (failed()) return {};
  if (n > remaining()) {
    fail("short input");
    // Skips the rest, so that no bytes remain to be read after a short input.
    pos_ = data_.size();
    return {};
  }
  ByteView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

uint64_t Reader::be(int n) {
  ByteView b = take(static_cast<size_t>(n));
  if (b.size() != static_cast<size_t>(n)) return 0;
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

// The top two bits of the first byte give the width: 1, 2 or 4 bytes. Each value has one accepted
// encoding: 0x40 0x05 is refused because 5 fits in one byte.
uint64_t Reader::varint() {
  if (failed()) return 0;
  if (empty()) {
    fail("short input");
    return 0;
  }
  uint8_t first = data_[pos_];
  switch (first >> 6) {
    case 0:
      return u8();
    case 1: {
      uint64_t v = u16() & 0x3fff;
      if (!failed() && v < 0x40) fail("non-minimal length");
      return v;
    }
    case 2: {
      uint64_t v = u32() & 0x3fffffff;
      if (!failed() && v < 0x4000) fail("non-minimal length");
      return v;
    }
    default:
      fail("bad length prefix");
      return 0;
  }
}

}  // namespace mls::tls
