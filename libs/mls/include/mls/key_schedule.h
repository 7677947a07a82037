// The key schedule (RFC 9420 section 8): epoch secrets, the exporter, PSK
// secrets, transcript hashes and the confirmation tag.
#pragma once

#include <string_view>
#include <vector>

#include "mls/crypto.h"
#include "mls/messages.h"

namespace mls {

struct EpochSecrets {
  Secret joiner_secret;
  Secret welcome_secret;
  Secret epoch_secret;
  Secret sender_data_secret;
  Secret encryption_secret;
  Secret exporter_secret;
  Secret external_secret;
  Secret confirmation_key;
  Secret membership_key;
  Secret resumption_psk;
  Secret epoch_authenticator;
  Secret init_secret;  // for the next epoch
};

// joiner_secret from the previous epoch's init secret and this epoch's commit
// secret (all zeros when the commit has no path).
lv::Result<Secret> joiner_secret(const CipherSuite& cs, ByteView prev_init_secret,
                                 ByteView commit_secret, const GroupContext& context);

// Everything below the joiner secret, for the epoch whose context is given.
lv::Result<EpochSecrets> epoch_secrets_from_joiner(const CipherSuite& cs, ByteView joiner,
                                                   ByteView psk_secret,
                                                   const GroupContext& context);

lv::Result<EpochSecrets> advance_epoch(const CipherSuite& cs, ByteView prev_init_secret,
                                       ByteView commit_secret, ByteView psk_secret,
                                       const GroupContext& context);

// welcome_secret alone, for a joiner that needs it before the GroupInfo.
lv::Result<Secret> welcome_secret(const CipherSuite& cs, ByteView joiner, ByteView psk_secret);

struct AeadKey {
  Secret key;
  Secret nonce;
};
// Key and nonce that encrypt a Welcome's GroupInfo.
lv::Result<AeadKey> welcome_key(const CipherSuite& cs, ByteView welcome_secret);

// MLS-Exporter(label, context, length).
lv::Result<Secret> mls_exporter(const CipherSuite& cs, ByteView exporter_secret,
                                std::string_view label, ByteView context, size_t length);

// External joins (section 8.3): the joiner encapsulates to the group's
// external_pub and both sides export the new epoch's init secret.
struct ExternalInitSecret {
  Bytes kem_output;
  Secret init_secret;
};
lv::Result<ExternalInitSecret> external_init_join(const CipherSuite& cs, ByteView external_pub);
lv::Result<Secret> external_init_receive(const CipherSuite& cs, ByteView external_priv,
                                         ByteView kem_output);

struct PskInput {
  PreSharedKeyID id;
  Secret psk;
};
// psk_secret over the PSKs in order; all zeros when there are none.
lv::Result<Secret> psk_secret(const CipherSuite& cs, const std::vector<PskInput>& psks);

// confirmed_transcript_hash = Hash(interim_prev || ConfirmedTranscriptHashInput).
lv::Result<Bytes> confirmed_transcript_hash(const CipherSuite& cs, ByteView interim_prev,
                                            const ConfirmedTranscriptHashInput& input);
// interim_transcript_hash = Hash(confirmed || InterimTranscriptHashInput).
lv::Result<Bytes> interim_transcript_hash(const CipherSuite& cs, ByteView confirmed,
                                          ByteView confirmation_tag);
// MAC(confirmation_key, confirmed_transcript_hash).
Bytes confirmation_tag(const CipherSuite& cs, ByteView confirmation_key, ByteView confirmed);
bool verify_confirmation_tag(const CipherSuite& cs, ByteView confirmation_key, ByteView confirmed,
                             ByteView tag);

}  // namespace mls
