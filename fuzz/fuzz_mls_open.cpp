// Feeds arbitrary bytes as an MLSMessage to the message-protection layer of
// a fixed epoch: private messages go through sender-data and content
// decryption, public ones through the membership tag check.
#include <cstddef>
#include <cstdint>

#include "mls/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const mls::CipherSuite cs =
      mls::CipherSuite::find(mls::cipher_suite::kX25519Aes128GcmSha256Ed25519).value();
  static const mls::Bytes secret(32, 0x42);
  auto msg = mls::decode<mls::MLSMessage>(mls::ByteView(data, size));
  if (!msg) return 0;
  mls::GroupContext ctx;
  ctx.cipher_suite = cs.id();
  if (const auto* pm = msg->body.get_if<mls::PrivateMessage>()) {
    auto tree = mls::SecretTree::create(cs, secret, 8).value();
    (void)mls::unprotect_private(cs, *pm, tree, secret, {5, 1000});
  } else if (const auto* pub = msg->body.get_if<mls::PublicMessage>()) {
    ctx.group_id = pub->content.group_id;
    ctx.epoch = pub->content.epoch;
    (void)mls::unprotect_public(cs, *pub, ctx, secret);
  }
  return 0;
}
