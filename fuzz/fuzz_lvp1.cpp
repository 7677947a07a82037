// Reading profile files on hostile bytes: in a keyed folder, a keyed folder
// that still accepts plain files, and a folder without a key. Also checks that
// the input sealed in the file format opens back to itself.
#include <cstddef>
#include <cstdint>

#include "lv/crypto.h"
#include "platform.h"

using namespace lorvane;

namespace {

const lv::Secret& key() {
  static const lv::Secret k(32, 0x5a);
  return k;
}

void setup() {
  static bool done = [] {
    set_profile_key("/fuzz/keyed", key());
    set_profile_key("/fuzz/migrating", key(), PlainFiles::accept);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup();
  lv::ByteView input(data, size);
  (void)open_profile_bytes("/fuzz/keyed/state.json", input);
  (void)open_profile_bytes("/fuzz/migrating/chats.json", input);
  (void)open_profile_bytes("/fuzz/plain/state.json", input);
  (void)open_profile_bytes("/fuzz/keyed/", input);

  // Round trip: the input as content, sealed by hand in the LVP1 layout.
  lv::Bytes nonce(12, size ? data[0] : 0);
  auto ct = lv::aes_gcm_seal(view(key()), nonce, lv::view("mls.json"), input);
  if (!ct.ok()) __builtin_trap();
  lv::Bytes file = lv::concat({lv::view("LVP1"), nonce, *ct});
  auto back = open_profile_bytes("/fuzz/keyed/mls.json", file);
  if (!back.ok() || *back != lv::to_bytes(input)) __builtin_trap();
  if (open_profile_bytes("/fuzz/keyed/other.json", file).ok()) __builtin_trap();
  return 0;
}
