// Received call signalling as far as the inbox takes it: the table of calls
// going on in group chats and incoming rings. Answering, joining and the
// engine's side of a call are the call commands' (not here yet), so content
// that would need them changes nothing.
#include "client/calls.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "api.h"
#include "client/session.h"
#include "client/store.h"
#include "lv/codec.h"

namespace lorvane {

namespace {

constexpr uint64_t kRingMaxAge = 60;
constexpr uint64_t kChatCallMaxAge = 21600;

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

// The calls known to be going on in group chats; true when the table changed.
bool note_chat_call(AccountState& account, CallSlot& slot, const std::string& chat,
                    const std::string& from, const Key32& from_device, const JsonValue& content) {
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
  if (op == "state") {
    if (entry != slot.chat_calls.end() && entry->second.call == *id) {
      auto person = entry->second.people.find(from);
      if (person != entry->second.people.end() && person->second.contains(from_device)) {
        entry->second.last_seen = now;
      }
    }
  }
  (void)account;
  return false;
}

std::string hex3(lv::ByteView bytes) {
  return lv::hex_encode(bytes.first(std::min<size_t>(3, bytes.size())));
}

lv::Result<std::vector<ClientEvent>> step_call_state(AccountState& account, CallSlot& slot,
                                                     const std::string& chat,
                                                     const std::string& from, bool from_me,
                                                     const Key32& from_device,
                                                     const JsonValue& content) {
  std::vector<ClientEvent> events;
  const JsonValue* call_value = json_get(content, "call");
  auto call_bytes = call_value ? json_bytes(*call_value) : std::nullopt;
  if (!call_bytes) return lv::err("missing byte field \"call\"");
  if (call_bytes->size() != 16) return lv::err("a call ID is 16 bytes");
  CallId id{};
  std::copy(call_bytes->begin(), call_bytes->end(), id.begin());
  std::string op = LV_TRY(json_get_text(content, "op"));
  const uint64_t ts = ts_of(content);
  if (from_device == account.device.public_key()) return events;
  const bool in_this = slot.current_call && slot.current_call->call == id;
  if (std::getenv("LORVANE_DEBUG_CALLS")) {
    const JsonValue* dev = json_get(content, "dev");
    auto dev_bytes = dev ? json_bytes(*dev) : std::nullopt;
    auto keys = [](auto const& c) {
      std::string out = "Some([";
      bool first = true;
      for (const auto& k : c) {
        if (!first) out += ", ";
        first = false;
        if constexpr (requires { k.first; }) {
          out += "\"" + hex3(k.first) + "\"";
        } else {
          out += "\"" + hex3(k) + "\"";
        }
      }
      return out + "])";
    };
    std::string peers = slot.current_call ? keys(slot.current_call->people) : "None";
    std::string offered = slot.current_call ? keys(slot.current_call->offered) : "None";
    std::fprintf(stderr, "[call] %s from %s dev %s to %s | in_this=%s peers=%s offered=%s\n",
                 op.c_str(), handle_for_account(account, from).c_str(), hex3(from_device).c_str(),
                 dev_bytes ? ("Some(\"" + hex3(*dev_bytes) + "\")").c_str() : "None",
                 in_this ? "true" : "false", peers.c_str(), offered.c_str());
  }
  if (op == "ring") {
    if (from_me || slot.finished_calls.contains(id) || in_this) return events;
    if (age_of(server_now(), ts) > kRingMaxAge) {
      add_system_message(account.chats, chat, "Missed call from @" + handle_for_account(account, from));
      slot.finished_calls.insert(id);
      events.push_back(EvCall{chat, "missed"});
      return events;
    }
    if (!slot.current_call || slot.current_call->chat != chat) {
      std::erase_if(slot.rings, [&](const CallRing& r) { return r.chat == chat && r.call > id; });
      const bool has_ring = std::any_of(slot.rings.begin(), slot.rings.end(),
                                        [&](const CallRing& r) { return r.chat == chat; });
      if (!has_ring) slot.rings.push_back(CallRing{chat, from, id, ts});
      events.push_back(EvCall{chat, slot.current_call ? "waiting" : "ringing"});
      return events;
    }
    // Both sides rang in the same chat at once: answering is the call
    // commands' part, so the incoming ring is left for them.
    return events;
  }
  return events;
}

}  // namespace

CallSlot& call_slot(AccountState& account) {
  if (!account.runtime.calls) account.runtime.calls = std::make_shared<CallSlot>();
  return *account.runtime.calls;
}

lv::Result<std::vector<ClientEvent>> apply_call_message(AccountState& account,
                                                        const std::string& chat,
                                                        const std::string& from, bool from_me,
                                                        const Key32& from_device,
                                                        const JsonValue& content) {
  CallSlot& slot = call_slot(account);
  bool changed = false;
  const Chat* c = find_chat(account.chats, chat);
  if (!from_me && from_device != account.device.public_key() && c && c->kind == ChatKind::group) {
    changed = note_chat_call(account, slot, chat, from, from_device, content);
  }
  std::vector<ClientEvent> events =
      LV_TRY(step_call_state(account, slot, chat, from, from_me, from_device, content));
  if (changed) {
    const bool has_call_event = std::any_of(events.begin(), events.end(), [&](const ClientEvent& e) {
      const auto* call = std::get_if<EvCall>(&e);
      return call && call->chat == chat;
    });
    if (!has_call_event) events.push_back(EvCall{chat, "changed"});
  }
  return events;
}

void signal_call_stream_opened(AccountState& account) {
  if (!account.runtime.calls || !account.runtime.calls->current_call) return;
  CurrentCall& call = *account.runtime.calls->current_call;
  if (!call.engine_handle || call.reconnecting.empty()) return;
  // A stopped engine has closed its channel; the send is then dropped.
  calls::send_engine_command(*call.engine_handle, calls::StreamReopened{});
}

}  // namespace lorvane
