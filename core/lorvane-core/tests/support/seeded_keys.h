// Signing keys made from a seed of one repeated byte: the same key in every
// run, and a different one for each byte.
#pragma once

#include <cstdint>

#include "lv/bytes.h"
#include "signed.h"

namespace lorvane::testing {

inline SigningKey key_from(uint8_t fill) {
  return SigningKey::from_seed(lv::Bytes(32, fill)).value();
}

}  // namespace lorvane::testing
