// Voice calls on the client side: call content, the records it changes, the
// call operations, the pump's pass and the control of the engine. Everything
// here runs under the profile's Client lock; the engine thread is reached
// only through its two channels.
#include "client/calls.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "api.h"
#include "client/chats.h"
#include "client/contacts.h"
#include "client/session.h"
#include "client/store.h"
#include "lv/codec.h"
#include "lv/crypto.h"

namespace lorvane {

namespace {

constexpr uint64_t kRingMaxAge = 60;
constexpr uint64_t kChatCallMaxAge = 21600;
constexpr uint64_t kNoAnswerAfter = 61;
// A group call holds devices of at most this many other accounts.
constexpr size_t kMaxOtherAccounts = 9;

std::optional<CallId> call_id_of(const JsonValue& content) {
  const JsonValue* v = json_get(content, "call");
  if (!v) return std::nullopt;
  auto bytes = json_bytes(*v);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  CallId id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

uint64_t ts_of(const JsonValue& content) {
  auto ts = json_get_uint(content, "ts");
  return ts.ok() ? *ts : 0;
}

uint64_t age_of(uint64_t now, uint64_t ts) { return ts > now ? 0 : now - ts; }

std::string at_handle(const AccountState& account, std::string_view id) {
  return "@" + handle_for_account(account, id);
}

std::string call_text(const CallId& id) { return lv::base64url_encode(lv::ByteView(id)); }

// Sends call content to a group: every op but "ring" goes ephemeral, so it
// reaches only devices that are online now and is never stored.
lv::Status send_call_content(AccountState& account, lv::ByteView group, const CallId& call,
                             std::string_view op, std::initializer_list<JsonField> extra = {}) {
  return send_app_message(account, group, make_call_content(call, op, extra), op != "ring");
}

JsonValue audio_media() {
  JsonArray media;
  media.push_back(json_text("audio"));
  return JsonValue::array(std::move(media));
}

// Empties the slot; dropping the engine handle waits for the engine thread,
// and the engine releases the audio devices as it ends.
void empty_slot(CallSlot& slot) { slot.current_call.reset(); }

void send_to_engine(CurrentCall& call, calls::EngineCommand command) {
  if (call.engine_handle) calls::send_engine_command(*call.engine_handle, std::move(command));
}

// ---- The table of calls going on in group chats

// True when the table changed.
bool note_chat_call(CallSlot& slot, const std::string& chat, const std::string& from,
                    const Key32& from_device, const JsonValue& content) {
  auto id = call_id_of(content);
  const JsonValue* op_value = json_get(content, "op");
  if (!id || !op_value || !op_value->is_text()) return false;
  const std::string& op = op_value->as_text();
  const uint64_t ts = ts_of(content);
  const uint64_t now = server_now();
  auto entry = slot.chat_calls.find(chat);
  if ((op == "ring" || op == "accept") && age_of(now, ts) <= kChatCallMaxAge) {
    if (entry == slot.chat_calls.end()) {
      entry = slot.chat_calls.emplace(chat, ChatCall{*id, {}, std::min(ts, now), now}).first;
    } else if (entry->second.call != *id) {
      if (op == "accept" || *id > entry->second.call) return false;
      entry->second.call = *id;
      entry->second.people.clear();
      entry->second.since = std::min(ts, now);
    }
    entry->second.last_seen = now;
    return entry->second.people[from].insert(from_device).second;
  }
  if (op == "hangup") {
    if (entry == slot.chat_calls.end() || entry->second.call != *id) return false;
    entry->second.last_seen = now;
    bool changed = false;
    if (auto person = entry->second.people.find(from); person != entry->second.people.end()) {
      changed = person->second.erase(from_device) > 0;
    }
    std::erase_if(entry->second.people, [](const auto& p) { return p.second.empty(); });
    if (entry->second.people.empty()) slot.chat_calls.erase(entry);
    return changed;
  }
  if (op == "state" && entry != slot.chat_calls.end() && entry->second.call == *id) {
    auto person = entry->second.people.find(from);
    if (person != entry->second.people.end() && person->second.contains(from_device)) {
      entry->second.last_seen = now;
    }
  }
  return false;
}

// ---- The state machine

std::string hex3(lv::ByteView bytes) {
  return lv::hex_encode(bytes.first(std::min<size_t>(3, bytes.size())));
}

template <class Keys>
std::string key_list(const Keys& keys) {
  std::string out = "Some([";
  bool first = true;
  for (const auto& k : keys) {
    if (!first) out += ", ";
    first = false;
    if constexpr (requires { k.first; }) {
      out += "\"" + hex3(k.first) + "\"";
    } else {
      out += "\"" + hex3(k) + "\"";
    }
  }
  return out + "])";
}

void trace_call_content(const AccountState& account, const CallSlot& slot, const std::string& op,
                        const std::string& from, const Key32& from_device, const JsonValue& content,
                        bool in_this) {
  const JsonValue* dev = json_get(content, "dev");
  auto dev_bytes = dev ? json_bytes(*dev) : std::nullopt;
  const std::string to = dev_bytes ? "Some(\"" + hex3(*dev_bytes) + "\")" : "None";
  const std::string peers = slot.current_call ? key_list(slot.current_call->people) : "None";
  const std::string offered = slot.current_call ? key_list(slot.current_call->offered) : "None";
  std::fprintf(stderr, "[call] %s from %s dev %s to %s | in_this=%s peers=%s offered=%s\n",
               op.c_str(), handle_for_account(account, from).c_str(), hex3(from_device).c_str(),
               to.c_str(), in_this ? "true" : "false", peers.c_str(), offered.c_str());
}

using Events = std::vector<ClientEvent>;

Events take_call_events(CallSlot& slot) {
  Events out = std::move(slot.call_events);
  slot.call_events.clear();
  return out;
}

lv::Result<Events> on_ring(AccountState& account, CallSlot& slot, const std::string& chat,
                           const std::string& from, bool from_me, const CallId& id, uint64_t ts,
                           bool in_this) {
  Events events;
  if (from_me || slot.finished_calls.contains(id) || in_this) return events;
  if (age_of(server_now(), ts) > kRingMaxAge) {
    add_system_message(account.chats, chat, "Missed call from " + at_handle(account, from));
    slot.finished_calls.insert(id);
    events.push_back(EvCall{chat, "missed"});
    return events;
  }
  if (!slot.current_call || slot.current_call->chat != chat) {
    drop_later_rings(slot, chat, id);
    if (!chat_has_ring(slot, chat)) slot.rings.push_back(CallRing{chat, from, id, ts});
    events.push_back(EvCall{chat, slot.current_call ? "waiting" : "ringing"});
    return events;
  }
  // Both sides rang in this chat at once: the lower CallId wins, so the
  // side whose own call has the higher one gives it up and takes the other.
  if (id >= slot.current_call->call) return events;
  const CallId own = slot.current_call->call;
  const lv::Bytes group = slot.current_call->group;
  (void)send_call_content(account, group, own, "hangup");
  empty_slot(slot);
  slot.finished_calls.insert(own);
  slot.rings.push_back(CallRing{chat, from, id, ts});
  LV_CHECK(answer_call(account, chat));
  return take_call_events(slot);
}

// Another device of this account answered or declined a ring queued here:
// the ring ends on this device too. False when no ring of that call is here.
bool end_ring_taken_on_own_device(CallSlot& slot, const CallId& id) {
  if (std::none_of(slot.rings.begin(), slot.rings.end(),
                   [&](const CallRing& r) { return r.call == id; }))
    return false;
  remove_rings_of_call(slot, id);
  slot.finished_calls.insert(id);
  return true;
}

lv::Result<Events> on_accept(AccountState& account, CallSlot& slot, const std::string& chat,
                             const std::string& from, bool from_me, const Key32& from_device,
                             const CallId& id, bool in_this) {
  Events events;
  if (from_me) {
    if (end_ring_taken_on_own_device(slot, id))
      events.push_back(EvCall{chat, "answered-elsewhere"});
    return events;
  }
  if (!in_this) return events;
  CurrentCall& call = *slot.current_call;
  if (call.direct) {
    // Only the first device of the callee that accepts is taken.
    if (!call.outgoing || call.answered) return events;
    call.answered = true;
    call.answered_by = from_device;
  } else {
    std::set<std::string> accounts = collect_people_ids(slot);
    if (accounts.size() >= kMaxOtherAccounts && !accounts.contains(from)) return events;
  }
  LV_CHECK(add_call_peer(account, from_device, from, true));
  events.push_back(EvCall{chat, "connecting"});
  return events;
}

Events on_decline(AccountState& account, CallSlot& slot, const std::string& chat,
                  const std::string& from, bool from_me, const CallId& id) {
  Events events;
  if (from_me) {
    if (end_ring_taken_on_own_device(slot, id)) events.push_back(EvCall{chat, "declined"});
    return events;
  }
  const CurrentCall* call = slot.current_call ? &*slot.current_call : nullptr;
  if (!call || call->call != id || !call->direct || !call->outgoing || call->answered)
    return events;
  const std::string call_chat = call->chat;
  empty_slot(slot);
  slot.finished_calls.insert(id);
  add_system_message(account.chats, call_chat, at_handle(account, from) + " declined your call");
  events.push_back(EvCall{chat, "declined"});
  return events;
}

Events on_hangup(AccountState& account, CallSlot& slot, const std::string& chat,
                 const std::string& from, const Key32& from_device, const CallId& id,
                 bool in_this) {
  Events events;
  if (find_ring_from(slot, id, from)) {
    remove_rings_of_call(slot, id);
    slot.finished_calls.insert(id);
    add_system_message(account.chats, chat, "Missed call from " + at_handle(account, from));
    events.push_back(EvCall{chat, "missed"});
    return events;
  }
  if (!in_this) return events;
  CurrentCall& call = *slot.current_call;
  call.people.erase(from_device);
  call.muted_people.erase(from_device);
  send_to_engine(call, calls::RemovePeer{from_device});
  if (!call.people.empty() || !call.direct) {
    events.push_back(EvCall{chat, "changed"});
    return events;
  }
  // A device of the callee that never took the call leaves it ringing.
  if (call.outgoing && (!call.answered || call.answered_by != from_device)) {
    events.push_back(EvCall{chat, "changed"});
    return events;
  }
  const bool connected = call.phase == CurrentCall::Phase::connected;
  const uint64_t connected_at = call.connected_at;
  const std::string call_chat = call.chat;
  empty_slot(slot);
  slot.finished_calls.insert(id);
  add_system_message(account.chats, call_chat,
                     connected ? "Call, " + call_duration_text(connected_at) : call_ended_text());
  events.push_back(EvCall{chat, "ended"});
  return events;
}

Events on_state(CallSlot& slot, const std::string& chat, const Key32& from_device,
                const JsonValue& content, bool in_this) {
  Events events;
  if (!in_this) return events;
  const JsonValue* muted = json_get(content, "muted");
  if (!muted || !muted->is_bool()) return events;
  CurrentCall& call = *slot.current_call;
  const bool changed = muted->as_bool() ? call.muted_people.insert(from_device).second
                                        : call.muted_people.erase(from_device) > 0;
  if (changed) events.push_back(EvCall{chat, "changed"});
  return events;
}

lv::Result<Events> on_description(AccountState& account, CallSlot& slot, const std::string& chat,
                                  const std::string& from, const Key32& from_device,
                                  const CallId& id, const std::string& op, const JsonValue& content,
                                  bool in_this) {
  Events events;
  const Key32 own = account.device.public_key();
  const JsonValue* dev_value = json_get(content, "dev");
  auto dev = dev_value ? json_bytes(*dev_value) : std::nullopt;
  if (dev && dev->size() == 32 && std::equal(dev->begin(), dev->end(), own.begin())) {
    if (!in_this) return events;
    std::string data = LV_TRY(json_get_text(content, "data"));
    CurrentCall& call = *slot.current_call;
    if (op == "ice") {
      send_to_engine(call, calls::RemoteCandidate{from_device, std::move(data)});
      return events;
    }
    auto parsed = parse_json_bytes(std::string_view(data));
    const bool offer = parsed.ok() && is_sdp_offer(*parsed) == 1;
    if (offer && call.offered.contains(from_device)) {
      // Both devices made the first offer: the smaller key's offer stands.
      if (own < from_device) return events;
      call.offered.erase(from_device);
      call.people.erase(from_device);
      send_to_engine(call, calls::RemovePeer{from_device});
    }
    if (offer) {
      LV_CHECK(add_call_peer(account, from_device, from, false));
    } else if (slot.current_call) {
      slot.current_call->offered.erase(from_device);
    }
    if (slot.current_call)
      send_to_engine(*slot.current_call, calls::RemoteDescription{from_device, std::move(data)});
    return events;
  }
  if (op != "sdp") return events;
  auto to = json_get_text(content, "to");
  if (!to.ok() || *to != account.id) return events;
  // Another device of this account answers the call.
  if (std::any_of(slot.rings.begin(), slot.rings.end(),
                  [&](const CallRing& r) { return r.call == id; })) {
    remove_rings_of_call(slot, id);
    slot.finished_calls.insert(id);
    events.push_back(EvCall{chat, "answered-elsewhere"});
    return events;
  }
  if (in_this && slot.current_call->direct && !slot.current_call->outgoing &&
      slot.current_call->people.empty()) {
    empty_slot(slot);
    slot.finished_calls.insert(id);
    events.push_back(EvCall{chat, "answered-elsewhere"});
  }
  return events;
}

lv::Result<Events> step_call_state(AccountState& account, CallSlot& slot, const std::string& chat,
                                   const std::string& from, bool from_me, const Key32& from_device,
                                   const JsonValue& content) {
  const JsonValue* call_value = json_get(content, "call");
  auto call_bytes = call_value ? json_bytes(*call_value) : std::nullopt;
  if (!call_bytes) return lv::err("missing byte field \"call\"");
  if (call_bytes->size() != 16) return lv::err("a call ID is 16 bytes");
  CallId id{};
  std::copy(call_bytes->begin(), call_bytes->end(), id.begin());
  std::string op = LV_TRY(json_get_text(content, "op"));
  const uint64_t ts = ts_of(content);
  if (from_device == account.device.public_key()) return Events{};
  const bool in_this = slot.current_call && slot.current_call->call == id;
  if (std::getenv("LORVANE_DEBUG_CALLS"))
    trace_call_content(account, slot, op, from, from_device, content, in_this);
  if (op == "ring") return on_ring(account, slot, chat, from, from_me, id, ts, in_this);
  if (op == "accept")
    return on_accept(account, slot, chat, from, from_me, from_device, id, in_this);
  if (op == "decline") return on_decline(account, slot, chat, from, from_me, id);
  if (op == "hangup") return on_hangup(account, slot, chat, from, from_device, id, in_this);
  if (op == "state") return on_state(slot, chat, from_device, content, in_this);
  if (op == "sdp" || op == "ice")
    return on_description(account, slot, chat, from, from_device, id, op, content, in_this);
  return Events{};
}

// ---- Housekeeping's engine events

bool is_description_json(const std::string& json) {
  return json.find("\"sdp\"") != std::string::npos && json.find("\"type\"") != std::string::npos;
}

// Keeps of each peer only its newest description and what follows it: an
// older description and the candidates gathered for it are superseded.
std::vector<calls::EngineEvent> drop_superseded(std::vector<calls::EngineEvent> batch) {
  std::map<Key32, size_t> last_description;
  for (size_t i = 0; i < batch.size(); ++i)
    if (batch[i].kind == calls::EngineEvent::LocalDescription) last_description[batch[i].peer] = i;
  std::vector<calls::EngineEvent> kept;
  for (size_t i = 0; i < batch.size(); ++i) {
    const auto& e = batch[i];
    const bool signalling = e.kind == calls::EngineEvent::LocalDescription ||
                            e.kind == calls::EngineEvent::LocalCandidate;
    auto last = last_description.find(e.peer);
    if (signalling && last != last_description.end() && i < last->second) continue;
    kept.push_back(std::move(batch[i]));
  }
  return kept;
}

void handle_engine_event(AccountState& account, CallSlot& slot, const calls::EngineEvent& event,
                         Events& out) {
  if (!slot.current_call) return;
  CurrentCall& call = *slot.current_call;
  const std::string chat = call.chat;
  switch (event.kind) {
    case calls::EngineEvent::LocalDescription:
    case calls::EngineEvent::LocalCandidate: {
      auto person = call.people.find(event.peer);
      if (person == call.people.end()) return;
      const char* op = is_description_json(event.json) ? "sdp" : "ice";
      auto sent = send_call_content(account, call.group, call.call, op,
                                    {{"to", json_text(person->second.account)},
                                     {"dev", json_bytes32(event.peer)},
                                     {"data", json_text(event.json)}});
      if (!sent) out.push_back(EvNote{"call signaling: " + sent.error().text()});
      return;
    }
    case calls::EngineEvent::PeerConnected: {
      if (auto person = call.people.find(event.peer); person != call.people.end())
        person->second.connected = true;
      call.reconnecting.erase(event.peer);
      call.peer_joined = true;
      if (call.phase == CurrentCall::Phase::connecting) {
        call.phase = CurrentCall::Phase::connected;
        call.connected_at = server_now();
      }
      out.push_back(EvCall{chat, "active"});
      return;
    }
    case calls::EngineEvent::PeerDisconnected: {
      auto person = call.people.find(event.peer);
      if (person == call.people.end()) return;
      person->second.connected = false;
      call.reconnecting.insert(event.peer);
      out.push_back(EvCall{chat, "changed"});
      return;
    }
    case calls::EngineEvent::PeerClosed: {
      call.reconnecting.erase(event.peer);
      const bool was_in = call.people.erase(event.peer) > 0;
      if (was_in) out.push_back(EvCall{chat, "changed"});
      if (call.direct && call.people.empty() && call.phase == CurrentCall::Phase::connected) {
        (void)hang_up_call(account);
        for (ClientEvent& e : take_call_events(slot)) out.push_back(std::move(e));
      }
      return;
    }
    case calls::EngineEvent::CaptureStalled:
      return;
  }
}

// The slot's call as the view shows it.
nlohmann::json current_call_view(const AccountState& account, const CurrentCall& call) {
  std::set<std::string> people, reconnecting, muted;
  std::map<std::string, bool> all_muted;  // account -> every device muted
  size_t connected = 0;
  for (const auto& [device, person] : call.people) {
    people.insert(person.account);
    if (call.reconnecting.contains(device)) reconnecting.insert(person.account);
    if (person.connected) ++connected;
    auto [it, fresh] = all_muted.emplace(person.account, true);
    it->second = it->second && call.muted_people.contains(device);
  }
  for (const auto& [who, yes] : all_muted)
    if (yes) muted.insert(who);
  auto handles = [&](const std::set<std::string>& ids) {
    std::set<std::string> sorted;
    for (const std::string& id : ids) sorted.insert(handle_for_account(account, id));
    return nlohmann::json(std::vector<std::string>(sorted.begin(), sorted.end()));
  };
  const bool is_connected = call.phase == CurrentCall::Phase::connected;
  const char* state = !call.peer_joined ? "calling" : is_connected ? "active" : "connecting";
  return nlohmann::json{
      {"chat", call.chat},
      {"call", call_text(call.call)},
      {"direct", call.direct},
      {"outgoing", call.outgoing},
      {"state", state},
      {"started", call.started},
      {"connected_at", is_connected ? nlohmann::json(call.connected_at) : nlohmann::json(nullptr)},
      {"muted", call.muted},
      {"people", handles(people)},
      {"reconnecting", handles(reconnecting)},
      {"connected", connected},
      {"muted_people", handles(muted)},
  };
}

// The call must keep the slot's group: the chat's record may be replaced by
// a later group while the call runs.
CurrentCall fresh_call(const std::string& chat, const Chat& record, const CallId& id,
                       bool outgoing) {
  CurrentCall call;
  call.chat = chat;
  call.group = *record.group;
  call.call = id;
  call.started = server_now();
  call.direct = record.kind != ChatKind::group;
  call.outgoing = outgoing;
  call.peer_joined = !outgoing || record.kind == ChatKind::group;
  return call;
}

}  // namespace

// ---- Records and content

CallSlot& call_slot(AccountState& account) {
  if (!account.runtime.calls) account.runtime.calls = std::make_shared<CallSlot>();
  return *account.runtime.calls;
}

JsonValue make_call_content(const CallId& call, std::string_view op,
                            std::initializer_list<JsonField> extra) {
  JsonValue content = json_object({{"t", json_text("call")},
                                   {"ts", json_uint(server_now())},
                                   {"call", json_bytes16(call)},
                                   {"op", json_text(op)}});
  for (const JsonField& f : extra) content.push_member(std::string(f.name), std::move(f.value));
  return content;
}

void queue_call_event(AccountState& account, const std::string& chat, const std::string& state) {
  call_slot(account).call_events.push_back(EvCall{chat, state});
}

void send_mute_state(AccountState& account) {
  CallSlot& slot = call_slot(account);
  if (!slot.current_call) return;
  const CurrentCall& call = *slot.current_call;
  (void)send_call_content(account, call.group, call.call, "state",
                          {{"muted", JsonValue::boolean(call.muted)}});
}

bool find_ring_from(const CallSlot& slot, const CallId& call, std::string_view from) {
  return std::any_of(slot.rings.begin(), slot.rings.end(),
                     [&](const CallRing& r) { return r.call == call && r.from == from; });
}

bool chat_has_ring(const CallSlot& slot, std::string_view chat) {
  return std::any_of(slot.rings.begin(), slot.rings.end(),
                     [&](const CallRing& r) { return r.chat == chat; });
}

void remove_rings_of_call(CallSlot& slot, const CallId& call) {
  std::erase_if(slot.rings, [&](const CallRing& r) { return r.call == call; });
}

void drop_later_rings(CallSlot& slot, std::string_view chat, const CallId& call) {
  std::erase_if(slot.rings, [&](const CallRing& r) { return r.chat == chat && r.call > call; });
}

bool is_call_finished(const CallSlot& slot, const CallId& call) {
  return slot.finished_calls.contains(call);
}

bool contains_peer_id(const Key32& key, const std::set<Key32>& set) { return set.contains(key); }

std::set<std::string> collect_people_ids(const CallSlot& slot) {
  std::set<std::string> out;
  if (slot.current_call)
    for (const auto& [device, person] : slot.current_call->people) out.insert(person.account);
  return out;
}

int is_sdp_offer(const JsonValue& value) {
  if (!value.is_map()) return 2;
  const JsonValue* type = json_get(value, "type");
  if (!type || !type->is_text()) return 2;
  return type->as_text() == "offer" ? 1 : 0;
}

std::optional<size_t> next_expired_ring(const CallSlot& slot, size_t from) {
  const uint64_t now = server_now();
  for (size_t i = from; i < slot.rings.size(); ++i)
    if (age_of(now, slot.rings[i].ts) > kRingMaxAge) return i;
  return std::nullopt;
}

std::string call_duration_text(uint64_t connected_at) {
  const uint64_t s = age_of(server_now(), connected_at);
  char buf[48];
  if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60),
                  static_cast<unsigned long long>(s % 60));
  }
  return buf;
}

