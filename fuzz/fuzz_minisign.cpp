// The minisign key and signature readers on hostile bytes, and a check of
// whatever they accept against a fixed file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "minisign.h"

using namespace lorvane::shell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto key = parse_minisign_key(text);
  (void)parse_release_key(text);
  auto sig = parse_minisign_signature(text);
  if (key && sig) {
    const std::string file = "installer";
    (void)minisign_verify(*key, *sig, lv::view(file));
  }
  if (sig) {
    MinisignKey zero;
    zero.id = sig->key_id;
    MinisignVerifier v(zero, *sig);
    v.update(lv::view(text));
    (void)v.finish(lv::view(text));
  }
  return 0;
}
