// The client's side of voice calls: the call records (the one call slot,
// queued rings, calls going on in group chats, finished calls, call events),
// the call content that devices exchange through the chat's MLS group, what
// received content does to the records, the call operations behind the
// commands, the pump's housekeeping pass and the control of the call engine
// (calls/) with the call keys exported from the chat's group.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calls/device.h"
#include "calls/engine.h"
#include "client/mod.h"
#include "json.h"
#include "lv/bytes.h"
#include "lv/result.h"
#include "mls.h"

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

// How an engine is started for the call in the slot: the real one runs
// "lorvane-call" with webrtcbin; tests put a recorder in its place.
using EngineStarter = std::function<lv::Result<calls::EngineHandle>(
    calls::EngineSetup, calls::Receiver<calls::EngineEvent>, calls::Sender<calls::EngineCommand>)>;

// The call fields of an account state (none stored; `call_direct` is the
// account state's own, as it is stored).
struct CallSlot {
  std::optional<CurrentCall> current_call;
  std::vector<CallRing> rings;
  std::vector<ClientEvent> call_events;
  std::map<std::string, ChatCall> chat_calls;
  std::set<CallId> finished_calls;
  // Opens audio for each engine start: silent until a call command installs
  // the sound devices.
  calls::AudioProvider audio_provider = calls::silent_audio_provider;
  EngineStarter engine_starter = calls::spawn_call_engine;
};

// The account's call records, made empty on first use.
CallSlot& call_slot(AccountState& account);

// ---- Call content and the small operations on the records

// {"t": "call", "ts": now, "call", "op"} and the extra members in order.
JsonValue make_call_content(const CallId& call, std::string_view op,
                            std::initializer_list<JsonField> extra = {});
void queue_call_event(AccountState& account, const std::string& chat, const std::string& state);
// Tells the call's devices this device's mute state; a failure is ignored.
void send_mute_state(AccountState& account);

bool find_ring_from(const CallSlot& slot, const CallId& call, std::string_view from);
bool chat_has_ring(const CallSlot& slot, std::string_view chat);
void remove_rings_of_call(CallSlot& slot, const CallId& call);
// Removes the chat's rings whose CallId is greater than `call`.
void drop_later_rings(CallSlot& slot, std::string_view chat, const CallId& call);
bool is_call_finished(const CallSlot& slot, const CallId& call);
bool contains_peer_id(const Key32& key, const std::set<Key32>& set);
// The distinct accounts among the people of the current call.
std::set<std::string> collect_people_ids(const CallSlot& slot);
// 1 an offer, 0 another description type, 2 no "type" text or not an object.
int is_sdp_offer(const JsonValue& value);
// The first queued ring from index `from` on that is more than 60 s old.
std::optional<size_t> next_expired_ring(const CallSlot& slot, size_t from = 0);
// "0:07", "59:59", "1:02:03": the time since `connected_at`.
std::string call_duration_text(uint64_t connected_at);
std::string call_ended_text();

// ---- Engine control and call keys

struct CallMember {
  std::string account;
  uint32_t leaf = 0;
  Key32 device{};
};

struct CallKeys {
  std::vector<CallMember> members;  // leaf order
  uint64_t epoch = 0;
  lv::Secret key;  // 16 bytes
  uint32_t own_leaf = 0;
};

// The exporter label every device uses for the call key; peers must agree on
// it byte for byte.
inline constexpr std::string_view kCallKeyLabel = "NXymwz 7.7 Zepeujfk qsot";
// Kind of the error below (lv::Error::kind).
inline constexpr const char* kNoRelay = "call.no-relay";
inline constexpr std::string_view kNoRelayText =
    "your homeserver has no call relay, and direct connections are off (they show your IP "
    "address to the other side)";

// The group's members whose credential reads, in leaf order.
std::vector<CallMember> collect_call_members(const mls::Group& group);
// The call key of the group's current epoch (context: the CallId).
lv::Result<CallKeys> derive_sframe_call_key(const MlsStorage& storage, lv::ByteView group,
                                            const CallId& call);
// From now on calls open the sound devices.
void install_device_audio(AccountState& account);
// The local addresses every call's ICE binds to, process-wide; empty (the
// default) means every interface.
void set_call_local_addresses(std::vector<std::string> addresses);
// Starts the engine for the call in the slot (nothing when empty or running).
lv::Status start_call_engine(AccountState& account);
// Adds a remote device to the call; `offer`: this device makes the first offer.
lv::Status add_call_peer(AccountState& account, const Key32& device, const std::string& who,
                         bool offer);
// Gives the engine the key and leaf indexes of a new epoch and drops the
// devices that left the group.
void refresh_call_keys(AccountState& account);

// ---- The call operations behind the commands

lv::Status start_call(AccountState& account, std::string_view chat);
lv::Status answer_call(AccountState& account, std::string_view chat);
lv::Status join_call(AccountState& account, std::string_view chat);
lv::Status decline_call(AccountState& account, std::string_view chat);
lv::Status hang_up_call(AccountState& account);
void set_call_muted(AccountState& account, bool on);
// {"call", "rings", "ongoing"}: what every call command answers.
nlohmann::json build_call_view(AccountState& account);

// ---- Received content and the pump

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

// The background pump's pass for one signed-in profile: the call events the
// commands queued, expired rings, the no-answer timeout, the key refresh and
// the engine's events turned into call content and call states. Runs under
// the profile's Client lock; nothing for a client without an account.
std::vector<ClientEvent> call_housekeeping(Client& client);

// Whether the pump has call work for this profile: a call in the slot, a
// queued ring or queued call events.
bool has_call_work(const Client& client);

}  // namespace lorvane
