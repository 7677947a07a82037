// Pending link records and typed confirmation codes come from files and
// users: any bytes must give an address or none, and a code of symbols only.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string code = lorvane::normalize_link_code(text);
  for (char c : code)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) || c == 'I' || c == 'L' || c == 'O')
      __builtin_trap();
  auto record = lorvane::parse_json_bytes(lv::ByteView(data, size));
  if (record.ok()) {
    auto link = lorvane::pending_link_address(*record);
    if (link && link->address.rfind("link-", 0) != 0) __builtin_trap();
  }
  return 0;
}
