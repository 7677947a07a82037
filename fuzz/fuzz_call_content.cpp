// Arbitrary call content from a member of the chat's group, in every state of
// the call slot: empty, ringing out, answered with the peer in it, and with a
// ring queued. The engine is a channel nobody reads; the server is a closed
// loopback port, so every send fails at once. Malformed content must be
// refused with its error, never crash, and leave the records consistent.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "api.h"
#include "client/calls.h"
#include "client/group_state.h"
#include "client/membership.h"
#include "client/mod.h"
#include "json.h"
#include "lv/codec.h"
#include "mls.h"

namespace fs = std::filesystem;
using namespace lorvane;

namespace {

struct World {
  AccountState me;
  std::string peer_id;
  Key32 peer_key{};
  lv::Bytes group;
  lv::Secret snapshot;
};

World* make_world() {
  auto* w = new World;
  const fs::path dir = fs::temp_directory_path() / ("fuzz-calls-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string my_id = account_id_for(lv::view(std::string("fuzz me")));
  w->peer_id = account_id_for(lv::view(std::string("fuzz peer")));
  SigningKey device = SigningKey::from_seed(lv::Bytes(32, 1)).value();
  ApiSession session = new_api_session("http://127.0.0.1:9");
  session.set_client_base(std::string("http://127.0.0.1:9/api/v1/"));
  w->me = new_account_state(dir, std::move(session), "hs.test", my_id, "me.hs.test", device,
                            new_mls_identity(my_id, device, std::nullopt).value());
  SigningKey peer_device = SigningKey::from_seed(lv::Bytes(32, 2)).value();
  w->peer_key = peer_device.public_key();
  MlsIdentity peer = new_mls_identity(w->peer_id, peer_device, std::nullopt).value();
  w->group = lv::Bytes(32, 7);
  GroupExtension ext;
  ext.kind = "group";
  ext.hub = "hs.test";
  ext.admins = {my_id};
  ext.since[my_id] = 0;
  if (!create_mls_group(w->me.mls_identity, w->group, ext).ok()) abort();
  ext.since[w->peer_id] = 1;
  lv::Bytes kp = generate_key_package(peer, 1, false).value().at(0);
  if (!commit_device_changes(w->me.mls_identity, w->group, {kp}, {}, ext).ok()) abort();
  if (!merge_pending_commit(*w->me.mls_identity.storage, w->group).ok()) abort();
  for (ChatKind kind : {ChatKind::direct, ChatKind::group}) {
    Chat chat;
    chat.kind = kind;
    chat.group = w->group;
    w->me.chats[kind == ChatKind::group ? "g:fuzz" : "d:" + w->peer_id] = std::move(chat);
  }
  w->snapshot = dump_mls_state(*w->me.mls_identity.storage);
  return w;
}

lv::Result<calls::EngineHandle> unread_engine(calls::EngineSetup,
                                              calls::Receiver<calls::EngineEvent> events,
                                              calls::Sender<calls::EngineCommand> commands) {
  return calls::EngineHandle(std::move(events), std::move(commands), std::thread());
}

CallId id_of(uint8_t b) {
  CallId id;
  id.fill(b);
  return id;
}

// Slot states by the first input byte.
void set_state(World& w, uint8_t state, const std::string& chat) {
  CallSlot& slot = call_slot(w.me);
  slot = CallSlot{};
  slot.engine_starter = unread_engine;
  if (state % 4 == 0) return;
  if (state % 4 == 3) {
    slot.rings.push_back(CallRing{chat, w.peer_id, id_of(0x40), server_now()});
    return;
  }
  CurrentCall call;
  call.chat = chat;
  call.group = w.group;
  call.call = id_of(0x40);
  call.started = server_now();
  call.direct = chat[0] == 'd';
  call.outgoing = state % 4 == 1;
  call.peer_joined = !call.outgoing;
  auto [ev_tx, ev_rx] = calls::make_channel<calls::EngineEvent>();
  auto [cmd_tx, cmd_rx] = calls::make_channel<calls::EngineCommand>();
  call.engine_handle.emplace(std::move(ev_rx), std::move(cmd_tx), std::thread());
  if (state % 4 == 2) {
    call.people[w.peer_key] = CallPerson{w.peer_id, false};
    call.offered.insert(w.peer_key);
  }
  slot.current_call = std::move(call);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = make_world();
  if (size < 2) return 0;
  const uint8_t state = data[0], flags = data[1];
  auto content = parse_json_bytes(lv::ByteView(data + 2, size - 2));
  if (!content.ok()) return 0;
  const std::string chat = flags & 1 ? "g:fuzz" : "d:" + w->peer_id;
  set_state(*w, state, chat);
  const bool from_me = flags & 2;
  const Key32 from_device = flags & 4 ? w->me.device.public_key() : w->peer_key;
  auto got = apply_call_message(w->me, chat, from_me ? w->me.id : w->peer_id, from_me, from_device,
                                *content);

  const JsonValue* call = json_get(*content, "call");
  auto call_bytes = call ? json_bytes(*call) : std::nullopt;
  const JsonValue* op = json_get(*content, "op");
  // Content without a CallId or an op is refused with the field's error.
  if (!call_bytes && (got.ok() || got.error().text() != "missing byte field \"call\""))
    __builtin_trap();
  if (call_bytes && call_bytes->size() != 16 &&
      (got.ok() || got.error().text() != "a call ID is 16 bytes"))
    __builtin_trap();
  if (call_bytes && call_bytes->size() == 16 && (!op || !op->is_text()) &&
      (got.ok() || got.error().text() != "missing text field \"op\""))
    __builtin_trap();
  if (!got.ok() && got.error().text().empty()) __builtin_trap();

  // Whatever happened, the records hold together: a call in the slot has no
  // device of this account and at most one ring per chat is queued.
  const CallSlot& slot = call_slot(w->me);
  if (slot.current_call && slot.current_call->people.contains(w->me.device.public_key()))
    __builtin_trap();
  std::set<std::string> ringing;
  for (const CallRing& r : slot.rings)
    if (!ringing.insert(r.chat).second) __builtin_trap();
  (void)build_call_view(w->me);
  (void)load_mls_state(*w->me.mls_identity.storage, lv::view(w->snapshot));
  call_slot(w->me) = CallSlot{};
  return 0;
}
