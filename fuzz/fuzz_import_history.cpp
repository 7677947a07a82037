// Any text as a history to import into a profile in memory whose server is a
// closed loopback port (every chain lookup fails at once): the import ends
// with an error or counts, never crashes, and counts at most one line each.
// The profile is emptied again after every input.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "api.h"
#include "client/history.h"
#include "client/mod.h"
#include "identity.h"
#include "mls.h"
#include "signed.h"

namespace fs = std::filesystem;
using namespace lorvane;

namespace {

AccountState* make_account() {
  const fs::path dir = fs::temp_directory_path() / ("fuzz-history-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The id the seeds' headers name.
  const std::string id = "gv:fuzzfuzzfuzzfuzzfuzzfuzz";
  SigningKey device = SigningKey::generate();
  auto mls = new_mls_identity(id, device, std::nullopt);
  if (!mls.ok()) std::abort();
  auto* a =
      new AccountState(new_account_state(dir, new_api_session("http://127.0.0.1:1"), "fuzz.test",
                                         id, "me.fuzz.test", std::move(device), std::move(*mls)));
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static AccountState* a = make_account();
  auto counts = import_history(*a, lv::ByteView(data, size));
  if (counts.ok()) {
    size_t lines = 1;
    for (size_t i = 0; i < size; ++i) lines += data[i] == '\n';
    if (counts->imported + counts->skipped + counts->chats > lines) std::abort();
  }
  a->chats.clear();
  a->signed_originals.clear();
  a->known_accounts.clear();
  return 0;
}
