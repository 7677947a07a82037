// Call signalling and media framing from the other side: session
// descriptions, ICE candidates and RTP packets must be refused cleanly.
#include <cstddef>
#include <cstdint>
#include <string>

#include "calls/peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)lorvane::calls::parse_description_json(text);
  auto cand = lorvane::calls::parse_candidate_json(text);
  if (cand) (void)lorvane::calls::candidate_json(*cand);
  uint16_t seq = 0;
  lv::ByteView payload;
  if (lorvane::calls::rtp_payload(lv::ByteView(data, size), seq, payload)) {
    if (payload.data() < data || payload.data() + payload.size() > data + size) __builtin_trap();
  }
  return 0;
}
