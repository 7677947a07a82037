// The notification link reader on hostile command-line arguments: never a
// crash, and whatever it reads writes back to a link that reads the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "links.h"

using namespace lorvane::shell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string arg(reinterpret_cast<const char*>(data), size);
  for (const std::string& a :
       {arg, "lorvane://notification?" + arg, "lorvane://notification/?" + arg}) {
    auto t = read_notification_link(a);
    if (!t) continue;
    auto back = read_notification_link(write_notification_link(t->chat, t->account));
    if (!back || *back != *t) __builtin_trap();
  }
  return 0;
}