std::string call_ended_text() { return "Call ended"; }

// ---- Engine control and call keys

std::vector<CallMember> collect_call_members(const mls::Group& group) {
  std::vector<CallMember> out;
  for (const mls::Member& m : group.members()) {
    auto d = parse_member_credential(m);
    if (!d) continue;
    out.push_back(CallMember{d->account_id, m.index.value, d->device_key});
  }
  return out;
}

lv::Result<CallKeys> derive_sframe_call_key(const MlsStorage& storage, lv::ByteView group,
                                            const CallId& call) {
  mls::Group g = LV_TRY(load_mls_group(storage, group));
  lv::Secret key = LV_TRY_CTX("exporter", g.export_secret(kCallKeyLabel, lv::ByteView(call), 16));
  if (key.size() != 16) return lv::err("exporter: the call key isn't 16 bytes");
  CallKeys out;
  out.members = collect_call_members(g);
  out.epoch = g.epoch().value;
  out.key = std::move(key);
  out.own_leaf = g.own_leaf().value;
  return out;
}

void install_device_audio(AccountState& account) {
  call_slot(account).audio_provider = calls::device_audio_provider;
}

namespace {
std::mutex call_addresses_mutex;
std::vector<std::string> call_addresses;
}  // namespace

void set_call_local_addresses(std::vector<std::string> addresses) {
  std::lock_guard lock(call_addresses_mutex);
  call_addresses = std::move(addresses);
}

