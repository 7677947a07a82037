// Any bytes as a pasted invite: parse without crashing; what parses keeps the
// shape the add flow relies on and parses the same once written back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/contacts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = lorvane::parse_invite_code(text);
  if (!parsed.ok()) return 0;
  const std::string& h = parsed->handle;
  if (h.empty() || h.find('@') != std::string::npos || h.find('.') == std::string::npos)
    std::abort();
  std::string again = "@" + h;
  if (parsed->code) {
    const std::string& c = *parsed->code;
    if (c.empty() || c.size() > lorvane::kMaxInviteCodeBytes) std::abort();
    if (!std::all_of(c.begin(), c.end(), [](char ch) {
          return ch == '-' || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                 (ch >= '0' && ch <= '9');
        }))
      std::abort();
    again += "::" + c;
  } else if (h.find('/') != std::string::npos) {
    std::abort();
  }
  auto back = lorvane::parse_invite_code(lorvane::invite_web_link(again));
  if (!back.ok() || !(*back == *parsed)) std::abort();
  return 0;
}
