/*
 * Turns a Welcome into a group that is ready to use but still staged for the caller to accept.
 * Each step yields the key or the evidence for the next: the matching key package opens the group
 * secrets, these open the GroupInfo, and the GroupInfo names the signer and context that the
 * ratchet tree is checked against. The epoch secrets are derived after that, and the confirmation
 * tag must match before the Group is assembled. An error at any step returns without a group.
 */
#include "mls/join.h"

#include "mls/extensions.h"
#include "mls/framing.h"
#include "mls/signing.h"
#include "mls/welcome.h"

namespace mls {

namespace {

// Accepts a Welcome wrapped in an MLSMessage or a bare one. A wrapper that decodes but holds
// something else is refused at once, and if neither form decodes the wrapper's error is returned.
lv::Result<Welcome> read_welcome(ByteView data) {
  auto msg = decode<MLSMessage>(data);
  if (msg) {
    if (!msg->body.is<Welcome>()) return lv::err("not a Welcome");
    return msg->body.get<Welcome>();
  }
  auto bare = decode<Welcome>(data);
  if (bare) return *bare;
  return std::move(msg).error();
}

}  // namespace

lv::Result<StagedWelcome> stage_welcome(ByteView data, const KeyPackageLookup& key_packages,
                                        ByteView signature_private_key,
                                        const JoinOptions& options) {
  LV_CHECK_IN("welcome", check_supported_policy(options.policy));
  Welcome w = LV_TRY_IN("welcome", read_welcome(data));
  CipherSuite cs = LV_TRY_IN("welcome", CipherSuite::find(w.cipher_suite));
  std::optional<KeyPackageBundle> bundle;
  // Points into w.secrets and is read again near the end, so w must not be moved or changed.
  const EncryptedGroupSecrets* entry = nullptr;
  for (const auto& e : w.secrets) {
    // The first entry the lookup has a bundle for wins; later entries are not tried.
    if ((bundle = key_packages(e.new_member))) {
      entry = &e;
      break;
    }
  }
  if (!bundle)
    return lv::Error::tagged(kNoMatchingKeyPackage, "no key package matches").in("welcome");
  const KeyPackage& kp = bundle->key_package;
  if (kp.cipher_suite != w.cipher_suite) return lv::err("cipher suite differs").in("welcome");
  // The encrypted GroupInfo is passed too, because the group secrets are sealed with it as
  // context.
  GroupSecrets gs = LV_TRY_IN(
      "welcome", decrypt_group_secrets(cs, bundle->init_private_key, entry->encrypted_group_secrets,
                                       w.encrypted_group_info));
  // Keeps the order of gs.psks, since psk_secret() mixes each position into the result.
  std::vector<PskInput> inputs;
  for (const auto& id : gs.psks) {
    const auto* ext = id.id.get_if<ExternalPskId>();
    if (!ext) return lv::err("resumption PSKs are not supported when joining").in("welcome");
    std::optional<Secret> v;
    if (options.psks && *options.psks) v = (*options.psks)(ext->psk_id);
    if (!v) return lv::err("unknown external PSK").in("welcome");
    inputs.push_back({id, *v});
  }
  Secret psk = LV_TRY_IN("welcome", psk_secret(cs, inputs));
  Secret ws = LV_TRY_IN("welcome", welcome_secret(cs, gs.joiner_secret, psk));
  GroupInfo gi = LV_TRY_IN("welcome", decrypt_group_info(cs, ws, w.encrypted_group_info));
  // A reference into gi, which is why gi is copied into the result below, not moved.
  const GroupContext& ctx = gi.group_context;
  // Checked as soon as the group ID is known, before the costly work on the tree.
  if (options.holds_group && options.holds_group(ctx.group_id))
    return lv::Error::tagged(kGroupHeld, "a group of this ID is held already").in("welcome");
  if (ctx.cipher_suite != w.cipher_suite)
    return lv::err("group cipher suite differs").in("welcome");
  LV_CHECK_IN("welcome", check_unique_extensions(gi.extensions));
  LV_CHECK_IN("welcome", check_unique_extensions(ctx.extensions));

  auto ext = LV_TRY_IN("welcome", read_extension<RatchetTreeExt>(gi.extensions));
  std::vector<std::optional<Node>> nodes;
  if (ext)
    nodes = std::move(ext->nodes);
  else if (options.ratchet_tree)
    nodes = *options.ratchet_tree;
  else
    return lv::err("no ratchet tree").in("welcome");
  RatchetTree tree = LV_TRY_IN("welcome", RatchetTree::from_nodes(std::move(nodes)));
  const LeafNode* signer = tree.leaf(gi.signer);
  if (!signer) return lv::err("the signer is not in the tree").in("welcome");
  // The signature key comes from the tree itself, and the tree is tied to the signed context by
  // the hash comparison that follows.
  if (!verify_group_info(cs, gi, signer->signature_key))
    return lv::err("bad GroupInfo signature").in("welcome");
  Bytes th = LV_TRY_IN("welcome", tree.tree_hash(cs));
  if (th != ctx.tree_hash) return lv::err("tree hash differs").in("welcome");
  LV_CHECK_IN("welcome",
              validate_tree(cs, tree, ctx.group_id, ctx.extensions, options.policy.lifetime));

  std::optional<LeafIndex> me;
  for (LeafIndex i : tree.members())
    if (*tree.leaf(i) == kp.leaf_node) {
      me = i;
      break;
    }
  if (!me) return lv::err("own leaf not in the tree").in("welcome");

  EpochRecord rec;
  rec.own_leaf = *me;
  rec.keys.push_back(
      {tree::to_node(*me), kp.leaf_node.encryption_key, bundle->encryption_private_key});
  // The path secret belongs to the lowest node above both us and the signer; secrets further up
  // are derived from it. If the signer is leaf 0, we are leaf 2 and its path is nodes 1, 3 and 7,
  // node 1 is skipped, node 3 uses the secret as it is and node 7 uses the next one.
  if (gs.path_secret) {
    NodeIndex ca = tree::common_ancestor(tree::to_node(*me), tree::to_node(gi.signer));
    Secret ps = gs.path_secret->path_secret;
    bool started = false;
    for (const auto& step : tree.filtered_direct_path(gi.signer)) {
      if (!started && step.node != ca) continue;
      if (started) ps = LV_TRY(next_path_secret(cs, ps));
      started = true;
      hpke::KeyPair kp2 = LV_TRY(node_key_pair(cs, ps));
      const ParentNode* pn = tree.parent_node(step.node);
      // A differing public key would mean holding a private key that cannot open what is sent to
      // this node.
      if (!pn || pn->encryption_key != kp2.public_key)
        return lv::err("path secret does not match the tree").in("welcome");
      rec.keys.push_back({step.node, kp2.public_key, std::move(kp2.private_key)});
    }
    if (!started) return lv::err("path secret for a node off the signer's path").in("welcome");
  }
  EpochSecrets es = LV_TRY_IN("welcome", epoch_secrets_from_joiner(cs, gs.joiner_secret, psk, ctx));
  if (!verify_confirmation_tag(cs, es.confirmation_key, ctx.confirmed_transcript_hash,
                               gi.confirmation_tag))
    return lv::err("bad confirmation tag").in("welcome");
  LV_CHECK(enter_epoch(rec, cs, ctx, gi.confirmation_tag, es));
  rec.signature_private_key = to_secret(signature_private_key);
  rec.policy = options.policy;
  // Reads the leaf count before the tree is moved into the group.
  SecretTree secrets = LV_TRY(SecretTree::create(cs, es.encryption_secret, tree.n_leaves()));

  StagedWelcome out;
  out.group_info = gi;
  out.signer = gi.signer;
  out.own_leaf = *me;
  out.group_extensions = ctx.extensions;
  out.key_package_ref = entry->new_member;
  out.last_resort = is_last_resort(kp);
  auto g = std::make_shared<Group>(
      Group::assemble(cs, std::move(rec), std::move(tree), std::move(secrets), {}, std::nullopt));
  out.members = g->members();
  out.group = std::move(g);
  return out;
}

}  // namespace mls