lv::Status start_call_engine(AccountState& account) {
  CallSlot& slot = call_slot(account);
  if (!slot.current_call || slot.current_call->engine_handle) return {};
  CurrentCall& call = *slot.current_call;
  CallKeys keys =
      LV_TRY(derive_sframe_call_key(*account.mls_identity.storage, call.group, call.call));
  std::vector<calls::IceServer> servers;
  auto turn = call_client_api(account.session, "GET", "turn");
  if (turn) {
    calls::IceServer server;
    if (auto urls = json_get_array(*turn, "urls")) server.urls = json_texts(**urls);
    server.username = json_get_text(*turn, "username").value_or("");
    server.credential = json_get_text(*turn, "credential").value_or("");
    servers.push_back(std::move(server));
  } else if (!account.call_direct) {
    return lv::Error::tagged(kNoRelay, std::string(kNoRelayText));
  }
  calls::AudioIo audio = LV_TRY(slot.audio_provider());
  auto [events_tx, events_rx] = calls::make_channel<calls::EngineEvent>();
  auto [commands_tx, commands_rx] = calls::make_channel<calls::EngineCommand>();
  {
    auto global = calls::call_state_global();
    global->me_speaking = false;
    global->speaking.clear();
    global->handles.clear();
    calls::clear_call_state_global(*global);
  }
  calls::EngineSetup setup;
  setup.events = std::move(events_tx);
  setup.ice_servers = std::move(servers);
  setup.keys = std::make_unique<calls::CallKeyStore>(keys.epoch, lv::view(keys.key), keys.own_leaf);
  setup.capture = std::move(audio.capture);
  setup.playout = std::move(audio.playout);
  setup.own_id = account.device.public_key();
  setup.relay_only = !account.call_direct;
  setup.commands = std::move(commands_rx);
  {
    std::lock_guard lock(call_addresses_mutex);
    setup.network.local_addresses = call_addresses;
  }
  calls::EngineHandle handle =
      LV_TRY(slot.engine_starter(std::move(setup), std::move(events_rx), std::move(commands_tx)));
  call.keyed_epoch = keys.epoch;
  call.engine_handle.emplace(std::move(handle));
  if (call.muted) send_to_engine(call, calls::SetMuted{true});
  return {};
}

