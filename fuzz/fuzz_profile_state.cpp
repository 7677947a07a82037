// "state.json" from arbitrary bytes: the loader either refuses it with an
// error or builds an account state; it never crashes. Only loads: a save
// could reach whatever server the input names.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "client/store.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path dir =
      fs::temp_directory_path() / ("fuzz-profile-state-" + std::to_string(getpid()));
  static bool made = (fs::create_directories(dir), true);
  (void)made;
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  // The loader saves after migrating old formats, and a save without a known
  // client API base would ask the server the input names: only inputs that
  // carry a base are loaded.
  auto doc = lorvane::parse_json_bytes(lv::ByteView(data, size));
  const lorvane::JsonValue* client = doc.ok() ? lorvane::json_get(*doc, "client") : nullptr;
  bool loadable = client && client->is_text() && !client->as_text().empty();
  {
    std::ofstream f(dir / "state.json", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  if (loadable) {
    auto loaded = lorvane::load_profile_state(dir);
    if (loaded.ok())
      (void)lorvane::profile_state_json(*loaded);  // the writer takes whatever the reader made
  }
  (void)lorvane::read_account_data(lv::ByteView(data, size));
  lorvane::set_clock_offset(0);
  return 0;
}
