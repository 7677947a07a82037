// Wrapped copies of the account key come from the homeserver: any JSON is a
// copy or a refusal, and a copy written back reads the same.
#include <cstddef>
#include <cstdint>

#include "account.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = lorvane::parse_json_bytes(lv::ByteView(data, size));
  if (!value.ok()) return 0;
  auto wrap = lorvane::parse_key_wrap(*value);
  if (!wrap.ok()) return 0;
  auto again = lorvane::parse_key_wrap(lorvane::write_key_wrap(*wrap));
  if (!again.ok() || !(*again == *wrap)) __builtin_trap();
  lorvane::Key16 key{};
  (void)lorvane::unwrap_account_key(*wrap, "gv:aaaaaaaaaaaaaaaaaaaaaaaa", key);
  return 0;
}
