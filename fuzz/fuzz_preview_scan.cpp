// Any bytes as a fetched page: the scanner reads them as the command does
// (invalid UTF-8 replaced) and never crashes; every entry's key is lower
// case, the summary is trimmed, and decoding never grows a text and leaves
// one without "&" untouched.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/previews.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string text = lorvane::replace_invalid_utf8(raw);
  for (const lorvane::MetaEntry& e : lorvane::scan_meta_entries(text)) {
    for (char c : e.key)
      if (c >= 'A' && c <= 'Z') std::abort();
  }
  const lorvane::PageSummary s = lorvane::summarize_page(text);
  if (lorvane::trim_white_space(s.title) != s.title || lorvane::trim_white_space(s.desc) != s.desc)
    std::abort();
  if (s.picture && s.picture->empty()) std::abort();

  const std::string decoded = lorvane::decode_html_entities(raw);
  // The longest reference ("&#x10FFFF;" and the like) is never shorter than
  // what it stands for.
  if (decoded.size() > raw.size()) std::abort();
  if (raw.find('&') == std::string_view::npos && decoded != raw) std::abort();
  return 0;
}
