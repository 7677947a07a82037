// Opens arbitrary bytes as SFrame frames, directly and through the call key
// store, and checks that sealing then opening round-trips while any changed
// byte is refused.
#include <cstdint>
#include <cstdlib>

#include "calls/keys.h"
#include "sframe/sframe.h"

namespace {

const lv::Bytes kBase(16, 0x33);

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lv::ByteView in(data, size);

  // Arbitrary bytes as a received frame.
  auto h = sframe::parse_header(in);
  if (h.ok()) {
    check(h->size <= size);
    auto keys = sframe::derive_key_salt(4, lv::view(kBase), h->kid);
    check(keys.ok());
    (void)sframe::open(4, *keys, *h, {}, in);
    // Re-encoding the parsed values gives a header of at most the same size.
    check(sframe::encode_header(h->kid, h->ctr).size() <= h->size);
  }
  static lorvane::calls::CallKeyStore store(0x12345, lv::view(kBase), 0);
  uint32_t sender = h.ok() ? static_cast<uint32_t>(h->kid >> 4) : 0;
  (void)lorvane::calls::open_frame(store, sender, in, {});

  // Seal the input under a KID and counter taken from it, then open.
  if (size >= 17) {
    uint64_t kid = 0, ctr = 0;
    for (int i = 0; i < 8; ++i) kid = (kid << 8) | data[i];
    for (int i = 8; i < 16; ++i) ctr = (ctr << 8) | data[i];
    kid >>= data[16] % 64;
    ctr >>= data[16] / 4 % 64;
    lv::ByteView pt = in.subspan(17);
    auto keys = sframe::derive_key_salt(4, lv::view(kBase), kid);
    check(keys.ok());
    auto frame = sframe::seal(4, *keys, kid, ctr, {}, pt);
    check(frame.ok());
    auto fh = sframe::parse_header(lv::view(*frame));
    check(fh.ok() && fh->kid == kid && fh->ctr == ctr);
    auto back = sframe::open(4, *keys, *fh, {}, lv::view(*frame));
    check(back.ok() && *back == lv::to_bytes(pt));
    lv::Bytes t = *frame;
    t[data[16] % t.size()] ^= static_cast<uint8_t>(1 << (data[0] % 8));
    auto th = sframe::parse_header(lv::view(t));
    if (th.ok()) {
      auto tk = sframe::derive_key_salt(4, lv::view(kBase), th->kid);
      check(tk.ok());
      check(!sframe::open(4, *tk, *th, {}, lv::view(t)).ok());
    }
  }
  return 0;
}