lv::Status add_call_peer(AccountState& account, const Key32& device, const std::string& who,
                         bool offer) {
  LV_CHECK(start_call_engine(account));
  CallSlot& slot = call_slot(account);
  if (!slot.current_call || slot.current_call->people.contains(device)) return {};
  CurrentCall& call = *slot.current_call;
  auto keys = derive_sframe_call_key(*account.mls_identity.storage, call.group, call.call);
  const CallMember* member = nullptr;
  if (keys)
    for (const CallMember& m : keys->members)
      if (m.device == device) member = &m;
  if (!member) return lv::err("that device isn't in the group");
  calls::call_state_global()->handles[device] = handle_for_account(account, who);
  send_to_engine(call, calls::AddPeer{device, member->leaf, offer});
  call.people[device] = CallPerson{who, false};
  if (offer) call.offered.insert(device);
  call.peer_joined = true;
  if (call.muted) send_mute_state(account);
  return {};
}

void refresh_call_keys(AccountState& account) {
  CallSlot& slot = call_slot(account);
  if (!slot.current_call) return;
  CurrentCall& call = *slot.current_call;
  auto keys = derive_sframe_call_key(*account.mls_identity.storage, call.group, call.call);
  if (!keys || !call.engine_handle || keys->epoch == call.keyed_epoch) return;
  call.keyed_epoch = keys->epoch;
  send_to_engine(call, calls::SetKeys{keys->epoch, lv::Bytes(keys->key.begin(), keys->key.end()),
                                      keys->own_leaf});
  std::vector<Key32> gone;
  for (const auto& [device, person] : call.people) {
    const bool member = std::any_of(keys->members.begin(), keys->members.end(),
                                    [&](const CallMember& m) { return m.device == device; });
    if (!member) gone.push_back(device);
  }
  for (const CallMember& m : keys->members)
    if (call.people.contains(m.device)) send_to_engine(call, calls::SetPeerIndex{m.device, m.leaf});
  for (const Key32& device : gone) {
    send_to_engine(call, calls::RemovePeer{device});
    call.people.erase(device);
  }
}

