// A link proof comes from the homeserver, which anyone can write to: the
// reply is refused with a clear error, or it is well signed by the device
// being approved, names this account, and carries the HPKE key whose hash
// the address gave.
#include <cstddef>
#include <cstdint>

#include "client/devices.h"
#include "lv/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  lorvane::PendingApproval pending;
  pending.device.fill(data[0]);
  if (data[0] & 1) pending.hpke_hash = lorvane::Key32{};
  if (data[0] & 2) pending.code = "ABCD-1234";
  auto reply = lorvane::parse_json_bytes(lv::ByteView(data + 1, size - 1));
  if (!reply.ok()) return 0;
  auto checked = lorvane::check_link_proof(*reply, pending, "gv:aaaaaaaaaaaaaaaaaaaaaaaa");
  if (checked.ok() && pending.hpke_hash) {
    if (!checked->hpke || lv::sha256(lv::view(*checked->hpke)) != lv::Bytes(32, 0))
      __builtin_trap();
  }
  return 0;
}
