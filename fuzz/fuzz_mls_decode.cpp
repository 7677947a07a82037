// Decodes arbitrary bytes as each top-level MLS structure. Whatever decodes
// must re-encode to exactly the same bytes: the codec is strict, so every
// accepted input is the one canonical encoding of its value.
#include <cstddef>
#include <cstdint>

#include "mls/extensions.h"
#include "mls/framing.h"
#include "mls/messages.h"

namespace {

template <class T>
void round_trip(mls::ByteView data) {
  auto value = mls::decode<T>(data);
  if (!value) return;
  auto again = mls::encode(*value);
  if (!again || *again != mls::Bytes(data.begin(), data.end())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mls::ByteView in(data, size);
  round_trip<mls::MLSMessage>(in);
  round_trip<mls::KeyPackage>(in);
  round_trip<mls::Welcome>(in);
  round_trip<mls::GroupInfo>(in);
  round_trip<mls::GroupSecrets>(in);
  round_trip<mls::RatchetTreeExt>(in);
  round_trip<mls::AuthenticatedContent>(in);
  for (auto type :
       {mls::ContentType::application, mls::ContentType::proposal, mls::ContentType::commit}) {
    mls::FramedContentBody body;
    mls::FramedContentAuthData auth;
    (void)mls::decode_private_content(in, type, body, auth);
  }
  return 0;
}
