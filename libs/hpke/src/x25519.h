// X25519 where the caller needs both its own public key and the shared
// secret (the KEM's context holds both public keys).
#pragma once

#include "lv/bytes.h"
#include "lv/result.h"

namespace hpke::detail {

struct X25519Agreement {
  lv::Bytes own_public;
  lv::Secret shared;
};

// Fails on bad lengths and on an all-zero result (a small-order peer key).
lv::Result<X25519Agreement> x25519_agree(lv::ByteView private_key, lv::ByteView peer_public);

}  // namespace hpke::detail
