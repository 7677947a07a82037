// The client's call records as far as inbound traffic needs them: the call
// slot, rings, calls going on in group chats, finished calls, and applying a
// received call-signalling content to them. The engine itself is calls/.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "calls/engine.h"
#include "client/mod.h"
#include "json.h"
#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane {

using CallId = std::array<uint8_t, 16>;

struct CallRing {
  std::string chat;
  std::string from;
  CallId call{};
  uint64_t ts = 0;
};

struct CallPerson {
  std::string account;
  bool connected = false;
};

struct CurrentCall {
  enum class Phase : uint8_t { connecting, connected };
  Phase phase = Phase::connecting;
  uint64_t connected_at = 0;
  std::optional<calls::EngineHandle> engine_handle;
  std::string chat;
  lv::Bytes group;
  CallId call{};
  uint64_t started = 0;
  std::map<Key32, CallPerson> people;
  std::set<Key32> offered;
  uint64_t keyed_epoch = 0;
  std::set<Key32> reconnecting;
  std::set<Key32> muted_people;
  bool direct = false;
  bool outgoing = false;
  bool peer_joined = false;
  bool answered = false;
  Key32 answered_by{};
  bool muted = false;
};

struct ChatCall {
  CallId call{};
  std::map<std::string, std::set<Key32>> people;
  uint64_t since = 0;
  uint64_t last_seen = 0;
};

// The call fields of an account state (none stored).
struct CallSlot {
  std::optional<CurrentCall> current_call;
  std::vector<CallRing> rings;
  std::vector<ClientEvent> call_events;
  std::map<std::string, ChatCall> chat_calls;
  std::set<CallId> finished_calls;
};

// The account's call records, made empty on first use.
CallSlot& call_slot(AccountState& account);

// Applies one received call content ("t" = "call") of chat `chat`; the events
// it makes, or an error when the content is malformed.
lv::Result<std::vector<ClientEvent>> apply_call_message(AccountState& account,
                                                        const std::string& chat,
                                                        const std::string& from, bool from_me,
                                                        const Key32& from_device,
                                                        const JsonValue& content);

// Tells a running call engine that signalling flows again, when some device
// of the call is reconnecting.
void signal_call_stream_opened(AccountState& account);

}  // namespace lorvane
