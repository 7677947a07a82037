/*
 * Implements the X-Wing hybrid KEM by running ML-KEM-768 and X25519 side by side and hashing both
 * results into one 32-byte secret. A private key is just a 32-byte seed, which public_key and
 * decapsulate expand afresh into the component keys. Encapsulation spends 64 bytes of randomness,
 * half on each component. Both directions end in combine, so they agree only if each passes the
 * same X25519 ciphertext and recipient public key.
 */
#include "hpke/xwing.h"

#include <cstring>

#include "hpke/hpke.h"
#include "hpke/mlkem.h"
#include "keccak.h"
#include "lv/crypto.h"
#include "x25519.h"

namespace hpke::xwing {
namespace {

lv::Error fail(const char* kind, std::string msg) {
  return lv::Error::tagged(kind, std::move(msg));
}

// The combiner's label, the six ASCII characters \.//^\ .
constexpr uint8_t kLabel[6] = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};

struct Expanded {
  mlkem768::KeyPair mlkem;
  lv::Secret x25519_private;
  lv::Bytes x25519_public;
};

// with_public: also derive the X25519 public key (decapsulation gets it
// together with the shared secret instead).
lv::Result<Expanded> expand(lv::ByteView sk, bool with_public = true) {
  if (sk.size() != kPrivateKeySize) return fail(kErrLength, "X-Wing private key is 32 bytes");
  lv::Secret seed(96);
  // One SHAKE-256 call stretches the seed to 96 bytes: 0..31 and 32..63 are the two ML-KEM keygen
  // inputs, 64..95 the X25519 private key.
  detail::shake256(seed.data(), seed.size(), sk.data(), sk.size());
  Expanded e;
  e.mlkem =
      LV_TRY(mlkem768::keygen(lv::ByteView(seed).first(32), lv::ByteView(seed).subspan(32, 32)));
  e.x25519_private.assign(seed.begin() + 64, seed.end());
  if (with_public) e.x25519_public = LV_TRY(lv::x25519_public(e.x25519_private));
  return e;
}

lv::Secret combine(lv::ByteView ss_m, lv::ByteView ss_x, lv::ByteView ct_x, lv::ByteView pk_x) {
  lv::Secret in;
  // Reserving 4 * 32 + 6 = 134 bytes up front keeps the inserts from reallocating, which would
  // copy the secrets through further buffers.
  in.reserve(32 * 4 + sizeof kLabel);
  for (auto part : {ss_m, ss_x, ct_x, pk_x}) in.insert(in.end(), part.begin(), part.end());
  in.insert(in.end(), kLabel, kLabel + sizeof kLabel);
  lv::Secret out(32);
  detail::sha3_256(out.data(), in.data(), in.size());
  return out;
}

}  // namespace

lv::Result<lv::Bytes> public_key(lv::ByteView private_key) {
  Expanded e = LV_TRY(expand(private_key));
  return lv::concat({e.mlkem.encaps_key, e.x25519_public});
}

lv::Result<Encapsulation> encapsulate(lv::ByteView pk, lv::ByteView eseed) {
  if (pk.size() != kPublicKeySize) return fail(kErrLength, "X-Wing public key is 1216 bytes");
  if (eseed.size() != kEncapsSeedSize)
    return fail(kErrLength, "X-Wing encapsulation seed is 64 bytes");
  lv::ByteView pk_m = pk.first(mlkem768::kEncapsKeySize);
  lv::ByteView pk_x = pk.subspan(mlkem768::kEncapsKeySize);
  lv::ByteView ek_x = eseed.subspan(32);
  auto m = mlkem768::encapsulate(pk_m, eseed.first(32));
  if (!m) return std::move(m).error().wrap("X-Wing");
  auto x = detail::x25519_agree(ek_x, pk_x);  // ct_X = ek_X * G, ss_X = ek_X * pk_X
  if (!x) return fail(kErrKey, "X-Wing: bad X25519 public key");
  Encapsulation out;
  out.shared_secret = combine(m->shared_secret, x->shared, x->own_public, pk_x);
  out.ciphertext = lv::concat({m->ciphertext, x->own_public});
  return out;
}

lv::Result<Encapsulation> encapsulate(lv::ByteView pk) {
  lv::Secret eseed = lv::random_secret(kEncapsSeedSize);
  return encapsulate(pk, eseed);
}

lv::Result<lv::Secret> decapsulate(lv::ByteView private_key, lv::ByteView ct) {
  if (ct.size() != kCiphertextSize) return fail(kErrLength, "X-Wing ciphertext is 1120 bytes");
  // The X25519 public key is skipped because x25519_agree derives it anyway; it comes back as
  // own_public and serves as pk_x in combine.
  Expanded e = LV_TRY(expand(private_key, false));
  lv::ByteView ct_m = ct.first(mlkem768::kCiphertextSize);
  lv::ByteView ct_x = ct.subspan(mlkem768::kCiphertextSize);
  // An altered ct_m of the right length does not fail here: ML-KEM's implicit rejection returns an
  // unrelated secret instead.
  lv::Secret ss_m = LV_TRY(mlkem768::decapsulate(e.mlkem.decaps_key, ct_m));
  // OpenSSL refuses an all-zero X25519 result, so a small-order ct_X fails
  // here instead of yielding a key nobody else can compute.
  auto x = detail::x25519_agree(e.x25519_private, ct_x);
  if (!x) return fail(kErrKey, "X-Wing: bad X25519 ciphertext");
  return combine(ss_m, x->shared, ct_x, x->own_public);
}

}  // namespace hpke::xwing
