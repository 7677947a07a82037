/*
 * Erases buffers with writes the optimiser must keep, and compares equal-length ones in constant
 * time.
 */
#include "lv/bytes.h"

#include <openssl/crypto.h>

namespace lv {

void wipe(void* data, size_t size) {
  if (data && size) OPENSSL_cleanse(data, size);
}

bool equal_ct(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lv
