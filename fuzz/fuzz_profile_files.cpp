// The smaller profile files from arbitrary bytes: chains, cached profiles,
// the log, the MLS state file, drafts and the account-data record.
#include <cstdint>
#include <cstdlib>

#include "client/store.h"
#include "mls.h"

// Each reader gets the same whole input on its own, so one refusing it does not stop the others.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lv::ByteView in(data, size);
  auto chains = lorvane::read_chains_file(in);
  if (auto out = lorvane::chains_file_bytes(chains);
      out.ok() && lorvane::read_chains_file(lv::view(*out)) != chains)
    std::abort();
  auto profiles = lorvane::read_profiles_file(in);
  // Only a second read without a crash is required here; unlike for chains and the log, equality
  // is not checked.
  if (auto out = lorvane::profiles_file_bytes(profiles); out.ok())
    (void)lorvane::read_profiles_file(lv::view(*out));
  auto log = lorvane::read_log_file(in);
  if (auto out = lorvane::log_file_bytes(log);
      out.ok() && lorvane::read_log_file(lv::view(*out)) != log)
    std::abort();
  lorvane::MlsStorage storage;
  if (lorvane::load_mls_state(storage, in).ok()) {
    lorvane::MlsStorage copy;
    // The dump must load into a fresh storage and give the same snapshot, so nothing accepted from
    // the input is lost on the way.
    if (!lorvane::load_mls_state(copy, lorvane::dump_mls_state(storage)).ok() ||
        copy.snapshot() != storage.snapshot())
      std::abort();
  }
  (void)lorvane::parse_drafts_file(in);
  if (auto record = lorvane::read_account_data(in); record.ok()) {
    auto text = lorvane::account_data_to_json(*record);
    if (text.ok()) (void)lorvane::read_account_data(lv::view(*text));
  }
  return 0;
}