// ---- The call operations

lv::Status start_call(AccountState& account, std::string_view reference) {
  const std::string chat = LV_TRY(resolve_chat_id(account, reference));
  CallSlot& slot = call_slot(account);
  if (slot.current_call) return lv::err("you're already in a call");
  const Chat* record = find_chat(account.chats, chat);
  if (!record) return lv::err("no such chat");
  if (!record->group) return lv::err("this chat isn't set up yet");
  if (record->kind == ChatKind::group && record->left) return lv::err("you left this group");
  // The other side is calling here already: take that call. A second call
  // would leave both sides ringing, since the ring queued before it is never
  // weighed against it the way a ring arriving during a call is.
  if (chat_has_ring(slot, chat)) return answer_call(account, chat);
  CallId id{};
  const lv::Bytes random = lv::random_bytes(id.size());
  std::copy(random.begin(), random.end(), id.begin());
  slot.current_call = fresh_call(chat, *record, id, true);
  if (auto started = start_call_engine(account); !started) {
    empty_slot(slot);
    return started;
  }
  if (auto sent = send_call_content(account, slot.current_call->group, id, "ring",
                                    {{"media", audio_media()}});
      !sent) {
    empty_slot(slot);
    return sent;
  }
  queue_call_event(account, chat, "calling");
  return {};
}

