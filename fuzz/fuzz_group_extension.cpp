// The group record of a group context from arbitrary bytes: a record that
// reads must write back to bytes that read as the same record.
#include <cstdint>
#include <cstdlib>

#include "client/group_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ext = lorvane::read_group_extension(lv::ByteView(data, size));
  if (!ext.ok()) return 0;
  auto bytes = lorvane::write_group_extension(*ext);
  if (!bytes.ok()) std::abort();
  auto again = lorvane::read_group_extension(lv::view(*bytes));
  if (!again.ok() || !lorvane::same_group_extension(*ext, *again)) std::abort();
  auto twice = lorvane::write_group_extension(*again);
  if (!twice.ok() || *twice != *bytes) std::abort();
  return 0;
}
