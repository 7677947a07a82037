// "chats.json" and the legacy "history.json" from arbitrary bytes. Whatever
// the reader accepts, the writer writes, and reading that back is stable.
#include <cstdint>
#include <cstdlib>

#include "client/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lv::ByteView in(data, size);
  lorvane::ChatMap chats = lorvane::read_chats_file(in);
  auto once = lorvane::chats_file_bytes(chats);
  if (once.ok()) {
    // Values too deep to keep are dropped by the writer, so compare writes.
    lorvane::ChatMap again = lorvane::read_chats_file(lv::view(*once));
    auto twice = lorvane::chats_file_bytes(again);
    if (!twice.ok() || *twice != *once) std::abort();
  }
  (void)lorvane::migrate_history_file("gv:me", {}, in);
  return 0;
}