lv::Status answer_call(AccountState& account, std::string_view reference) {
  const std::string chat = LV_TRY(resolve_chat_id(account, reference));
  CallSlot& slot = call_slot(account);
  auto ring = std::find_if(slot.rings.begin(), slot.rings.end(),
                           [&](const CallRing& r) { return r.chat == chat; });
  if (ring == slot.rings.end()) return lv::err("nothing is ringing there");
  const CallId id = ring->call;
  if (slot.current_call && slot.current_call->call != id) LV_CHECK(hang_up_call(account));
  const Chat* record = find_chat(account.chats, chat);
  if (!record) return lv::err("no such chat");
  if (!record->group) return lv::err("this chat isn't set up");
  slot.current_call = fresh_call(chat, *record, id, false);
  if (auto started = start_call_engine(account); !started) {
    empty_slot(slot);
    return started;
  }
  if (auto sent = send_call_content(account, slot.current_call->group, id, "accept"); !sent) {
    empty_slot(slot);
    return sent;
  }
  remove_rings_of_call(slot, id);
  queue_call_event(account, chat, "connecting");
  return {};
}

lv::Status join_call(AccountState& account, std::string_view reference) {
  const std::string chat = LV_TRY(resolve_chat_id(account, reference));
  CallSlot& slot = call_slot(account);
  auto entry = slot.chat_calls.find(chat);
  if (entry == slot.chat_calls.end()) return lv::err("there's no call going on there");
  if (entry->second.people.empty()) return lv::err("that call has ended");
  std::erase_if(slot.rings, [&](const CallRing& r) { return r.chat == chat; });
  slot.finished_calls.erase(entry->second.call);
  slot.rings.push_back(
      CallRing{chat, entry->second.people.begin()->first, entry->second.call, server_now()});
  return answer_call(account, chat);
}

