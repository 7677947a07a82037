/*
 * Turns queued client events into the JSON records the web interface receives, and builds, wipes
 * and looks into the account state. events_to_updates takes over a batch and passes the events in
 * order to event_to_json, which chooses the record by the event's type. new_account_state fills in
 * the identity of a fresh state and leaves the other parts at their defaults.
 */
#include "client/mod.h"

#include "diag.h"

namespace lorvane {

namespace {
// Merges the lambdas into one callable for std::visit. No lambda catches the rest, so an event
// type added to ClientEvent without a lambda of its own doesn't compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

nlohmann::json event_to_json(ClientEvent event) {
  using J = nlohmann::json;
  return std::visit(
      Overload{
          [](EvContactRequest& e) {
            return J{{"kind", "contact-request"}, {"handle", e.handle}};
          },
          [](EvJoined& e) {
            return J{{"kind", "joined"}, {"chat", e.chat}};
          },
          [](EvMessage& e) {
            return J{{"kind", "message"},
                     {"chat", e.chat},
                     {"from", e.from},
                     {"body", e.body},
                     {"ts", e.ts}};
          },
          [](EvSent& e) {
            return J{{"kind", "sent"}, {"chat", e.chat}, {"body", e.body}, {"ts", e.ts}};
          },
          [](EvChatEvent& e) {
            return J{{"kind", "chat-event"}, {"chat", e.chat}};
          },
          [](EvTyping& e) {
            return J{{"kind", "typing"}, {"chat", e.chat}, {"from", e.from}, {"on", e.on}};
          },
          [](EvContactDeclined& e) {
            // This event has no kind of its own: it arrives as an account alert of level "notice".
            // Handle "ana" gives "@ana declined your contact request."
            return J{{"kind", "account-alert"},
                     {"level", "notice"},
                     {"text", "@" + e.handle + " declined your contact request."}};
          },
          [](EvVerify& e) {
            return J{{"kind", "verify"}, {"chat", e.chat}};
          },
          [](EvAccountAlert& e) {
            J out = {{"kind", "account-alert"}, {"level", e.level}, {"text", e.text}};
            // Empty fields are left out of the record, so the reader must treat open and topic as
            // optional.
            if (!e.open.empty()) out["open"] = e.open;
            if (!e.topic.empty()) out["topic"] = e.topic;
            return out;
          },
          [](EvPresenceChanged& e) {
            return J{{"kind", "presence"}, {"id", e.id}};
          },
          [](EvCall& e) {
            return J{{"kind", "call"}, {"chat", e.chat}, {"state", e.state}};
          },
          [](EvNote& e) {
            record_diag_str(e.text);
            return J{{"kind", "note"}, {"text", e.text}};
          },
      },
      event);
}

std::vector<nlohmann::json> events_to_updates(std::vector<ClientEvent> events) {
  std::vector<nlohmann::json> out;
  out.reserve(events.size());
  for (ClientEvent& e : events) out.push_back(event_to_json(std::move(e)));
  return out;
}

// Overwrites the key bytes before their memory is given up. It also runs for a moved-from state,
// covering whatever the move left behind there.
AccountState::~AccountState() {
  if (account_key) lv::wipe(account_key->data(), account_key->size());
  if (pending_rotation) lv::wipe(pending_rotation->data(), pending_rotation->size());
}

AccountState new_account_state(const std::filesystem::path& profile_dir, ApiSession session,
                               std::string server, std::string id, std::string handle,
                               SigningKey device, MlsIdentity mls_identity) {
  AccountState a;
  a.profile_dir = profile_dir;
  a.session = std::move(session);
  a.server = std::move(server);
  // Marks the account itself as due, so the next housekeeping pass brings its own devices into the
  // groups. This copies id and so must come before the move below.
  a.runtime.device_sync_due.insert(id);
  a.id = std::move(id);
  a.handle = std::move(handle);
  a.device = std::move(device);
  a.mls_identity = std::move(mls_identity);
  return a;
}

// The pointer leads into the map entry, so it holds only while that entry and its chain stay in
// place. A chain that is kept but empty gives a non-null pointer.
const std::vector<SignedEnvelope>* held_chain(const AccountState& a, const std::string& id) {
  auto it = a.known_accounts.find(id);
  return it == a.known_accounts.end() || !it->second.chain ? nullptr : &*it->second.chain;
}

nlohmann::json me_reply(const AccountState& account) {
  return {{"handle", account.handle}, {"id", account.id}, {"server", account.server}};
}

}  // namespace lorvane
