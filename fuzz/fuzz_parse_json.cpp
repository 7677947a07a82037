// Any bytes: the parser returns a value or an error, never crashes; what it
// accepts writes canonically, and the canonical text is a fixed point. The
// parse for secret-holding files gives the same answer, and wiping what it
// returns leaves a value of the same shape.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = lorvane::parse_json_bytes(lv::ByteView(data, size));
  auto secret = lorvane::parse_secret_json_bytes(lv::ByteView(data, size));
  if (secret.ok() != parsed.ok()) std::abort();
  if (secret.ok()) {
    if (!(*secret == *parsed)) std::abort();
    lorvane::wipe_json(*secret);
    if (secret->kind() != parsed->kind()) std::abort();
  } else if (secret.error().text() != parsed.error().text()) {
    std::abort();
  }
  if (!parsed.ok()) {
    if (parsed.error().text().rfind("json: ", 0) != 0) std::abort();
    return 0;
  }
  auto text = lorvane::write_json_text(*parsed);
  if (!text.ok()) std::abort();  // parsed integers are always in range
  auto again = lorvane::parse_json_bytes(*text);
  if (!again.ok()) std::abort();
  auto text2 = lorvane::write_json_text(*again);
  if (!text2.ok() || *text2 != *text) std::abort();
  (void)lorvane::json_debug(*parsed);
  return 0;
}