lv::Status decline_call(AccountState& account, std::string_view reference) {
  const std::string chat = LV_TRY(resolve_chat_id(account, reference));
  CallSlot& slot = call_slot(account);
  auto found = std::find_if(slot.rings.begin(), slot.rings.end(),
                            [&](const CallRing& r) { return r.chat == chat; });
  if (found == slot.rings.end()) return lv::err("nothing is ringing there");
  const CallRing ring = *found;
  remove_rings_of_call(slot, ring.call);
  slot.finished_calls.insert(ring.call);
  if (const Chat* record = find_chat(account.chats, chat); record && record->group)
    LV_CHECK(send_call_content(account, *record->group, ring.call, "decline"));
  add_system_message(account.chats, chat,
                     "You declined a call from " + at_handle(account, ring.from));
  queue_call_event(account, chat, "declined");
  return {};
}

lv::Status hang_up_call(AccountState& account) {
  CallSlot& slot = call_slot(account);
  if (!slot.current_call) return {};
  CurrentCall call = std::move(*slot.current_call);
  slot.current_call.reset();
  slot.finished_calls.insert(call.call);
  (void)send_call_content(account, call.group, call.call, "hangup");
  call.engine_handle.reset();
  std::string line;
  if (call.phase == CurrentCall::Phase::connected) {
    line = "Call, " + call_duration_text(call.connected_at);
  } else {
    line = call.outgoing ? "You called. No answer." : call_ended_text();
  }
  add_system_message(account.chats, call.chat, std::move(line));
  queue_call_event(account, call.chat, "ended");
  return {};
}

