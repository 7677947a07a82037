// A key package claimed from a homeserver, from arbitrary bytes: decoded,
// validated and its member named, or refused without a crash.
#include <cstdint>
#include <cstdlib>

#include "client/group_state.h"
#include "client/membership.h"
#include "mls/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lv::ByteView in(data, size);
  auto read = lorvane::read_claimed_key_package(in);
  auto parsed = lorvane::parse_claimed_key_package(in);
  if (read.ok()) {
    // What reads is a whole, valid package whose encoding is the input.
    if (!parsed.ok()) std::abort();
    auto bytes = mls::encode(read->key_package);
    if (!bytes.ok() || *bytes != lv::Bytes(in.begin(), in.end())) std::abort();
  }
  return 0;
}
