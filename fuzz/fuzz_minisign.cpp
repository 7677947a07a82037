// The minisign key and signature readers on hostile bytes. Whatever they
// accept is checked against a fixed key pair made by the minisign program,
// so the verifier sees hostile key ids, signatures and trusted comments too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "minisign.h"

using namespace lorvane::shell;

namespace {

// minisign -G; the file "installer" signed with -t "lorvane 0.2.0 linux-x86_64-deb".
constexpr const char* kKey =
    "untrusted comment: minisign public key 46AD2ED9D7785B12\n"
    "RWQSW3jX2S6tRn6p0oPGgv1y36xtULaLY6neAgJX/phWML74VvzNFrds\n";
constexpr const char* kSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUQSW3jX2S6tRhYet4rScJybM2oTVoLFy/7K1Kgxqgf/"
    "8sYT1wlKWTPxpPqlMNVB1cFDvT1ywuMIaRX5n9I7VeLBAVnikQBWxQk=\n"
    "trusted comment: lorvane 0.2.0 linux-x86_64-deb\n"
    "hJyis+MZ3ngFRHKDAR+OGXG2I4EusqAOCmyURG3Pl3VzdhHOorisofkIpfel7q+Yt5HH/MjD03VqSfHwk6ujDA==\n";
const std::string kFile = "installer";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const MinisignKey fixed_key = *parse_minisign_key(kKey);
  static const MinisignSignature fixed_sig = *parse_minisign_signature(kSignature);
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)parse_release_key(text);
  if (auto key = parse_minisign_key(text)) {
    bool ok = minisign_verify(*key, fixed_sig, lv::view(kFile)).ok();
    // Only the key that made the signature verifies it.
    if (ok && (key->id != fixed_key.id || key->key != fixed_key.key)) __builtin_trap();
  }
  if (auto sig = parse_minisign_signature(text)) {
    (void)minisign_verify(fixed_key, *sig, lv::view(kFile));
    // Read piece by piece, the file checks as it does whole.
    MinisignVerifier v(fixed_key, *sig);
    (void)v.check_header();
    v.update(lv::view(text.substr(0, size / 2)));
    v.update(lv::view(text.substr(size / 2)));
    (void)v.finish(lv::view(text));
  }
  return 0;
}