void set_call_muted(AccountState& account, bool on) {
  CallSlot& slot = call_slot(account);
  if (!slot.current_call) return;
  CurrentCall& call = *slot.current_call;
  const bool was = call.muted;
  call.muted = on;
  send_to_engine(call, calls::SetMuted{on});
  if (was != on) send_mute_state(account);
}

nlohmann::json build_call_view(AccountState& account) {
  CallSlot& slot = call_slot(account);
  nlohmann::json rings = nlohmann::json::array();
  for (const CallRing& r : slot.rings)
    rings.push_back({{"chat", r.chat},
                     {"call", call_text(r.call)},
                     {"from", handle_for_account(account, r.from)},
                     {"ts", r.ts}});
  nlohmann::json ongoing = nlohmann::json::array();
  const uint64_t now = server_now();
  for (const auto& [chat, entry] : slot.chat_calls) {
    if (age_of(now, entry.last_seen) > kChatCallMaxAge) continue;
    if (slot.current_call &&
        (entry.call == slot.current_call->call || chat == slot.current_call->chat))
      continue;
    if (chat_has_ring(slot, chat)) continue;
    nlohmann::json people = nlohmann::json::array();
    for (const auto& [who, devices] : entry.people)
      people.push_back(handle_for_account(account, who));
    ongoing.push_back({{"chat", chat},
                       {"call", call_text(entry.call)},
                       {"people", std::move(people)},
                       {"since", entry.since}});
  }
  return nlohmann::json{{"call", slot.current_call ? current_call_view(account, *slot.current_call)
                                                   : nlohmann::json(nullptr)},
                        {"rings", std::move(rings)},
                        {"ongoing", std::move(ongoing)}};
}

// ---- Received content and the pump

lv::Result<std::vector<ClientEvent>> apply_call_message(AccountState& account,
                                                        const std::string& chat,
                                                        const std::string& from, bool from_me,
                                                        const Key32& from_device,
                                                        const JsonValue& content) {
  CallSlot& slot = call_slot(account);
  bool changed = false;
  const Chat* c = find_chat(account.chats, chat);
  if (!from_me && from_device != account.device.public_key() && c && c->kind == ChatKind::group) {
    changed = note_chat_call(slot, chat, from, from_device, content);
  }
  Events events = LV_TRY(step_call_state(account, slot, chat, from, from_me, from_device, content));
  if (changed) {
    const bool has_call_event =
        std::any_of(events.begin(), events.end(), [&](const ClientEvent& e) {
          const auto* call = std::get_if<EvCall>(&e);
          return call && call->chat == chat;
        });
    if (!has_call_event) events.push_back(EvCall{chat, "changed"});
  }
  return events;
}

std::vector<ClientEvent> call_housekeeping(Client& client) {
  Events out;
  if (!client.account_state) return out;
  AccountState& account = *client.account_state;
  CallSlot& slot = call_slot(account);
  out = take_call_events(slot);
  while (auto i = next_expired_ring(slot)) {
    const CallRing ring = slot.rings[*i];
    remove_rings_of_call(slot, ring.call);
    slot.finished_calls.insert(ring.call);
    add_system_message(account.chats, ring.chat,
                       "Missed call from " + at_handle(account, ring.from));
    out.push_back(EvCall{ring.chat, "missed"});
  }
  if (!slot.current_call) return out;
  CurrentCall& call = *slot.current_call;
  if (call.outgoing && call.people.empty() &&
      age_of(server_now(), call.started) >= kNoAnswerAfter) {
    (void)hang_up_call(account);
    for (ClientEvent& e : take_call_events(slot)) out.push_back(std::move(e));
    return out;
  }
  refresh_call_keys(account);
  if (!slot.current_call || !slot.current_call->engine_handle) return out;
  std::vector<calls::EngineEvent> batch;
  while (auto e = slot.current_call->engine_handle->events.try_recv())
    batch.push_back(std::move(*e));
  for (const calls::EngineEvent& e : drop_superseded(std::move(batch)))
    handle_engine_event(account, slot, e, out);
  return out;
}

bool has_call_work(const Client& client) {
  if (!client.account_state || !client.account_state->runtime.calls) return false;
  const CallSlot& slot = *client.account_state->runtime.calls;
  return slot.current_call || !slot.rings.empty() || !slot.call_events.empty();
}

void signal_call_stream_opened(AccountState& account) {
  if (!account.runtime.calls || !account.runtime.calls->current_call) return;
  CurrentCall& call = *account.runtime.calls->current_call;
  if (!call.engine_handle || call.reconnecting.empty()) return;
  // A stopped engine has closed its channel; the send is then dropped.
  calls::send_engine_command(*call.engine_handle, calls::StreamReopened{});
}

}  // namespace lorvane
