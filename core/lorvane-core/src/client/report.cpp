/*
 * Turns a chat reference, message ids and an optional person into one signed-evidence report and
 * posts it. The person is fixed first, by name or by the first message, and each message must then
 * come from them and have a signed original on this device. Evidence gathers in a local array, so
 * one failing message ends the report with nothing sent.
 */
#include "client/report.h"

#include "api.h"
#include "client/chats.h"
#include "client/contacts.h"
#include "client/content.h"
#include "client/messages.h"
#include "client/mod.h"
#include "json.h"
#include "lv/codec.h"
#include "signed.h"
#include "text.h"

namespace lorvane {

namespace {

lv::Result<std::string> reported_account(const AccountState& account, std::string_view who) {
  // Leading "@" signs are dropped before the "gv:" test, so an id written with one also works. An
  // id is taken as it is, without a lookup; a handle must match exactly, and contacts win over
  // other known accounts.
  std::string_view text = trim_white_space(who);
  while (!text.empty() && text.front() == '@') text.remove_prefix(1);
  if (text.starts_with("gv:")) return std::string(text);
  for (const auto& [id, contact] : account.peers)
    if (contact.handle == text) return id;
  for (const auto& [id, known] : account.known_accounts)
    if (known.handle && *known.handle == text) return id;
  return lv::err("no one called @" + std::string(text) + " here");
}

// The kept envelope of message `id` signed for `from`, oldest first: the one
// the chat stored (a later envelope with the same id was never shown). Any
// member can put the same message id in a message of their own; only the
// envelope whose body names the message's sender is its original.
const std::string* signed_original(const std::vector<std::string>& originals, lv::ByteView id,
                                   const std::string& from, JsonValue& envelope_out) {
  // Entries that don't parse, or lack a member looked for here, are passed over, so one bad entry
  // doesn't hide a later match.
  for (auto it = originals.begin(); it != originals.end(); ++it) {
    auto parsed = parse_json_bytes(std::string_view(*it));
    if (!parsed.ok()) continue;
    auto envelope = read_signed_envelope(*parsed);
    if (!envelope.ok()) continue;
    auto body = parse_json_bytes(std::string_view(envelope->b));
    if (!body.ok()) continue;
    auto sender = json_get_text(*body, "id");
    if (!sender.ok() || *sender != from) continue;
    const JsonValue* c = json_get(*body, "c");
    if (!c) continue;
    auto t = json_get_text(*c, "t");
    auto named = json_get_bytes(*c, "id");
    // Only text and file messages can serve as evidence; another kind carrying the same id is
    // skipped.
    if (!t.ok() || (*t != "text" && *t != "file") || !named.ok()) continue;
    if (*named != lv::to_bytes(id)) continue;
    envelope_out = std::move(*parsed);
    // Points into `originals`, so it is valid only while that vector is unchanged.
    return &*it;
  }
  return nullptr;
}

}  // namespace

lv::Result<std::string> report_messages(AccountState& account, std::string_view chat,
                                        const std::vector<std::string>& msgs,
                                        std::optional<std::string_view> who,
                                        std::string_view reason, bool forward) {
  const std::string chat_id = LV_TRY(resolve_chat_id(account, chat));
  const std::string why(trim_white_space(reason));
  if (why.empty()) return lv::err("say what's wrong, for the admin");
  const Chat* found = find_chat(account.chats, chat_id);
  if (!found) return lv::err("no such chat");
  std::optional<std::string> reported;
  if (who) reported = LV_TRY(reported_account(account, *who));

  // Stands in for a chat with no kept originals; any message picked from it then fails as one that
  // can't be proven.
  static const std::vector<std::string> kNone;
  auto kept = account.signed_originals.find(chat_id);
  const std::vector<std::string>& originals =
      kept == account.signed_originals.end() ? kNone : kept->second;
  JsonValue evidence = JsonValue::array();
  for (const std::string& msg : msgs) {
    // The first message with the id, as everywhere: a later one may be anyone's.
    const StoredMessage* m = find_message(found->messages, msg);
    if (!m) return lv::err("no such message");
    if (m->out || m->system || m->from.empty())
      return lv::err("you can only report messages other people sent");
    // With no `who`, the first message decides: after one from A, a message from B is refused.
    // With `who` given, even the first must be theirs.
    if (!reported) reported = m->from;
    if (*reported != m->from)
      return lv::err("a report is about one person: pick messages from only one");
    JsonValue envelope;
    // Bodies hold the id as bytes, so the text form is decoded before comparing. An id that
    // doesn't decode gets the same error as a missing original.
    auto id = lv::base64url_decode(msg);
    if (!id || !signed_original(originals, *id, m->from, envelope))
      return lv::err(
          "this device doesn't have the signed original of that message, so it can't be proven");
    JsonValue item = json_object({{"msg", std::move(envelope)}});
    // The delivery id and its blob go along only when the message has a delivery id; one that
    // doesn't decode ends the report.
    if (!m->delivery().empty()) {
      item.push_member("delivery", JsonValue::bytes(LV_TRY(decode_message_id(m->delivery()))));
      item.push_member("blob", JsonValue::bytes(m->blob()));
    }
    evidence.push_element(std::move(item));
  }
  // Reached only when neither a person nor a message was given.
  if (!reported) return lv::err("who are you reporting?");
  if (*reported == account.id) return lv::err("that's you");

  JsonValue report = json_object({{"reporter", json_text(account.id)},
                                  {"reported", json_text(*reported)},
                                  {"reason", json_text(why)}});
  // A report naming just a person is allowed and has no evidence member at all, rather than an
  // empty array.
  if (!msgs.empty()) report.push_member("evidence", std::move(evidence));
  JsonValue body = json_object({{"report", std::move(report)}});
  if (forward) body.push_member("forward", JsonValue::boolean(true));
  LV_TRY(call_client_api(account.session, "POST", "report", body));
  return chat_id;
}

}  // namespace lorvane
