/*
 * Turns a chat command into a content object, hands it to send_app_message for the chat's group,
 * and then mirrors the outcome in the stored chat. The sending functions share one path:
 * chat_by_id resolves the reference to a chat id and a group id, content_head starts the content,
 * and the fields of that kind follow. State may change during the request, so chats and messages
 * are looked up again by id afterwards instead of through pointers taken before it. The functions
 * at the end read or mark local state only.
 */
#include "client/messages.h"

#include <algorithm>
#include <utility>

#include "api.h"
#include "client/contacts.h"
#include "client/media.h"
#include "client/mod.h"
#include "client/store.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "text.h"

namespace lorvane {

// An existing entry is returned untouched, so its messages and settings survive repeated calls.
// Account id "abc" is looked up, and if need be created, under the key "d:abc".
Chat& find_chat_entry(AccountChats& account, std::string_view account_id) {
  std::string id = "d:" + std::string(account_id);
  if (Chat* chat = account.chats.change(id)) return *chat;
  Chat chat;
  chat.peer = std::string(account_id);
  return *account.chats.try_emplace(std::move(id), std::move(chat)).first;
}

// The group id is copied into the pair, so callers can go on using it whatever happens to the chat
// during the send.
lv::Result<std::pair<std::string, lv::Bytes>> chat_by_id(const AccountState& account,
                                                         std::string_view reference) {
  std::string id = LV_TRY(resolve_chat_id(account, reference));
  const Chat* chat = find_chat(account.chats, id);
  if (!chat || !chat->group) return lv::err("no chat with " + chat_title(account, id) + " yet");
  return std::pair<std::string, lv::Bytes>(std::move(id), *chat->group);
}

lv::Result<lv::Bytes> decode_message_id(std::string_view text) {
  auto bytes = lv::base64url_decode(text);
  if (!bytes) return lv::err("bad base64url: " + json_quoted(text) + " isn't unpadded base64url");
  return std::move(*bytes);
}

namespace {

constexpr size_t kPreviewTitleChars = 200;
constexpr size_t kPreviewDescChars = 400;
// Counted in bytes and inclusive: a picture of exactly 1,000,000 bytes still goes out.
constexpr size_t kMaxPreviewImage = 1'000'000;

// Random ids need no counter shared between devices. The 16 bytes take 22 characters as unpadded
// base64url, the form decode_message_id reads.
lv::Bytes new_message_id() { return lv::random_bytes(16); }

// Content of every kind starts with its type, then its id when it has one.
JsonValue content_head(std::string_view type, const lv::Bytes* id) {
  JsonValue c = json_object({{"t", json_text(type)}});
  // Typing and receipt contents pass null: nothing refers back to them, so they carry no id.
  if (id) c.push_member("id", JsonValue::bytes(*id));
  c.push_member("ts", json_uint(server_now()));
  return c;
}

// A line of someone else's page shown in a preview: no control characters,
// cut at a whole character.
std::string preview_line(std::string_view text, size_t max_chars) {
  // Control characters go first, so they don't use up part of max_chars.
  return truncate_chars(strip_control_chars(text), max_chars);
}

// The preview as it goes out. Its picture is stored on the own homeserver
// first; a failed upload fails the send rather than dropping the picture.
// A picture over the limit is left out: the other side wouldn't show it.
lv::Result<JsonValue> preview_object(AccountState& account, const PreviewInput& p) {
  JsonValue out = json_object({{"url", json_text(p.url)}});
  if (!p.title.empty())
    out.push_member("title", json_text(preview_line(p.title, kPreviewTitleChars)));
  if (!p.desc.empty()) out.push_member("desc", json_text(preview_line(p.desc, kPreviewDescChars)));
  if (p.image && p.image->data.size() <= kMaxPreviewImage) {
    std::vector<JsonValue> refs =
        LV_TRY(upload_media(account, p.image->data, "preview", p.image->mime));
    // Only the first reference is used; with an empty list the preview goes out without a picture.
    if (!refs.empty()) out.push_member("image", std::move(refs.front()));
  }
  return out;
}

// The stored message after a successful send: the chat may have gone while
// the request ran (a command never runs twice at once, but be plain about it).
StoredMessage* target_after_send(AccountState& account, std::string_view chat_id,
                                 std::string_view target) {
  // Null means the chat or the message is gone. Callers then skip the local update and still
  // report success, because the homeserver has already taken the content.
  Chat* chat = account.chats.change(chat_id);
  return chat ? find_message(chat->messages, target) : nullptr;
}

}  // namespace

// Everything that can be refused, such as a blank text, a bad reply id or a failed picture upload,
// comes before the send, so such an error leaves nothing sent and nothing stored.
lv::Status send_text_message(AccountState& account, std::string_view chat, std::string_view text,
                             std::string_view reply, const std::optional<PreviewInput>& preview) {
  auto [chat_id, group] = LV_TRY(chat_by_id(account, chat));
  if (is_blank(text)) return lv::err("an empty message");
  const lv::Bytes id = new_message_id();
  const Chat* before = find_chat(account.chats, chat_id);
  // Read once before the send, so that the content's receipt flag and the stored ask_receipt agree
  // even if the setting changes meanwhile.
  const bool ask = before && before->ask_receipts;

  JsonValue content = content_head("text", &id);
  // Read back from the content instead of asking the clock again: the stored time then equals the
  // one the others receive.
  const uint64_t ts = json_get_uint(content, "ts").value_or(0);
  content.push_member("body", json_text(text));
  if (!reply.empty())
    content.push_member("reply", JsonValue::bytes(LV_TRY(decode_message_id(reply))));
  if (ask) content.push_member("receipt", JsonValue::boolean(true));
  std::vector<JsonValue> previews;
  // A preview whose url no longer occurs in the text is dropped without an error, and its picture
  // is never uploaded.
  if (preview && text.find(preview->url) != std::string_view::npos)
    previews.push_back(LV_TRY(preview_object(account, *preview)));
  // The previews are needed twice: the content gets a clone, and the originals move into the
  // stored message after the send.
  if (!previews.empty())
    content.push_member("previews", JsonValue::array(clone_json_values(previews)));

  LV_CHECK(send_app_message(account, group, content));

  StoredMessage m = sent_message(account, id, ts, std::string(text));
  if (!reply.empty()) m.extras.set_reply(reply);
  m.ask_receipt = ask;
  if (!previews.empty()) m.extras.change().previews = std::move(previews);
  return keep_sent_message(account, chat_id, std::move(m));
}

StoredMessage sent_message(const AccountState& account, const lv::Bytes& id, uint64_t ts,
                           std::string body) {
  StoredMessage m;
  // Stored in text form, because later targets and the receipted mark are compared with it as
  // text.
  m.id = encode_id(id);
  m.from = account.id;
  m.out = true;
  m.body = std::move(body);
  m.ts = ts;
  return m;
}

lv::Status keep_sent_message(AccountChats& account, std::string_view chat_id,
                             StoredMessage message) {
  // The chat may have gone while the request ran; the message is delivered
  // all the same, only not kept here.
  if (Chat* now = account.chats.change(chat_id)) push_message(*now, std::move(message));
  return {};
}

lv::Status check_edit_permission(const AccountState& account, std::string_view chat_id,
                                 std::string_view target) {
  const Chat* chat = find_chat(account.chats, chat_id);
  const StoredMessage* m = chat ? find_message(chat->messages, target) : nullptr;
  if (!m) return lv::err("no such message");
  // Ownership is tested before deletion, so someone else's deleted message gives the ownership
  // error. A system entry is refused even when it is from this account.
  if (m->from == account.id && !m->system) {
    if (m->deleted) return lv::err("that message was deleted");
    return {};
  }
  return lv::err("only the person who sent a message can change it");
}

lv::Status edit_message(AccountState& account, std::string_view chat, std::string_view target,
                        std::string_view text) {
  auto [chat_id, group] = LV_TRY(chat_by_id(account, chat));
  LV_CHECK(check_edit_permission(account, chat_id, target));
  if (is_blank(text)) return lv::err("an empty message; delete it instead");
  // This id belongs to the edit itself; the message being changed is named by target.
  const lv::Bytes id = new_message_id();
  JsonValue content = content_head("edit", &id);
  content.push_member("target", JsonValue::bytes(LV_TRY(decode_message_id(target))));
  content.push_member("body", json_text(text));
  LV_CHECK(send_app_message(account, group, content));
  // Only the body and the edited mark change. The message keeps its id, its time and its place in
  // the list.
  if (StoredMessage* m = target_after_send(account, chat_id, target)) {
    m->body = std::string(text);
    m->edited = true;
  }
  return {};
}

lv::Status delete_message(AccountState& account, std::string_view chat, std::string_view target) {
  auto [chat_id, group] = LV_TRY(chat_by_id(account, chat));
  LV_CHECK(check_edit_permission(account, chat_id, target));
  const lv::Bytes id = new_message_id();
  JsonValue content = content_head("delete", &id);
  content.push_member("target", JsonValue::bytes(LV_TRY(decode_message_id(target))));
  LV_CHECK(send_app_message(account, group, content));
  // The entry stays in the list as an emptied, marked record. Removing it would shift the
  // positions that the seen count and the history pages rely on.
  if (StoredMessage* m = target_after_send(account, chat_id, target)) {
    m->deleted = true;
    m->body.clear();
    m->extras.change().reactions.clear();
  }
  return {};
}

lv::Status send_reaction(AccountState& account, std::string_view chat, std::string_view target,
                         std::string_view emoji, bool remove) {
  auto [chat_id, group] = LV_TRY(chat_by_id(account, chat));
  // The limit is in bytes, since one visible emoji can be a long sequence: a family of four joined
  // by three joiners takes 4*4 + 3*3 = 25.
  if (emoji.empty() || emoji.size() > 32) return lv::err("a reaction is one emoji");
  const Chat* c = find_chat(account.chats, chat_id);
  const StoredMessage* m = c ? find_message(c->messages, target) : nullptr;
  // Unlike edit and delete, this works on anybody's message, as long as it is stored here and not
  // deleted.
  if (!m || m->deleted) return lv::err("no such message");
  const lv::Bytes id = new_message_id();
  JsonValue content = content_head("react", &id);
  content.push_member("target", JsonValue::bytes(LV_TRY(decode_message_id(target))));
  content.push_member("emoji", json_text(emoji));
  if (remove) content.push_member("remove", JsonValue::boolean(true));
  LV_CHECK(send_app_message(account, group, content));
  if (StoredMessage* now = target_after_send(account, chat_id, target))
    apply_reaction(*now, account.id, std::string(emoji), remove);
  return {};
}

lv::Status send_typing(AccountState& account, std::string_view chat, bool on) {
  auto [chat_id, group] = LV_TRY(chat_by_id(account, chat));
  JsonValue content = content_head("typing", nullptr);
  content.push_member("on", JsonValue::boolean(on));
  return send_app_message(account, group, content, /*ephemeral=*/true);
}

lv::Status send_read_receipt(AccountState& account, std::string_view chat) {
  auto [chat_id, group] = LV_TRY(chat_by_id(account, chat));
  const Chat* c = find_chat(account.chats, chat_id);
  // Having nothing to send counts as success, here and below, so callers needn't check the setting
  // first.
  if (!c || c->send_receipts != true) return {};
  const auto& ms = c->messages;
  // Only messages newer than the last receipt are candidates.
  size_t first = 0;
  // Searched from the end. If the receipted message isn't found, first stays 0 and the whole list
  // is considered.
  if (!c->receipted.empty())
    for (size_t i = ms.size(); i-- > 0;)
      if (ms[i].id == c->receipted) {
        first = i + 1;
        break;
      }
  const StoredMessage* upto = nullptr;
  // Picks the newest incoming message that asked for a receipt; older ones get none of their own.
  // With five messages and the last receipt at index 2, first is 3 and indexes 4 and 3 are tried.
  for (size_t i = ms.size(); i-- > first;)
    if (!ms[i].out && ms[i].ask_receipt && !ms[i].id.empty()) {
      upto = &ms[i];
      break;
    }
  if (!upto) return {};
  // Copied out because upto points into the chat's message list, which may change during the send.
  const std::string upto_id = upto->id.str();
  JsonValue content = content_head("receipt", nullptr);
  content.push_member("upto", JsonValue::bytes(LV_TRY(decode_message_id(upto_id))));
  LV_CHECK(send_app_message(account, group, content));
  // Recorded only after a successful send, so a failed receipt is tried again on the next call.
  if (Chat* now = account.chats.change(chat_id)) now->receipted = upto_id;
  return {};
}

lv::Status set_chat_receipts(AccountState& account, std::string_view chat, bool on) {
  const std::string id = LV_TRY(resolve_chat_id(account, chat));
  Chat* c = account.chats.change(id);
  if (!c) return lv::err("no such chat");
  // Must be set before send_read_receipt, which reads it. Turning the setting on sends a receipt
  // for messages already here; the setting stays even if that send fails.
  c->send_receipts = on;
  if (on) return send_read_receipt(account, id);
  return {};
}

lv::Status mark_chat_seen(AccountChats& account, std::string_view chat_id) {
  const Chat* c = find_chat(account.chats, chat_id);
  // seen is a count of messages, not an id. Comparing first means change() is called only when the
  // count moves.
  if (!c || c->seen == c->messages.size()) return {};
  account.chats.change(chat_id)->seen = c->messages.size();
  return {};
}

std::vector<StoredMessage> copy_chat_messages(const AccountState& account,
                                              std::string_view chat_id) {
  const Chat* c = find_chat(account.chats, chat_id);
  return c ? c->messages.get() : std::vector<StoredMessage>();
}

MessagePage copy_message_page(const AccountState& account, std::string_view chat_id,
                              std::optional<uint64_t> end, std::optional<uint64_t> limit) {
  MessagePage page;
  const Chat* c = find_chat(account.chats, chat_id);
  if (!c) return page;
  const uint64_t n = std::clamp<uint64_t>(limit.value_or(100), 1, 1000);
  page.total = c->messages.size();
  // With 250 messages and no end or limit, stop is 250 and start 150; passing that start as the
  // next end gives 50 to 150, then 0 to 50. Comparing stop with n first keeps the unsigned
  // subtraction from wrapping.
  const uint64_t stop = end && *end <= page.total ? *end : page.total;
  page.start = stop > n ? stop - n : 0;
  page.messages = c->messages.copy_range(page.start, stop);
  return page;
}

}  // namespace lorvane
