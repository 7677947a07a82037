// Any body as the homeserver's answer to a media upload: the reader refuses
// it or gives a 16-byte id, and only when the answer names the hash sent.
#include <cstdint>
#include <cstdlib>

#include "client/media.h"
#include "json.h"
#include "lv/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 32) return 0;
  // The first 32 bytes are the hash of the body the upload sent.
  lorvane::Key32 sent{};
  for (size_t i = 0; i < 32; ++i) sent[i] = data[i];
  auto reply = lorvane::parse_json_bytes(lv::ByteView(data + 32, size - 32));
  if (!reply.ok()) return 0;
  auto id = lorvane::read_upload_reply(*reply, sent);
  if (!id.ok()) return 0;
  if (id->size() != 16) std::abort();
  auto named = lorvane::json_get_bytes(*reply, "sha256");
  if (!named.ok() || *named != lv::Bytes(sent.begin(), sent.end())) std::abort();
  return 0;
}
