// Decapsulation and HPKE open on arbitrary input. The first byte picks the
// operation; the rest is the attacker-controlled data. Beyond not crashing,
// a well-sized ML-KEM ciphertext must always decapsulate (implicit rejection).
#include <cstdint>
#include <cstdlib>

#include "hpke/hpke.h"
#include "hpke/mlkem.h"
#include "hpke/xwing.h"

namespace {

struct Keys {
  hpke::mlkem768::KeyPair mlkem;
  hpke::KeyPair xwing, x25519;
  Keys() {
    lv::Bytes seed(64, 0x5a), ikm(32, 0xa5);
    mlkem = *hpke::mlkem768::keygen_from_seed(seed);
    xwing = *hpke::derive_key_pair(hpke::kXWing, ikm);
    x25519 = *hpke::derive_key_pair(hpke::kDhkemX25519, ikm);
  }
};

const lv::Bytes kInfo = {'i', 'n', 'f', 'o'};
const lv::Bytes kAad = {'a', 'a', 'd'};

void open_split(hpke::Kem kem, const hpke::KeyPair& kp, lv::ByteView data) {
  size_t n = hpke::enc_size(kem);
  lv::ByteView enc = data.first(data.size() < n ? data.size() : n);
  lv::ByteView ct = data.subspan(enc.size());
  auto pt = hpke::open_base(kem, enc, kp.private_key, kInfo, kAad, ct);
  if (pt && pt->size() + hpke::kTagSize != ct.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Keys keys;
  if (size == 0) return 0;
  lv::ByteView in(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto k = hpke::mlkem768::decapsulate(keys.mlkem.decaps_key, in);
      if (in.size() == hpke::mlkem768::kCiphertextSize && !k) std::abort();
      break;
    }
    case 1: {
      // Caller-supplied decapsulation key followed by a ciphertext.
      size_t n = hpke::mlkem768::kDecapsKeySize;
      lv::ByteView dk = in.first(in.size() < n ? in.size() : n);
      (void)hpke::mlkem768::decapsulate(dk, in.subspan(dk.size()));
      break;
    }
    case 2:
      (void)hpke::mlkem768::encapsulate(in, lv::Bytes(32, 1));
      break;
    case 3:
      (void)hpke::xwing::decapsulate(keys.xwing.private_key, in);
      break;
    case 4:
      open_split(hpke::kXWing, keys.xwing, in);
      break;
    case 5:
      open_split(hpke::kDhkemX25519, keys.x25519, in);
      break;
  }
  return 0;
}
