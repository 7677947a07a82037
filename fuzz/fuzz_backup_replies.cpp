// The homeserver's backup list and segments: any reply gives a list of
// segments (those without a usable number left out), and any segment text a
// header test without a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/backup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = lorvane::parse_json_bytes(lv::ByteView(data, size));
  if (value.ok()) {
    for (const lorvane::BackupSegment& s : lorvane::read_backup_list(*value))
      if (s.seq > static_cast<uint64_t>(lorvane::kJsonMaxInteger)) __builtin_trap();
    (void)lorvane::json_get_bytes(*value, "ct");
  }
  (void)lorvane::backup_text_starts_with_header(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
