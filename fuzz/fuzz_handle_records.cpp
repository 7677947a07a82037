// Any bytes as a domain's handle file, and as the character-strings of its
// TXT records (split at NUL bytes into records): the readers answer a record
// or a problem text, never crash, and every text they make is valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/handles.h"
#include "json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const lv::ByteView input(data, size);
  (void)lorvane::read_handle_file(input, "https://x.test/.well-known/gostavel/handle");

  std::vector<std::string> texts;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == 0) {
      texts.push_back(lorvane::txt_record_text(lv::ByteView(data + start, i - start)));
      start = i + 1;
    }
  }
  for (const std::string& t : texts) {
    // A text that isn't UTF-8 would make the canonical writer refuse it.
    std::string out;
    if (!lorvane::write_json(lorvane::json_text(t), out).ok()) std::abort();
  }
  auto record = lorvane::read_handle_txt(texts);
  if (record.ok() && (record->id.size() < 3 || record->home.empty())) std::abort();
  const std::string domain =
      lorvane::normalize_handle(std::string(reinterpret_cast<const char*>(data), size));
  (void)lorvane::is_handle_domain(domain);
  return 0;
}
