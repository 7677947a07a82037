/*
 * Runs the library against test vectors held as JSON. run_file reads the text and hands it to
 * run_text, which looks up the function for the kind and calls it on each element of the top-level
 * array. A case function recomputes the vector's values with the library and returns an error at
 * the first difference; missing fields and bad hex surface as exceptions. run_text turns these
 * results into counts and one note per failure, so a bad case does not stop the ones after it.
 */
#include "vectors.h"

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "lv/codec.h"
#include "mls/crypto.h"
#include "mls/extensions.h"
#include "mls/framing.h"
#include "mls/group.h"
#include "mls/join.h"
#include "mls/key_schedule.h"
#include "mls/messages.h"
#include "mls/ratchet_tree.h"
#include "mls/secret_tree.h"
#include "mls/signing.h"
#include "mls/tree_math.h"
#include "mls/treekem.h"
#include "mls/welcome.h"

namespace mls::vectors {

using json = nlohmann::json;

namespace {

// It does not derive from std::exception, so run_text can tell it from a malformed case and count
// it separately.
struct Skip {};  // thrown by a case of an unimplemented cipher suite

// Decodes a hex field, so "0a1f" becomes the two bytes 0x0a and 0x1f. A JSON null gives no bytes,
// while a missing key, a value that is not a string or bad hex throws and ends the case as
// malformed.
Bytes hx(const json& c, const char* key) {
  const json& v = c.at(key);
  if (v.is_null()) return {};
  auto b = lv::hex_decode(v.get<std::string>());
  if (!b) throw std::runtime_error(std::string("bad hex in ") + key);
  return *b;
}

std::string hex(ByteView b) { return lv::hex_encode(b); }
Bytes B(const Secret& s) { return Bytes(s.begin(), s.end()); }

// The sizes are compared first, so std::equal never reads past the end of want. The error shows
// both values in hex.
lv::Status same(const std::string& what, ByteView got, ByteView want) {
  if (got.size() == want.size() && std::equal(got.begin(), got.end(), want.begin())) return {};
  return lv::err(what + " differs: got " + hex(got) + ", want " + hex(want));
}

// Throws instead of returning an error, so callers need no check. Call it before other work in a
// case, so that an unimplemented suite counts as skipped and not as failed.
CipherSuite suite_of(const json& c) {
  auto cs = CipherSuite::find(c.at("cipher_suite").get<uint16_t>());
  if (!cs) throw Skip{};
  return *cs;
}

// Decodes the bytes as T and demands the identical bytes back from the encoder. This also catches
// input that decodes but has a different encoding here. Trailing bytes fail in either event:
// decode refuses them, or the re-encoding is shorter.
template <class T>
lv::Status round_trip(const std::string& what, ByteView data) {
  T value = LV_TRY_CTX(what, decode<T>(data));
  Bytes again = LV_TRY_CTX(what, encode(value));
  return same(what + " re-encoding", again, data);
}

// ---- tree math ----

lv::Status tree_math_case(const json& c) {
  uint32_t n = c.at("n_leaves").get<uint32_t>();
  // Held in 64 bits and compared with n_nodes before the arrays are walked. For 4 leaves the width
  // is 7 and the root is node 3.
  uint64_t width = tree::node_width(n);
  if (width != c.at("n_nodes").get<uint64_t>()) return lv::err("n_nodes differs");
  if (tree::root(n).value != c.at("root").get<uint32_t>()) return lv::err("root differs");
  // Compares one array of the vector with fn applied to each node index. A null in the file must
  // match an empty optional, and a number must match the node's value. With 2 leaves, for example,
  // the parent array is [1, null, 1], as node 1 is the root.
  auto check = [&](const char* name, auto fn) -> lv::Status {
    const json& arr = c.at(name);
    // Needed before arr[i] below, since indexing a const JSON array past its end is undefined.
    if (arr.size() != width) return lv::err(std::string(name) + " has the wrong length");
    for (uint32_t i = 0; i < width; ++i) {
      std::optional<NodeIndex> got = fn(NodeIndex(i));
      const json& want = arr[i];
      bool ok = want.is_null() ? !got : (got && got->value == want.get<uint32_t>());
      if (!ok) return lv::err(std::string(name) + " of node " + std::to_string(i) + " differs");
    }
    return {};
  };
  LV_CHECK(check("left", [](NodeIndex x) { return tree::left(x); }));
  LV_CHECK(check("right", [](NodeIndex x) { return tree::right(x); }));
  // A node's children follow from its index alone, but its parent and sibling also depend on the
  // size of the tree, hence the captured n.
  LV_CHECK(check("parent", [&](NodeIndex x) { return tree::parent(x, n); }));
  LV_CHECK(check("sibling", [&](NodeIndex x) { return tree::sibling(x, n); }));
  return {};
}

// ---- crypto basics ----

lv::Status crypto_basics_case(const json& c) {
  CipherSuite cs = suite_of(c);
  {
    const json& v = c.at("ref_hash");
    Bytes out = LV_TRY(ref_hash(cs, v.at("label").get<std::string>(), hx(v, "value")));
    LV_CHECK(same("ref_hash", out, hx(v, "out")));
  }
  {
    const json& v = c.at("expand_with_label");
    // The output length comes from the vector, not from the suite's hash size.
    Secret out = LV_TRY(expand_with_label(cs, hx(v, "secret"), v.at("label").get<std::string>(),
                                          hx(v, "context"), v.at("length").get<size_t>()));
    LV_CHECK(same("expand_with_label", B(out), hx(v, "out")));
  }
  {
    const json& v = c.at("derive_secret");
    Secret out = LV_TRY(derive_secret(cs, hx(v, "secret"), v.at("label").get<std::string>()));
    LV_CHECK(same("derive_secret", B(out), hx(v, "out")));
  }
  {
    const json& v = c.at("derive_tree_secret");
    Secret out = LV_TRY(derive_tree_secret(cs, hx(v, "secret"), v.at("label").get<std::string>(),
                                           v.at("generation").get<uint32_t>(),
                                           v.at("length").get<size_t>()));
    LV_CHECK(same("derive_tree_secret", B(out), hx(v, "out")));
  }
  {
    const json& v = c.at("sign_with_label");
    std::string label = v.at("label").get<std::string>();
    Bytes pub = hx(v, "pub"), content = hx(v, "content");
    // The vector's signature is verified, and then one made here is verified with the same public
    // key. The two are not compared byte for byte, because a signature scheme may be randomised.
    if (!verify_with_label(cs, pub, label, content, hx(v, "signature")))
      return lv::err("sign_with_label: the given signature does not verify");
    Bytes sig = LV_TRY(sign_with_label(cs, hx(v, "priv"), label, content));
    if (!verify_with_label(cs, pub, label, content, sig))
      return lv::err("sign_with_label: a fresh signature does not verify");
  }
  {
    const json& v = c.at("encrypt_with_label");
    std::string label = v.at("label").get<std::string>();
    Bytes priv = hx(v, "priv"), pub = hx(v, "pub"), context = hx(v, "context");
    Bytes plain = hx(v, "plaintext");
    // Encryption uses fresh randomness, so its output cannot be compared with the file. The
    // vector's ciphertext is opened instead, and then the library's own output has to open to the
    // same plaintext.
    Bytes got = LV_TRY_CTX(
        "decrypt_with_label",
        decrypt_with_label(cs, priv, label, context, hx(v, "kem_output"), hx(v, "ciphertext")));
    LV_CHECK(same("decrypt_with_label", got, plain));
    auto sealed = LV_TRY(encrypt_with_label(cs, pub, label, context, plain));
    Bytes again = LV_TRY_CTX(
        "round trip", decrypt_with_label(cs, priv, label, context, sealed.enc, sealed.ciphertext));
    LV_CHECK(same("encrypt_with_label round trip", again, plain));
  }
  return {};
}

// ---- secret tree ----

lv::Status secret_tree_case(const json& c) {
  CipherSuite cs = suite_of(c);
  {
    const json& sd = c.at("sender_data");
    // The key and nonce depend on the message's ciphertext as well as on the epoch's secret, so
    // both are passed in.
    SenderDataKey k =
        LV_TRY(sender_data_key(cs, hx(sd, "sender_data_secret"), hx(sd, "ciphertext")));
    LV_CHECK(same("sender data key", B(k.key), hx(sd, "key")));
    LV_CHECK(same("sender data nonce", B(k.nonce), hx(sd, "nonce")));
  }
  const json& leaves = c.at("leaves");
  // The number of entries in leaves sets the size of the tree, and with it the secret each leaf
  // starts from.
  SecretTree st = LV_TRY(
      SecretTree::create(cs, hx(c, "encryption_secret"), static_cast<uint32_t>(leaves.size())));
  RatchetConfig config{0, UINT32_MAX};
  for (uint32_t i = 0; i < leaves.size(); ++i) {
    // One tree serves the whole case, so the entries of a leaf ask for their generations in file
    // order from ratchets that earlier entries have already moved.
    for (const json& g : leaves[i]) {
      uint32_t gen = g.at("generation").get<uint32_t>();
      std::string where = "leaf " + std::to_string(i) + " generation " + std::to_string(gen);
      // Handshake and application keys come from separate ratchets of the leaf, so the same
      // generation can be taken once from each.
      RatchetKey hs = LV_TRY(st.take_key(cs, LeafIndex(i), RatchetKind::handshake, gen, config));
      RatchetKey app = LV_TRY(st.take_key(cs, LeafIndex(i), RatchetKind::application, gen, config));
      LV_CHECK(same(where + " handshake key", B(hs.key), hx(g, "handshake_key")));
      LV_CHECK(same(where + " handshake nonce", B(hs.nonce), hx(g, "handshake_nonce")));
      LV_CHECK(same(where + " application key", B(app.key), hx(g, "application_key")));
      LV_CHECK(same(where + " application nonce", B(app.nonce), hx(g, "application_nonce")));
    }
  }
  return {};
}

// ---- message protection ----

lv::Status message_protection_case(const json& c) {
  // The group context is filled in from the vector, since signatures and the public message's
  // membership tag are computed over it. Changing a field after this point would make them fail.
  CipherSuite cs = suite_of(c);
  GroupContext ctx;
  ctx.cipher_suite = cs.id();
  ctx.group_id = hx(c, "group_id");
  ctx.epoch = Epoch(c.at("epoch").get<uint64_t>());
  ctx.tree_hash = hx(c, "tree_hash");
  ctx.confirmed_transcript_hash = hx(c, "confirmed_transcript_hash");
  Bytes sig_priv = hx(c, "signature_priv"), sig_pub = hx(c, "signature_pub");
  Bytes enc_secret = hx(c, "encryption_secret");
  Bytes sd_secret = hx(c, "sender_data_secret");
  Bytes membership = hx(c, "membership_key");
  // The secret trees below have leaves 0 and 1, so the sender named in a private message has to be
  // one of these.
  const uint32_t n_leaves = 2;
  RatchetConfig config;

  // The content bytes of a decoded message, in the encoding the vector gives.
  auto content_bytes = [](const FramedContent& fc) -> lv::Result<Bytes> {
    // Application data is compared as its raw bytes without a length prefix. Proposals and commits
    // are compared in their encoded form.
    if (auto* a = fc.content.get_if<ApplicationData>()) return a->data;
    if (auto* p = fc.content.get_if<Proposal>()) return encode(*p);
    return encode(fc.content.get<Commit>());
  };

  // Opens the vector's private message, checks its signature and content, then protects the same
  // content again and opens that. The field is found by name: "commit" reads commit_priv.
  auto check_private = [&](const std::string& name, ByteView want) -> lv::Status {
    MLSMessage m = LV_TRY_CTX(name, decode<MLSMessage>(hx(c, (name + "_priv").c_str())));
    const auto* pm = m.body.get_if<PrivateMessage>();
    if (!pm) return lv::err(name + "_priv is not a private message");
    SecretTree tree = LV_TRY(SecretTree::create(cs, enc_secret, n_leaves));
    AuthenticatedContent ac =
        LV_TRY_CTX(name + "_priv", unprotect_private(cs, *pm, tree, sd_secret, config));
    // Decrypting and checking the signature are separate steps, so a message that opened still has
    // to be verified against the sender's public key and the context.
    if (!verify_content(cs, ac, sig_pub, ctx)) return lv::err(name + "_priv: bad signature");
    LV_CHECK(same(name + "_priv content", LV_TRY(content_bytes(ac.content)), want));
    // The same content protected here opens again.
    AuthenticatedContent mine =
        LV_TRY(sign_content(cs, WireFormat::private_message, ac.content, sig_priv, ctx));
    // Signing does not produce the confirmation tag, so it is copied from the opened message. For
    // a commit it has to be in place before protection; for other content there is none to copy.
    mine.auth.confirmation_tag = ac.auth.confirmation_tag;
    // The sending and the receiving side each get their own tree from the same secret, as two
    // members would have. Keys taken from one are then still available in the other.
    SecretTree send_tree = LV_TRY(SecretTree::create(cs, enc_secret, n_leaves));
    PrivateMessage sealed = LV_TRY(protect_private(cs, mine, send_tree, sd_secret, {16}));
    Bytes wire = LV_TRY(encode(MLSMessage{ProtocolVersion::mls10, sealed}));
    MLSMessage back = LV_TRY(decode<MLSMessage>(wire));
    SecretTree recv_tree = LV_TRY(SecretTree::create(cs, enc_secret, n_leaves));
    AuthenticatedContent opened = LV_TRY_CTX(
        name + " round trip",
        unprotect_private(cs, back.body.get<PrivateMessage>(), recv_tree, sd_secret, config));
    // Compares the whole authenticated content, including the signature and the confirmation tag,
    // not just the payload.
    if (!(opened == mine)) return lv::err(name + ": private round trip differs");
    if (!verify_content(cs, opened, sig_pub, ctx)) return lv::err(name + ": round trip signature");
    return {};
  };

  // The public counterpart of check_private. No secret tree is involved, as the content travels
  // unencrypted; the membership key authenticates it instead.
  auto check_public = [&](const std::string& name, ByteView want) -> lv::Status {
    MLSMessage m = LV_TRY_CTX(name, decode<MLSMessage>(hx(c, (name + "_pub").c_str())));
    const auto* pm = m.body.get_if<PublicMessage>();
    if (!pm) return lv::err(name + "_pub is not a public message");
    AuthenticatedContent ac = LV_TRY_CTX(name + "_pub", unprotect_public(cs, *pm, ctx, membership));
    if (!verify_content(cs, ac, sig_pub, ctx)) return lv::err(name + "_pub: bad signature");
    LV_CHECK(same(name + "_pub content", LV_TRY(content_bytes(ac.content)), want));
    AuthenticatedContent mine =
        LV_TRY(sign_content(cs, WireFormat::public_message, ac.content, sig_priv, ctx));
    mine.auth.confirmation_tag = ac.auth.confirmation_tag;
    PublicMessage sealed = LV_TRY(protect_public(cs, mine, ctx, membership));
    Bytes wire = LV_TRY(encode(MLSMessage{ProtocolVersion::mls10, sealed}));
    MLSMessage back = LV_TRY(decode<MLSMessage>(wire));
    AuthenticatedContent opened =
        LV_TRY_CTX(name + " round trip",
                   unprotect_public(cs, back.body.get<PublicMessage>(), ctx, membership));
    if (!(opened == mine)) return lv::err(name + ": public round trip differs");
    // A flipped membership key must be refused.
    Bytes wrong = membership;
    // One flipped bit is enough: the membership tag is a MAC, so the message must be refused even
    // though its signature is still valid.
    wrong[0] ^= 1;
    if (unprotect_public(cs, back.body.get<PublicMessage>(), ctx, wrong).ok())
      return lv::err(name + ": a wrong membership key was accepted");
    return {};
  };

  Bytes proposal = hx(c, "proposal"), commit = hx(c, "commit"), app = hx(c, "application");
  LV_CHECK(round_trip<Proposal>("proposal", proposal));
  LV_CHECK(round_trip<Commit>("commit", commit));
  LV_CHECK(check_private("proposal", proposal));
  LV_CHECK(check_private("commit", commit));
  // Application data is checked in private form only, because MLS does not allow it in a public
  // message.
  LV_CHECK(check_private("application", app));
  LV_CHECK(check_public("proposal", proposal));
  LV_CHECK(check_public("commit", commit));
  return {};
}

// ---- key schedule ----

lv::Status key_schedule_case(const json& c) {
  CipherSuite cs = suite_of(c);
  Bytes group_id = hx(c, "group_id");
  Secret init = to_secret(hx(c, "initial_init_secret"));
  uint64_t epoch = 0;
  for (const json& e : c.at("epochs")) {
    std::string at = "epoch " + std::to_string(epoch) + " ";
    GroupContext ctx;
    ctx.cipher_suite = cs.id();
    ctx.group_id = group_id;
    ctx.epoch = Epoch(epoch);
    ctx.tree_hash = hx(e, "tree_hash");
    ctx.confirmed_transcript_hash = hx(e, "confirmed_transcript_hash");
    // Checked before any secret is derived, because the encoded context is an input to the
    // derivations. A wrong field then shows up here and not as a wrong joiner_secret.
    LV_CHECK(same(at + "group_context", LV_TRY(encode(ctx)), hx(e, "group_context")));
    // Takes the previous epoch's init secret with this epoch's commit and PSK secrets. The
    // comparisons that follow cover its results one by one, so the first that differs names the
    // derivation to look at.
    EpochSecrets s =
        LV_TRY(advance_epoch(cs, init, hx(e, "commit_secret"), hx(e, "psk_secret"), ctx));
    LV_CHECK(same(at + "joiner_secret", B(s.joiner_secret), hx(e, "joiner_secret")));
    LV_CHECK(same(at + "welcome_secret", B(s.welcome_secret), hx(e, "welcome_secret")));
    LV_CHECK(same(at + "init_secret", B(s.init_secret), hx(e, "init_secret")));
    LV_CHECK(same(at + "sender_data_secret", B(s.sender_data_secret), hx(e, "sender_data_secret")));
    LV_CHECK(same(at + "encryption_secret", B(s.encryption_secret), hx(e, "encryption_secret")));
    LV_CHECK(same(at + "exporter_secret", B(s.exporter_secret), hx(e, "exporter_secret")));
    LV_CHECK(
        same(at + "epoch_authenticator", B(s.epoch_authenticator), hx(e, "epoch_authenticator")));
    LV_CHECK(same(at + "external_secret", B(s.external_secret), hx(e, "external_secret")));
    LV_CHECK(same(at + "confirmation_key", B(s.confirmation_key), hx(e, "confirmation_key")));
    LV_CHECK(same(at + "membership_key", B(s.membership_key), hx(e, "membership_key")));
    LV_CHECK(same(at + "resumption_psk", B(s.resumption_psk), hx(e, "resumption_psk")));
    // A joiner has no init or commit secret and gets the welcome secret from the joiner secret.
    // That route must give the same value as advance_epoch did.
    Secret ws = LV_TRY(welcome_secret(cs, s.joiner_secret, hx(e, "psk_secret")));
    LV_CHECK(same(at + "welcome_secret (alone)", B(ws), hx(e, "welcome_secret")));
    auto ext = LV_TRY(cs.derive_hpke_key_pair(s.external_secret));
    LV_CHECK(same(at + "external_pub", ext.public_key, hx(e, "external_pub")));
    const json& x = e.at("exporter");
    // The label is taken as the text it is in the file.
    Secret exported = LV_TRY(mls_exporter(cs, s.exporter_secret, x.at("label").get<std::string>(),
                                          hx(x, "context"), x.at("length").get<size_t>()));
    LV_CHECK(same(at + "exporter", B(exported), hx(x, "secret")));
    // Epoch 1 thus starts from the init_secret just checked for epoch 0. The order of the epochs
    // in the file therefore matters.
    init = s.init_secret;
    ++epoch;
  }
  return {};
}

// ---- PSK secret ----

lv::Status psk_secret_case(const json& c) {
  CipherSuite cs = suite_of(c);
  std::vector<PskInput> psks;
  // The file's order must be kept, since each PSK's position and the total count go into the
  // derivation. The same PSKs in another order give another secret.
  for (const json& p : c.at("psks")) {
    PskInput in;
    in.id.id = ExternalPskId{hx(p, "psk_id")};
    in.id.psk_nonce = hx(p, "psk_nonce");
    in.psk = to_secret(hx(p, "psk"));
    psks.push_back(std::move(in));
  }
  Secret s = LV_TRY(psk_secret(cs, psks));
  return same("psk_secret", B(s), hx(c, "psk_secret"));
}

// ---- transcript hashes ----

lv::Status transcript_case(const json& c) {
  CipherSuite cs = suite_of(c);
  Bytes raw = hx(c, "authenticated_content");
  LV_CHECK(round_trip<AuthenticatedContent>("authenticated_content", raw));
  AuthenticatedContent ac = LV_TRY(decode<AuthenticatedContent>(raw));
  // Only a commit enters the transcript this way. The second test also makes it valid to
  // dereference the tag further down.
  if (ac.content.content_type() != ContentType::commit || !ac.auth.confirmation_tag)
    return lv::err("authenticated_content is not a commit");
  // The hash covers the wire format, the content and the signature but not the confirmation tag,
  // which is itself computed over this hash.
  Bytes confirmed = LV_TRY(confirmed_transcript_hash(
      cs, hx(c, "interim_transcript_hash_before"),
      ConfirmedTranscriptHashInput{ac.wire_format, ac.content, ac.auth.signature}));
  LV_CHECK(
      same("confirmed_transcript_hash_after", confirmed, hx(c, "confirmed_transcript_hash_after")));
  if (!verify_confirmation_tag(cs, hx(c, "confirmation_key"), confirmed, *ac.auth.confirmation_tag))
    return lv::err("confirmation tag does not verify");
  // Adds the confirmation tag to the confirmed hash. The result is what the next commit's
  // confirmed hash starts from.
  Bytes interim = LV_TRY(interim_transcript_hash(cs, confirmed, *ac.auth.confirmation_tag));
  return same("interim_transcript_hash_after", interim, hx(c, "interim_transcript_hash_after"));
}

// ---- deserialization ----

lv::Status deserialization_case(const json& c) {
  Bytes header = hx(c, "vlbytes_header");
  uint64_t length = c.at("length").get<uint64_t>();
  tls::Writer w;
  // Lengths use the variable-size integer of MLS, in its shortest form. 100 does not fit the 6
  // bits of the one-byte form, so it becomes the two bytes 0x40 0x64. A length that cannot be
  // encoded sets the writer's error, tested next.
  w.varint(length);
  if (!w.ok()) return lv::err(w.error());
  LV_CHECK(same("encoded length", w.take(), header));
  tls::Reader r(header);
  uint64_t got = r.varint();
  if (!r.ok()) return lv::err("decoding the header: " + r.error());
  // The header has to be consumed entirely, otherwise a decoder that read too few bytes could
  // still arrive at the right number.
  if (!r.empty()) return lv::err("header has bytes left over");
  if (got != length) return lv::err("decoded length differs");
  return {};
}

// ---- messages ----

lv::Status messages_case(const json& c) {
  using Check = std::function<lv::Status(const std::string&, ByteView)>;
  // Pairs each field with the type it has to decode as. The proposal fields hold the bare proposal
  // structures, so they are decoded as Add, Update and so on and not as Proposal. The table is
  // built once and shared by all cases.
  static const std::vector<std::pair<const char*, Check>> fields = {
      {"mls_welcome", round_trip<MLSMessage>},
      {"mls_group_info", round_trip<MLSMessage>},
      {"mls_key_package", round_trip<MLSMessage>},
      {"ratchet_tree", round_trip<RatchetTreeExt>},
      {"group_secrets", round_trip<GroupSecrets>},
      {"add_proposal", round_trip<Add>},
      {"update_proposal", round_trip<Update>},
      {"remove_proposal", round_trip<Remove>},
      {"pre_shared_key_proposal", round_trip<PreSharedKey>},
      {"re_init_proposal", round_trip<ReInit>},
      {"external_init_proposal", round_trip<ExternalInit>},
      {"group_context_extensions_proposal", round_trip<GroupContextExtensions>},
      {"commit", round_trip<Commit>},
      {"public_message_application", round_trip<MLSMessage>},
      {"public_message_proposal", round_trip<MLSMessage>},
      {"public_message_commit", round_trip<MLSMessage>},
      {"private_message", round_trip<MLSMessage>},
  };
  for (const auto& [name, check] : fields) {
    // A case may leave out fields; those present must pass.
    if (!c.contains(name)) continue;
    LV_CHECK(check(name, hx(c, name)));
  }
  // Each MLSMessage field carries the wire format its name says.
  auto expect_format = [&](const char* name, WireFormat wf) -> lv::Status {
    // An absent field passes, in line with the loop above.
    if (!c.contains(name)) return {};
    MLSMessage m = LV_TRY(decode<MLSMessage>(hx(c, name)));
    if (m.wire_format() != wf) return lv::err(std::string(name) + " has another wire format");
    return {};
  };
  LV_CHECK(expect_format("mls_welcome", WireFormat::welcome));
  LV_CHECK(expect_format("mls_group_info", WireFormat::group_info));
  LV_CHECK(expect_format("mls_key_package", WireFormat::key_package));
  LV_CHECK(expect_format("public_message_application", WireFormat::public_message));
  LV_CHECK(expect_format("private_message", WireFormat::private_message));
  // Key packages of an implemented suite carry valid signatures.
  if (c.contains("mls_key_package")) {
    MLSMessage m = LV_TRY(decode<MLSMessage>(hx(c, "mls_key_package")));
    // The wire format was checked just before, so the body is known to hold a key package here.
    const KeyPackage& kp = m.body.get<KeyPackage>();
    // This kind has no suite of its own, so nothing is skipped. A key package of an unimplemented
    // suite still has to decode and re-encode, but its signature is left unchecked.
    if (auto cs = CipherSuite::find(kp.cipher_suite); cs && !verify_key_package(*cs, kp))
      return lv::err("mls_key_package: signature does not verify");
  }
  return {};
}

// ---- welcome ----

lv::Status welcome_case(const json& c) {
  CipherSuite cs = suite_of(c);
  MLSMessage kp_msg = LV_TRY_CTX("key_package", decode<MLSMessage>(hx(c, "key_package")));
  MLSMessage w_msg = LV_TRY_CTX("welcome", decode<MLSMessage>(hx(c, "welcome")));
  const auto* kp = kp_msg.body.get_if<KeyPackage>();
  const auto* welcome = w_msg.body.get_if<Welcome>();
  if (!kp || !welcome) return lv::err("key_package or welcome has the wrong wire format");
  // Entries in a Welcome are addressed by a hash of the key package, so the reference is computed
  // from the decoded package and then looked up.
  Bytes ref = LV_TRY(make_key_package_ref(cs, *kp));
  // Points into the decoded Welcome, so w_msg has to stay alive and unchanged while it is used.
  const EncryptedGroupSecrets* mine = find_group_secrets(*welcome, ref);
  if (!mine) return lv::err("no group secrets for the key package");
  // The encrypted GroupInfo is passed along because the group secrets are bound to it; another one
  // would make the decryption fail.
  GroupSecrets gs = LV_TRY(decrypt_group_secrets(
      cs, hx(c, "init_priv"), mine->encrypted_group_secrets, welcome->encrypted_group_info));
  // With PSKs the welcome secret would depend on their values. Stopping here gives a clear message
  // instead of a failed decryption.
  if (!gs.psks.empty()) return lv::err("welcome needs PSKs the vector does not give");
  Secret no_psk(cs.hash_size(), 0);
  Secret ws = LV_TRY(welcome_secret(cs, gs.joiner_secret, no_psk));
  GroupInfo gi = LV_TRY(decrypt_group_info(cs, ws, welcome->encrypted_group_info));
  if (!verify_group_info(cs, gi, hx(c, "signer_pub")))
    return lv::err("group info signature does not verify");
  // The joiner secret and the context found inside the GroupInfo lead to the epoch's secrets. The
  // confirmation tag then shows that they match those of the member who made the Welcome.
  EpochSecrets s =
      LV_TRY(epoch_secrets_from_joiner(cs, gs.joiner_secret, no_psk, gi.group_context));
  if (!verify_confirmation_tag(cs, s.confirmation_key, gi.group_context.confirmed_transcript_hash,
                               gi.confirmation_tag))
    return lv::err("confirmation tag does not verify");
  return {};
}

// ---- ratchet trees ----

lv::Result<RatchetTree> tree_of(ByteView data) {
  RatchetTreeExt ext = LV_TRY_CTX("tree", decode<RatchetTreeExt>(data));
  return RatchetTree::from_nodes(std::move(ext.nodes));
}

lv::Status tree_operations_case(const json& c) {
  CipherSuite cs = suite_of(c);
  RatchetTree t = LV_TRY(tree_of(hx(c, "tree_before")));
  // Checked before the proposal is applied, so an error in reading or hashing the tree is not
  // blamed on the operation.
  LV_CHECK(same("tree_hash_before", LV_TRY(t.tree_hash(cs)), hx(c, "tree_hash_before")));
  Proposal p = LV_TRY_CTX("proposal", decode<Proposal>(hx(c, "proposal")));
  LeafIndex sender(c.at("proposal_sender").get<uint32_t>());
  // Applies one proposal directly to the tree. An Add goes where the tree places it and a Remove
  // names its leaf, so the sender matters only for an Update, which replaces the sender's own
  // leaf.
  if (const auto* add = p.get_if<Add>())
    t.add_leaf(add->key_package.leaf_node);
  else if (const auto* up = p.get_if<Update>())
    t.update_leaf(sender, up->leaf_node);
  else if (const auto* rm = p.get_if<Remove>())
    t.remove_leaf(rm->removed);
  else
    return lv::err("unexpected proposal type");
  Bytes after = LV_TRY(encode(t.to_extension()));
  // The encoding is compared as well as the hash, since it shows the actual nodes when something
  // differs.
  LV_CHECK(same("tree_after", after, hx(c, "tree_after")));
  return same("tree_hash_after", LV_TRY(t.tree_hash(cs)), hx(c, "tree_hash_after"));
}

lv::Status tree_validation_case(const json& c) {
  CipherSuite cs = suite_of(c);
  RatchetTree t = LV_TRY(tree_of(hx(c, "tree")));
  const json& hashes = c.at("tree_hashes");
  const json& res = c.at("resolutions");
  // The list may have one hash per node that to_nodes() returns or one per node of the full width.
  // Any other length is an error, and the loop covers as many nodes as the list has.
  if (hashes.size() != t.to_nodes().size() && hashes.size() != t.width())
    return lv::err("tree_hashes has the wrong length");
  for (uint32_t i = 0; i < hashes.size(); ++i) {
    Bytes want = *lv::hex_decode(hashes[i].get<std::string>());
    LV_CHECK(same("tree hash of node " + std::to_string(i), LV_TRY(t.node_hash(cs, NodeIndex(i))),
                  want));
    std::vector<uint32_t> got;
    // The order counts, as the lists are compared element by element. A blank parent over the
    // filled leaves 0 and 2, for example, resolves to [0, 2].
    for (NodeIndex n : t.resolution(NodeIndex(i))) got.push_back(n.value);
    if (got != res.at(i).get<std::vector<uint32_t>>())
      return lv::err("resolution of node " + std::to_string(i) + " differs");
  }
  // The tree's own rules are checked last, and their status becomes the result of the case.
  return validate_tree(cs, t, hx(c, "group_id"), {});
}

// Checks update paths in two ways. Each member with private keys in the file applies the vector's
// path and must reach the expected secrets. Then, if the sender's signature key is known, a new
// path is created here and applied by the same members.
lv::Status treekem_case(const json& c) {
  CipherSuite cs = suite_of(c);
  RatchetTree base = LV_TRY(tree_of(hx(c, "ratchet_tree")));
  Bytes gid = hx(c, "group_id");
  GroupContext ctx;
  ctx.cipher_suite = cs.id();
  ctx.group_id = gid;
  ctx.epoch = Epoch(c.at("epoch").get<uint64_t>());
  ctx.confirmed_transcript_hash = hx(c, "confirmed_transcript_hash");
  // Path secrets are encrypted under a context that contains the hash of the tree after the path
  // is in place. That hash is not known up front, so the path functions get this callback and call
  // it with the updated tree. It fills in a copy and leaves ctx unchanged.
  ContextFor context_for = [&](const RatchetTree& t) -> lv::Result<GroupContext> {
    GroupContext g = ctx;
    g.tree_hash = LV_TRY(t.tree_hash(cs));
    return g;
  };
  // Each private leaf's keys, checked against the tree.
  std::map<uint32_t, NodeKeys> keys;
  std::map<uint32_t, Bytes> sig_priv;
  for (const auto& lp : c.at("leaves_private")) {
    uint32_t li = lp.at("index").get<uint32_t>();
    NodeKeys k;
    const LeafNode* leaf = base.leaf(LeafIndex(li));
    if (!leaf) return lv::err("private leaf is blank");
    // The leaf's own key comes first, taking the public half from the tree and the private half
    // from the file. The keys of the parent nodes follow.
    k.push_back(
        {tree::to_node(LeafIndex(li)), leaf->encryption_key, to_secret(hx(lp, "encryption_priv"))});
    for (const auto& ps : lp.at("path_secrets")) {
      uint32_t node = ps.at("node").get<uint32_t>();
      // The file gives path secrets, not private keys, for parent nodes. The key pair is derived
      // again, and its public half must equal the one in the tree.
      hpke::KeyPair kp = LV_TRY(node_key_pair(cs, hx(ps, "path_secret")));
      const ParentNode* pn = base.parent_node(NodeIndex(node));
      if (!pn || pn->encryption_key != kp.public_key)
        return lv::err("path secret of node " + std::to_string(node) + " does not match");
      k.push_back({NodeIndex(node), kp.public_key, std::move(kp.private_key)});
    }
    keys[li] = std::move(k);
    sig_priv[li] = hx(lp, "signature_priv");
  }
  for (const auto& up : c.at("update_paths")) {
    LeafIndex sender(up.at("sender").get<uint32_t>());
    UpdatePath path = LV_TRY_CTX("update_path", decode<UpdatePath>(hx(up, "update_path")));
    const json& secrets = up.at("path_secrets");
    for (const auto& [li, k] : keys) {
      // The sender made the path and has nothing to decrypt from it.
      if (li == sender.value) continue;
      // Applying a path changes the tree, so each receiver starts from its own copy of the
      // original. Otherwise the second one would work on a tree that is already updated.
      RatchetTree t = base;
      ReceivedPath rp = LV_TRY_CTX(
          "leaf " + std::to_string(li),
          apply_update_path(cs, t, sender, path, LeafIndex(li), k, gid, {}, {}, context_for));
      LV_CHECK(same("tree_hash_after", LV_TRY(t.tree_hash(cs)), hx(up, "tree_hash_after")));
      LV_CHECK(same("commit_secret", rp.commit_secret, hx(up, "commit_secret")));
      // The array is indexed by leaf. A null or missing entry means that there is no path secret
      // to compare for this leaf; its commit secret has been checked already.
      if (li < secrets.size() && !secrets[li].is_null())
        LV_CHECK(same("path secret of leaf " + std::to_string(li), rp.path_secret,
                      *lv::hex_decode(secrets[li].get<std::string>())));
    }
    // A fresh path from the same sender reaches everyone with one commit secret.
    auto sp = sig_priv.find(sender.value);
    // A new leaf has to be signed, so without the sender's signature key only this second half is
    // left out.
    if (sp == sig_priv.end()) continue;
    RatchetTree t = base;
    // A signature key is recorded only for leaves found in the tree above, so the sender's leaf
    // exists here. It serves as the template for the new one.
    LeafNode tmpl = *base.leaf(sender);
    CreatedPath created = LV_TRY_CTX(
        "create", create_update_path(cs, t, sender, tmpl, sp->second, gid, {}, {}, context_for));
    for (const auto& [li, k] : keys) {
      if (li == sender.value) continue;
      // Starts again from base, not from t, which create_update_path has already moved to the new
      // state. The receivers must reach that state on their own.
      RatchetTree r = base;
      ReceivedPath rp = LV_TRY_CTX("own path, leaf " + std::to_string(li),
                                   apply_update_path(cs, r, sender, created.path, LeafIndex(li), k,
                                                     gid, {}, {}, context_for));
      LV_CHECK(same("own path commit secret", rp.commit_secret, created.commit_secret));
      LV_CHECK(same("own path tree hash", LV_TRY(r.tree_hash(cs)), LV_TRY(t.tree_hash(cs))));
    }
  }
  return {};
}

// ---- passive clients ----

lv::Status passive_client_case(const json& c) {
  CipherSuite cs = suite_of(c);
  std::map<Bytes, Secret> psks;
  for (const auto& p : c.at("external_psks")) psks[hx(p, "psk_id")] = to_secret(hx(p, "psk"));
  // Returns nothing for an unknown id. The options and the process calls hold a pointer to this
  // function, and it refers to psks, so both must outlive their use.
  PskLookup lookup = [&](const Bytes& id) -> std::optional<Secret> {
    auto it = psks.find(id);
    if (it == psks.end()) return std::nullopt;
    return it->second;
  };
  KeyPackage kp = LV_TRY(decode_key_package(hx(c, "key_package")));
  KeyPackageBundle bundle{kp, to_secret(hx(c, "init_priv")), to_secret(hx(c, "encryption_priv"))};
  Bytes ref = LV_TRY(make_key_package_ref(cs, kp));
  // The client owns a single key package, so any other reference finds nothing.
  KeyPackageLookup kps = [&](const Bytes& r) -> std::optional<KeyPackageBundle> {
    if (r == ref) return bundle;
    return std::nullopt;
  };
  JoinOptions opts;
  opts.psks = &lookup;
  opts.policy.resumption_psks = 64;
  // With null the tree has to come from the Welcome itself, inside its GroupInfo.
  if (!c.at("ratchet_tree").is_null()) {
    RatchetTreeExt ext = LV_TRY_CTX("ratchet_tree", decode<RatchetTreeExt>(hx(c, "ratchet_tree")));
    opts.ratchet_tree = std::move(ext.nodes);
  }
  StagedWelcome sw = LV_TRY(stage_welcome(hx(c, "welcome"), kps, hx(c, "signature_priv"), opts));
  Group g = *sw.group;
  LV_CHECK(same("initial epoch authenticator", g.epoch_authenticator(),
                hx(c, "initial_epoch_authenticator")));
  size_t n = 0;
  for (const auto& ep : c.at("epochs")) {
    std::string where = "epoch " + std::to_string(n++);
    for (const auto& p : ep.at("proposals")) {
      // Proposals go in before the commit, which may name them by reference only. The group keeps
      // them for that, so the order must not be changed.
      auto r = g.process(*lv::hex_decode(p.get<std::string>()), &lookup);
      if (!r) return std::move(r).error().wrap(where + " proposal");
    }
    auto r = g.process(hx(ep, "commit"), &lookup);
    if (!r) return std::move(r).error().wrap(where + " commit");
    auto* staged = std::get_if<StagedCommit>(&*r);
    // Processing a commit does not move g forward; it returns the next state for the caller to
    // adopt. There is none if this member was removed, which these vectors do not expect.
    if (!staged || !staged->next) return lv::err(where + ": not a commit that keeps this member");
    Group next = *staged->next;
    g = std::move(next);
    // The authenticator is derived from the epoch secret, so agreement here shows that the tree,
    // the transcript and the PSKs were handled as in the vector's group.
    LV_CHECK(same(where + " epoch authenticator", g.epoch_authenticator(),
                  hx(ep, "epoch_authenticator")));
  }
  return {};
}

using Runner = lv::Status (*)(const json&);

// Built on first use and constant from then on. Several names may share a function, such as the
// two spellings of psk-secret and the three passive-client kinds. A new kind needs only an entry
// here to be runnable and listed.
const std::map<std::string, Runner>& runners() {
  static const std::map<std::string, Runner> m = {
      {"tree-math", tree_math_case},
      {"crypto-basics", crypto_basics_case},
      {"secret-tree", secret_tree_case},
      {"message-protection", message_protection_case},
      {"key-schedule", key_schedule_case},
      {"psk_secret", psk_secret_case},
      {"psk-secret", psk_secret_case},
      {"transcript-hashes", transcript_case},
      {"deserialization", deserialization_case},
      {"messages", messages_case},
      {"welcome", welcome_case},
      {"tree-operations", tree_operations_case},
      {"tree-validation", tree_validation_case},
      {"treekem", treekem_case},
      {"passive-client-welcome", passive_client_case},
      {"passive-client-handling-commit", passive_client_case},
      {"passive-client-random", passive_client_case},
  };
  return m;
}

}  // namespace

// The names come out in the sorted order of the map.
std::vector<std::string> kinds() {
  std::vector<std::string> out;
  for (const auto& [k, _] : runners()) out.push_back(k);
  return out;
}

// Returns an error only when nothing can be run: an unknown kind, text that is not JSON or a
// document that is not an array. Trouble inside a case is counted in the Outcome instead. An empty
// array succeeds with all counts at zero.
lv::Result<Outcome> run_text(const std::string& kind, const std::string& json_text) {
  auto it = runners().find(kind);
  if (it == runners().end()) return lv::err("unknown kind " + kind);
  // The last argument turns off exceptions, so a syntax error yields a discarded value, tested
  // next.
  json doc = json::parse(json_text, nullptr, false);
  if (doc.is_discarded()) return lv::err("not JSON");
  if (!doc.is_array()) return lv::err("the file is not an array of cases");
  Outcome out;
  for (size_t i = 0; i < doc.size(); ++i) {
    std::string failure;
    try {
      // Stays empty if the case returns success, and that is what marks it as passed further down.
      lv::Status st = it->second(doc[i]);
      if (!st.ok()) failure = st.error().text();
    } catch (const Skip&) {
      // Counts as neither passed nor failed and leaves no note.
      ++out.skipped;
      continue;
    } catch (const std::exception& e) {
      // Missing keys, values of the wrong type and the bad hex reported by hx arrive here. The
      // text sets them apart from a value that differs.
      failure = std::string("malformed case: ") + e.what();
    }
    if (failure.empty()) {
      ++out.passed;
    } else {
      ++out.failed;
      // The index starts at 0, so "case 3" is the fourth element of the array.
      out.notes.push_back("case " + std::to_string(i) + ": " + failure);
    }
  }
  return out;
}

// Adds the path to an error from run_text, so the message names the file. An empty file can be
// read but is then refused as not JSON.
lv::Result<Outcome> run_file(const std::string& kind, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return lv::err("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return run_text(kind, ss.str()).wrap(path);
}

}  // namespace mls::vectors
