/*
 * Derives the secrets of an epoch and the transcript hashes that tie epochs together. The previous
 * init secret and the commit secret give the joiner secret; mixing in the PSK secret and the group
 * context gives the epoch secret, from which the named secrets branch off under separate labels.
 * The new init secret feeds the next epoch. Members run the whole chain through advance_epoch(),
 * while a joiner enters it halfway with the joiner secret from its Welcome.
 */
#include "mls/key_schedule.h"

namespace mls {

lv::Result<Secret> joiner_secret(const CipherSuite& cs, ByteView prev_init_secret,
                                 ByteView commit_secret, const GroupContext& context) {
  Bytes ctx = LV_TRY(encode(context));
  Secret prk = cs.extract(prev_init_secret, commit_secret);
  return expand_with_label(cs, prk, "joiner", ctx, cs.hash_size());
}

// Needs no group context, so a joiner can compute it before it has opened the GroupInfo that
// contains the context.
lv::Result<Secret> welcome_secret(const CipherSuite& cs, ByteView joiner, ByteView psk_secret) {
  Secret member = cs.extract(joiner, psk_secret);
  return derive_secret(cs, member, "welcome");
}

// The context enters at the epoch secret, so two members who disagree on any part of it end up
// with different secrets from there on.
lv::Result<EpochSecrets> epoch_secrets_from_joiner(const CipherSuite& cs, ByteView joiner,
                                                   ByteView psk_secret,
                                                   const GroupContext& context) {
  Bytes ctx = LV_TRY(encode(context));
  EpochSecrets s;
  s.joiner_secret = to_secret(joiner);
  Secret member = cs.extract(joiner, psk_secret);
  s.welcome_secret = LV_TRY(derive_secret(cs, member, "welcome"));
  s.epoch_secret = LV_TRY(expand_with_label(cs, member, "epoch", ctx, cs.hash_size()));
  const Secret& e = s.epoch_secret;
  s.sender_data_secret = LV_TRY(derive_secret(cs, e, "sender data"));
  s.encryption_secret = LV_TRY(derive_secret(cs, e, "encryption"));
  s.exporter_secret = LV_TRY(derive_secret(cs, e, "exporter"));
  s.external_secret = LV_TRY(derive_secret(cs, e, "external"));
  s.confirmation_key = LV_TRY(derive_secret(cs, e, "confirm"));
  s.membership_key = LV_TRY(derive_secret(cs, e, "membership"));
  s.resumption_psk = LV_TRY(derive_secret(cs, e, "resumption"));
  s.epoch_authenticator = LV_TRY(derive_secret(cs, e, "authentication"));
  s.init_secret = LV_TRY(derive_secret(cs, e, "init"));
  return s;
}

lv::Result<EpochSecrets> advance_epoch(const CipherSuite& cs, ByteView prev_init_secret,
                                       ByteView commit_secret, ByteView psk_secret,
                                       const GroupContext& context) {
  Secret joiner = LV_TRY(joiner_secret(cs, prev_init_secret, commit_secret, context));
  return epoch_secrets_from_joiner(cs, joiner, psk_secret, context);
}

lv::Result<AeadKey> welcome_key(const CipherSuite& cs, ByteView welcome_secret) {
  AeadKey k;
  k.key = LV_TRY(expand_with_label(cs, welcome_secret, "key", {}, cs.key_size()));
  k.nonce = LV_TRY(expand_with_label(cs, welcome_secret, "nonce", {}, cs.nonce_size()));
  return k;
}

// The label picks a separate secret and the context is hashed first, so a context of any size adds
// a fixed length to the expansion.
lv::Result<Secret> mls_exporter(const CipherSuite& cs, ByteView exporter_secret,
                                std::string_view label, ByteView context, size_t length) {
  Secret derived = LV_TRY(derive_secret(cs, exporter_secret, label));
  return expand_with_label(cs, derived, "exported", cs.hash(context), length);
}

namespace {
constexpr std::string_view kExternalInitLabel = "MLS 1.0 external init secret";
}  // namespace

// Derives an init secret from the group's external public key alone. The group gets the same
// secret from kem_output in external_init_receive(), provided both sides use the same label and
// length.
lv::Result<ExternalInitSecret> external_init_join(const CipherSuite& cs, ByteView external_pub) {
  auto sender = LV_TRY(hpke::setup_base_sender(cs.kem(), external_pub, {}));
  ExternalInitSecret out;
  out.init_secret =
      LV_TRY(sender.context.export_secret(lv::view(kExternalInitLabel), cs.hash_size()));
  out.kem_output = std::move(sender.enc);
  return out;
}

lv::Result<Secret> external_init_receive(const CipherSuite& cs, ByteView external_priv,
                                         ByteView kem_output) {
  auto ctx = LV_TRY(hpke::setup_base_receiver(cs.kem(), kem_output, external_priv, {}));
  return ctx.export_secret(lv::view(kExternalInitLabel), cs.hash_size());
}

namespace {
struct PskLabel {
  PreSharedKeyID id;
  uint16_t index = 0;
  uint16_t count = 0;
  MLS_FIELDS(id, index, count)
};
}  // namespace

// Folds the PSKs into one secret in order. For two PSKs the accumulator starts as zeros, takes in
// the first with index 0 of 2, then the second with index 1 of 2. An empty list returns the zeros,
// of hash size.
lv::Result<Secret> psk_secret(const CipherSuite& cs, const std::vector<PskInput>& psks) {
  // Index and count are 16 bits wide: 65535 PSKs still fit, while a count of 65536 would wrap to
  // 0.
  if (psks.size() > 0xffff) return lv::err("too many PSKs");
  Secret zero(cs.hash_size(), 0);
  Secret acc = zero;
  for (size_t i = 0; i < psks.size(); ++i) {
    Secret extracted = cs.extract(zero, psks[i].psk);
    Bytes label = LV_TRY(
        encode(PskLabel{psks[i].id, static_cast<uint16_t>(i), static_cast<uint16_t>(psks.size())}));
    Secret input = LV_TRY(expand_with_label(cs, extracted, "derived psk", label, cs.hash_size()));
    acc = cs.extract(input, acc);
  }
  return acc;
}

// Extends the previous interim hash by the commit. The confirmation tag is computed over this
// result and so cannot be part of it; interim_transcript_hash() adds the tag afterwards for the
// next epoch to build on.
lv::Result<Bytes> confirmed_transcript_hash(const CipherSuite& cs, ByteView interim_prev,
                                            const ConfirmedTranscriptHashInput& input) {
  Bytes enc = LV_TRY(encode(input));
  return cs.hash(concat({interim_prev, enc}));
}

lv::Result<Bytes> interim_transcript_hash(const CipherSuite& cs, ByteView confirmed,
                                          ByteView confirmation_tag) {
  Bytes enc = LV_TRY(encode(InterimTranscriptHashInput{to_bytes(confirmation_tag)}));
  return cs.hash(concat({confirmed, enc}));
}

Bytes confirmation_tag(const CipherSuite& cs, ByteView confirmation_key, ByteView confirmed) {
  return cs.mac(confirmation_key, confirmed);
}

// Compares in constant time, so that timing does not show how much of a wrong tag was right.
bool verify_confirmation_tag(const CipherSuite& cs, ByteView confirmation_key, ByteView confirmed,
                             ByteView tag) {
  return lv::equal_ct(confirmation_tag(cs, confirmation_key, confirmed), tag);
}

}  // namespace mls
