// The plaintext of an opened link bundle may have been sealed by anyone who
// holds the new device's HPKE public key: it is refused, or it is a verified
// "link-bundle" envelope for this account and this device.
#include <cstddef>
#include <cstdint>

#include "client/devices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lorvane::Key32 device{};
  device.fill(5);
  auto read = lorvane::read_signed_link_bundle(lv::ByteView(data, size),
                                               "gv:aaaaaaaaaaaaaaaaaaaaaaaa", device);
  if (read.ok()) {
    auto id = lorvane::json_get_text(read->body, "id");
    if (!id.ok() || *id != "gv:aaaaaaaaaaaaaaaaaaaaaaaa") __builtin_trap();
  }
  return 0;
}
