// Arbitrary deliveries (and inbox items) for a client built in memory: a
// group with a second member, a contact, a waiting link secret. Its server
// is a closed loopback port, so every request fails at once. Some inputs are
// turned into real application messages of the peer, so the content readers
// behind the MLS layer see arbitrary bytes too. The state is restored after
// every input.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "accept_all_devices.h"
#include "api.h"
#include "client/group_state.h"
#include "client/membership.h"
#include "client/mod.h"
#include "client/sync.h"
#include "hpke/hpke.h"
#include "json.h"
#include "lv/codec.h"
#include "mls.h"
#include "signed.h"

namespace fs = std::filesystem;
using namespace lorvane;

namespace {

// me and peer are the live clients; the snapshots, chats, peers and link_secret are copies of the
// starting state, which the target writes back after an input has run.
struct World {
  AccountState me;
  MlsIdentity peer;
  std::string peer_id;
  lv::Bytes group;
  lv::Secret my_snapshot, peer_snapshot;
  ChatMap chats;
  std::map<std::string, Contact> peers;
  lv::Secret link_secret;
};

// Builds both ends of a real two-member MLS group, so the peer can later encrypt messages for me.
// A failed group step aborts, because the deeper modes would otherwise run without a working
// group.
World* make_world() {
  auto* w = new World;
  const fs::path dir = fs::temp_directory_path() / ("fuzz-dispatch-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string my_id = account_id_for(lv::view(std::string("fuzz me")));
  w->peer_id = account_id_for(lv::view(std::string("fuzz peer")));
  SigningKey device = SigningKey::from_seed(lv::Bytes(32, 1)).value();
  ApiSession session = new_api_session("http://127.0.0.1:9");
  session.set_client_base(std::string("http://127.0.0.1:9/api/v1/"));
  session.set_token(std::string("token"));
  w->me = new_account_state(dir, std::move(session), "hs.test", my_id, "me.hs.test", device,
                            new_mls_identity(my_id, device, std::nullopt).value());
  w->me.runtime.device_sync_due.clear();
  w->me.peers[w->peer_id] = Contact{"peer.hs.test", std::nullopt, ContactState::contact};
  w->me.link_secret = hpke::generate_key_pair(hpke::kXWing).private_key;

  SigningKey peer_device = SigningKey::from_seed(lv::Bytes(32, 2)).value();
  w->peer = new_mls_identity(w->peer_id, peer_device, std::nullopt).value();
  w->group = lv::Bytes(32, 7);
  GroupExtension ext;
  ext.kind = "group";
  ext.hub = "hs.test";
  ext.admins = {my_id};
  ext.since[my_id] = 0;
  if (!create_mls_group(w->me.mls_identity, w->group, ext).ok()) abort();
  // An MLS group starts at epoch 0 and the commit that adds the peer leads to epoch 1, hence the
  // peer's since value and the epoch 1 in the deliveries of modes 3 and 4.
  ext.since[w->peer_id] = 1;
  lv::Bytes kp = generate_key_package(w->peer, 1, false).value().at(0);
  DeviceCommit commit = commit_device_changes(w->me.mls_identity, w->group, {kp}, {}, ext).value();
  // The commit is only pending until it is merged. Without this step me would stay at epoch 0
  // while the peer joins at 1 through the welcome.
  if (!merge_pending_commit(*w->me.mls_identity.storage, w->group).ok()) abort();
  std::optional<std::string> inviter;
  if (!handle_welcome(*w->peer.storage, *commit.welcome_bytes, w->peer,
                      accept_all_devices({device.public_key(), peer_device.public_key()}), inviter)
           .ok()) {
    abort();
  }
  Chat chat;
  chat.kind = ChatKind::group;
  chat.group = w->group;
  w->me.chats["g:" + lv::base64url_encode(w->group)] = std::move(chat);
  w->me.chats["d:" + w->peer_id] = Chat{};
  // The copies come last, since whatever is set up after them would be missing from the restored
  // state.
  w->chats = w->me.chats;
  w->peers = w->me.peers;
  w->link_secret = *w->me.link_secret;
  w->my_snapshot = dump_mls_state(*w->me.mls_identity.storage);
  w->peer_snapshot = dump_mls_state(*w->peer.storage);
  return w;
}

// The peer's application message carrying `plaintext`.
std::optional<lv::Bytes> peer_message(World& w, lv::ByteView plaintext) {
  // Encrypting moves the sender's ratchet on; the target reloads peer_snapshot afterwards, so the
  // next input starts from the same keys. A failure gives nullopt and the caller sends nothing.
  auto g = load_mls_group(*w.peer.storage, w.group);
  if (!g.ok()) return std::nullopt;
  auto sealed = g->encrypt(plaintext);
  if (!sealed.ok()) return std::nullopt;
  return std::move(*sealed);
}

// Wraps the bytes in well-formed delivery fields, so mutations go into the MLS data instead of the
// JSON around it.
JsonValue mls_delivery(const World& w, const std::string& from, const char* mls, lv::ByteView data,
                       uint64_t epoch) {
  return json_object({{"from", json_text(from)},
                      {"kind", json_text("mls")},
                      {"mls", json_text(mls)},
                      {"group", JsonValue::bytes(w.group)},
                      {"epoch", json_uint(epoch)},
                      {"id", json_text("AAAAAAAAAAAAAAAAAAAAAA")},
                      {"data", JsonValue::bytes(lv::to_bytes(data))}});
}

}  // namespace

// The first byte modulo 6 picks the mode, so 8 means mode 2, and the rest is that mode's payload.
// Empty input returns before the byte is read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = make_world();
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 6;
  lv::ByteView rest(data + 1, size - 1);
  std::vector<ClientEvent> events;
  switch (mode) {
    case 0: {  // a delivery object as it comes
      auto v = parse_json_bytes(rest);
      if (v.ok()) (void)dispatch_inbound(w->me, *v, events);
      break;
    }
    case 1: {  // inbox items
      auto v = parse_json_bytes(rest);
      if (v.ok() && v->is_array()) append_events(events, apply_inbox_items(w->me, v->as_array()));
      break;
    }
    case 2: {  // raw MLS bytes of every kind, at the group's epoch or later
      static const char* kinds[] = {"welcome", "commit", "proposal", "app", "other"};
      // The payload's first byte picks the kind and its second the epoch: 3, 4, 170 gives "app",
      // epoch 1 and the single data byte 170. With two bytes or fewer nothing follows the
      // selectors, so the whole payload is the data.
      const char* kind = kinds[rest.empty() ? 0 : rest[0] % 5];
      const uint64_t epoch = rest.size() > 1 ? rest[1] % 3 : 1;
      JsonValue d =
          mls_delivery(*w, w->peer_id, kind, rest.size() > 2 ? rest.subspan(2) : rest, epoch);
      (void)dispatch_inbound(w->me, d, events);
      break;
    }
    case 3: {  // the peer's message with an arbitrary plaintext
      if (auto m = peer_message(*w, rest)) {
        (void)dispatch_inbound(w->me, mls_delivery(*w, w->peer_id, "app", *m, 1), events);
      }
      break;
    }
    case 4: {  // a signed app-message with arbitrary content
      auto content = parse_json_bytes(rest);
      if (!content.ok()) break;
      // One layer deeper than mode 3: the content is signed with the peer's key, written as JSON
      // text and then encrypted. The id and group in the body match the delivery's, so only the
      // content is arbitrary.
      JsonValue body = json_object({{"id", json_text(w->peer_id)},
                                    {"group", JsonValue::bytes(w->group)},
                                    {"c", std::move(*content)}});
      auto env = sign_object("app-message", body, w->peer.signer);
      if (!env.ok()) break;
      auto text = write_json_text(envelope_to_json(*env));
      if (!text.ok()) break;
      if (auto m = peer_message(*w, lv::view(*text))) {
        (void)dispatch_inbound(w->me, mls_delivery(*w, w->peer_id, "app", *m, 1), events);
      }
      break;
    }
    case 5: {  // a link bundle
      JsonValue d = json_object({{"from", json_text(w->me.id)},
                                 {"kind", json_text("link")},
                                 {"data", JsonValue::bytes(lv::to_bytes(rest))}});
      (void)dispatch_inbound(w->me, d, events);
      break;
    }
  }
  (void)events_to_updates(std::move(events));
  // Back to the starting state, so every input meets the same client.
  (void)load_mls_state(*w->me.mls_identity.storage, w->my_snapshot);
  (void)load_mls_state(*w->peer.storage, w->peer_snapshot);
  // Copied, not moved, since the saved values serve the next input as well. State that a delivery
  // changes and that isn't reset here would carry over, and a crash might then not repeat from its
  // input alone.
  w->me.chats = w->chats;
  w->me.runtime.events.clear();
  w->me.runtime.history_gap = false;
  w->me.signed_originals.clear();
  w->me.peers = w->peers;
  w->me.link_secret = w->link_secret;
  w->me.account_key.reset();
  return 0;
}
