// Messages as a hostile member or inviter makes them: built from the
// library's primitives with none of its own checks, signed and encrypted
// with the keys that member really holds, so that only the receiver's rules
// stand between them and the group. Header-only, so other trees' tests can
// use it too.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "lv/crypto.h"
#include "mls/extensions.h"
#include "mls/framing.h"
#include "mls/group.h"
#include "mls/signing.h"
#include "mls/treekem.h"
#include "mls/welcome.h"

namespace mls::hostile {

// Content signed by the member holding `g` and protected as a PrivateMessage
// under leaf `as` (any member holds every leaf's ratchet): the sender data
// names `as`, the signature is the forger's own.
inline lv::Result<Bytes> private_message(const Group& g, FramedContentBody body, LeafIndex as,
                                         std::optional<Bytes> confirmation_tag = std::nullopt) {
  const CipherSuite& cs = g.suite();
  FramedContent fc;
  fc.group_id = g.group_id();
  fc.epoch = g.epoch();
  fc.sender = MemberSender{as};
  fc.content = std::move(body);
  AuthenticatedContent ac = LV_TRY(sign_content(cs, WireFormat::private_message, std::move(fc),
                                                g.record().signature_private_key, g.context()));
  ac.auth.confirmation_tag = std::move(confirmation_tag);
  SecretTree secrets = g.secret_tree();
  MLSMessage msg;
  msg.body = LV_TRY(protect_private(cs, ac, secrets, g.record().sender_data_secret, {}));
  return encode(msg);
}

// A commit with a path by the member holding `g`, built without any check.
struct CommitRecipe {
  std::vector<ProposalOrRef> proposals;
  // The proposals' effect on the tree before the path; returns the joiners.
  std::function<std::vector<LeafIndex>(RatchetTree&)> apply;
  // Changes the committer's new leaf (its fresh encryption key already set)
  // and the path's public keys before anything is signed or encrypted.
  std::function<void(LeafNode&, std::vector<Bytes>&)> tamper;
};

inline lv::Result<Bytes> forge_commit(const Group& g, const CommitRecipe& recipe) {
  const CipherSuite& cs = g.suite();
  LeafIndex me = g.own_leaf();
  RatchetTree tree = g.tree();
  std::vector<LeafIndex> joiners;
  if (recipe.apply) joiners = recipe.apply(tree);
  auto fdp = tree.filtered_direct_path(me);
  Secret ps = lv::random_secret(cs.hash_size());
  std::vector<Secret> secrets;
  std::vector<Bytes> pubs;
  for (size_t k = 0; k < fdp.size(); ++k) {
    if (k > 0) ps = LV_TRY(next_path_secret(cs, ps));
    secrets.push_back(ps);
    pubs.push_back(LV_TRY(node_key_pair(cs, ps)).public_key);
  }
  Secret commit_secret = LV_TRY(next_path_secret(cs, ps));
  if (!tree.leaf(me)) return lv::err("forge: own leaf missing");
  LeafNode leaf = *tree.leaf(me);
  leaf.encryption_key = cs.generate_hpke_key_pair().public_key;
  if (recipe.tamper) recipe.tamper(leaf, pubs);

  for (NodeIndex p : tree::direct_path(tree::to_node(me), tree.n_leaves()))
    if (!tree.blank(p)) tree.set_node(p, std::nullopt);
  for (size_t k = 0; k < fdp.size(); ++k)
    tree.set_node(fdp[k].node, Node(ParentNode{pubs[k], {}, {}}));
  leaf.source = CommitSource{LV_TRY(tree.set_path_parent_hashes(cs, me))};
  LV_CHECK(
      sign_leaf_node(cs, leaf, g.record().signature_private_key, LeafPosition{g.group_id(), me}));
  tree.set_node(tree::to_node(me), Node(leaf));

  GroupContext ctx = g.context();
  ctx.epoch = Epoch(ctx.epoch.value + 1);
  ctx.tree_hash = LV_TRY(tree.tree_hash(cs));
  Bytes ctx_bytes = LV_TRY(encode(ctx));
  UpdatePath path{leaf, {}};
  for (size_t k = 0; k < fdp.size(); ++k) {
    UpdatePathNode node{pubs[k], {}};
    for (NodeIndex t : tree.resolution(fdp[k].copath_child)) {
      if (tree::is_leaf(t) &&
          std::find(joiners.begin(), joiners.end(), tree::to_leaf(t)) != joiners.end())
        continue;
      const Node& n = *tree.node(t);
      const Bytes& pub =
          n.is<LeafNode>() ? n.get<LeafNode>().encryption_key : n.get<ParentNode>().encryption_key;
      hpke::Sealed s = LV_TRY(encrypt_with_label(cs, pub, "UpdatePathNode", ctx_bytes, secrets[k]));
      node.encrypted_path_secret.push_back({std::move(s.enc), std::move(s.ciphertext)});
    }
    path.nodes.push_back(std::move(node));
  }

  FramedContent fc;
  fc.group_id = g.group_id();
  fc.epoch = g.epoch();
  fc.sender = MemberSender{me};
  fc.content = Commit{recipe.proposals, path};
  AuthenticatedContent ac = LV_TRY(sign_content(cs, WireFormat::private_message, std::move(fc),
                                                g.record().signature_private_key, g.context()));
  ctx.confirmed_transcript_hash = LV_TRY(confirmed_transcript_hash(
      cs, g.record().interim_transcript_hash,
      ConfirmedTranscriptHashInput{ac.wire_format, ac.content, ac.auth.signature}));
  Secret joiner = LV_TRY(joiner_secret(cs, g.record().init_secret, commit_secret, ctx));
  Secret no_psk = LV_TRY(psk_secret(cs, {}));
  EpochSecrets es = LV_TRY(epoch_secrets_from_joiner(cs, joiner, no_psk, ctx));
  ac.auth.confirmation_tag =
      confirmation_tag(cs, es.confirmation_key, ctx.confirmed_transcript_hash);
  SecretTree st = g.secret_tree();
  MLSMessage msg;
  msg.body = LV_TRY(protect_private(cs, ac, st, g.record().sender_data_secret, {}));
  return encode(msg);
}

// A Welcome made by hand: the group `context` with `tree` (its tree hash set
// here), signed by the member at `signer`, for the owner of `joiner`.
inline lv::Result<Bytes> forge_welcome(const CipherSuite& cs, GroupContext context,
                                       const RatchetTree& tree, LeafIndex signer,
                                       ByteView signer_key, const KeyPackage& joiner) {
  context.tree_hash = LV_TRY(tree.tree_hash(cs));
  GroupSecrets gs;
  gs.joiner_secret = lv::random_secret(cs.hash_size());
  Secret no_psk = LV_TRY(psk_secret(cs, {}));
  EpochSecrets es = LV_TRY(epoch_secrets_from_joiner(cs, gs.joiner_secret, no_psk, context));
  GroupInfo gi;
  gi.group_context = context;
  gi.extensions.push_back(LV_TRY(make_extension(tree.to_extension())));
  gi.confirmation_tag =
      confirmation_tag(cs, es.confirmation_key, context.confirmed_transcript_hash);
  gi.signer = signer;
  LV_CHECK(sign_group_info(cs, gi, signer_key));
  Welcome w;
  w.cipher_suite = cs.id();
  w.encrypted_group_info = LV_TRY(encrypt_group_info(cs, es.welcome_secret, gi));
  Bytes ref = LV_TRY(make_key_package_ref(cs, joiner));
  w.secrets.push_back(
      {ref, LV_TRY(encrypt_group_secrets(cs, joiner.init_key, gs, w.encrypted_group_info))});
  MLSMessage msg;
  msg.body = std::move(w);
  return encode(msg);
}

// A key package changed after signing, signed again by its owner.
inline KeyPackage resigned(const CipherSuite& cs, KeyPackage kp, ByteView signature_key,
                           const std::function<void(KeyPackage&)>& change) {
  change(kp);
  (void)sign_leaf_node(cs, kp.leaf_node, signature_key, std::nullopt);
  (void)sign_key_package(cs, kp, signature_key);
  return kp;
}

}  // namespace mls::hostile
