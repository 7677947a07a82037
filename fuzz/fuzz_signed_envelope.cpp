// Any bytes as an envelope: parse, read, verify under its own key and a fixed
// one; nothing may crash, and a read envelope round-trips through its text.
#include <cstdint>
#include <cstdlib>

#include "signed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = lorvane::parse_json_bytes(lv::ByteView(data, size));
  if (!parsed.ok()) return 0;
  auto env = lorvane::read_signed_envelope(*parsed);
  if (!env.ok()) return 0;
  lorvane::Key32 fixed{};
  fixed[0] = 0x3b;
  (void)lorvane::verify_signed(*env, env->t, fixed);
  (void)lorvane::verify_signed(*env, "chain-entry", fixed);
  if (auto k = lorvane::envelope_signer_key(*env); k.ok()) {
    (void)lorvane::verify_signed(*env, env->t, *k);
  }
  auto back = lorvane::parse_json_bytes(lorvane::envelope_json_text(*env));
  if (!back.ok()) std::abort();
  auto env2 = lorvane::read_signed_envelope(*back);
  if (!env2.ok() || !(*env2 == *env)) std::abort();
  (void)lorvane::hash_envelope(*env);
  return 0;
}
