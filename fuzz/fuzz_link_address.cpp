// Link addresses are typed or scanned by the user from another device's
// screen: any text gives a key (and maybe a hash and a server) or one of the
// two refusals, and what is read writes back to an address that reads the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/devices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto read = lorvane::read_link_address(text);
  if (!read.ok()) {
    const std::string& e = read.error().text();
    if (e != "that doesn't look like a link code" && e != "that link code is the wrong length")
      __builtin_trap();
    return 0;
  }
  if (read->hpke_hash) {
    auto again = lorvane::read_link_address(
        lorvane::format_link_address(read->device, *read->hpke_hash, "x.test"));
    if (!again.ok() || again->device != read->device || again->hpke_hash != read->hpke_hash ||
        again->server != std::optional<std::string>("x.test"))
      __builtin_trap();
  }
  return 0;
}
