// The release manifest and version readers on hostile bytes: the manifest's
// members, a platform entry with its signature, and version texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "updates.h"

using namespace lorvane::shell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_discarded()) {
    for (const char* key : {"linux-x86_64-deb", ""}) {
      ManifestView v = read_manifest(doc, key);
      if (v.entry) (void)read_release_entry(*v.entry);
      (void)newer_than(parse_version(v.version), parse_version("0.1.1-rc.6"));
    }
  }
  Version a = parse_version(text);
  Version b = parse_version(text.substr(0, size / 2));
  // Precedence is a strict order.
  if (newer_than(a, b) && newer_than(b, a)) __builtin_trap();
  if (newer_than(a, a)) __builtin_trap();
  return 0;
}
