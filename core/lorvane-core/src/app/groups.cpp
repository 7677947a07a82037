/*
 * Carries out what a user does to group chats: create, add, answer add requests, rename, change
 * the picture, move the hub, remove, change admins, leave, re-create, and also restart direct
 * chats. An action resolves the chat reference, checks the rules locally, then talks to the
 * homeserver or commits a change to the MLS group, and last writes a system note into the chat.
 * Membership and admin changes go through commit_change with an OwnChange. Names, topics and
 * pictures live in the chat record, which must be updated before send_group_meta is called.
 * Everything works on the one AccountState passed in.
 */
#include "app/groups.h"

#include <algorithm>
#include <set>
#include <utility>

#include "api.h"
#include "client/contacts.h"
#include "client/content.h"
#include "client/direct_chat.h"
#include "client/group_state.h"
#include "client/groups.h"
#include "client/membership.h"
#include "client/messages.h"
#include "client/session.h"
#include "client/store.h"
#include "json.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "mls.h"
#include "signed.h"
#include "text.h"

namespace lorvane {

namespace {

MlsStorage& storage_of(AccountState& a) { return *a.mls_identity.storage; }

// Unicode scalar values of well-formed text (continuation bytes don't count).
size_t char_count(std::string_view s) {
  size_t n = 0;
  // A byte of the form 10xxxxxx continues a character and isn't counted. "é" is C3 A9: C3 & C0
  // gives C0 and counts, A9 & C0 gives 80 and doesn't, so the result is 1.
  for (char c : s) n += (uint8_t(c) & 0xC0) != 0x80;
  return n;
}

// Folds only A to Z, independent of the locale; any other byte has to match exactly. The sizes are
// compared first because std::equal would otherwise read past the end of a shorter b.
bool ascii_iequal(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::string at(const AccountState& a, std::string_view id) {
  return "@" + handle_for_account(a, id);
}

// The separator goes in front of every entry but the first: "@ann" and "@bob" give "@ann, @bob",
// and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "" : ", ") + t;
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Whether this account is an admin of the group; a record that doesn't load
// counts as not.
bool is_admin(AccountState& a, lv::ByteView group) {
  auto ext = load_group_extension(storage_of(a), group);
  return ext.ok() && contains(ext->admins, a.id);
}

// A fresh group registered at this account's homeserver: a new id for every
// attempt the homeserver answers as taken (409), at most kGroupIdAttempts.
// The MLS group of a refused id stays in the storage.
lv::Result<lv::Bytes> register_new_group(AccountState& a, const GroupExtension& ext) {
  for (int attempt = 0; attempt < kGroupIdAttempts; ++attempt) {
    lv::Bytes id = lv::random_bytes(32);
    // The MLS group has to be made before the request, since making it yields the epoch key that
    // the homeserver is told.
    const Key32 epoch_key = LV_TRY(create_mls_group(a.mls_identity, id, ext));
    auto made = call_client_api(a.session, "POST", "groups/create",
                                json_object({{"group", JsonValue::bytes(id)},
                                             {"kind", json_text("group")},
                                             {"epoch-key", json_bytes32(epoch_key)}}));
    if (made.ok()) return id;
    // Only a 409 is worth another id. Any other status, or an error that isn't an API answer at
    // all, is returned at once, because a new id wouldn't change it.
    const ApiError* api = api_error_of(made.error());
    if (!api || api->status != 409) return std::move(made).error();
  }
  return lv::err("the homeserver said each of " + std::to_string(kGroupIdAttempts) +
                 " new group ids was taken; try again later");
}

// The extension of a group this account makes (or re-makes) with itself as
// the only admin and its homeserver as hub.
GroupExtension first_extension(const AccountState& a, std::optional<Key32> replaces) {
  // The since entry matters later: when a sole admin leaves, leave_group passes these values to
  // longest_standing_member to choose who takes over. replaces is set only when a group is
  // re-created.
  GroupExtension ext;
  ext.kind = "group";
  ext.hub = a.server;
  ext.admins = {a.id};
  ext.since = {{a.id, 0}};
  ext.replaces = replaces;
  return ext;
}

// Key packages of this account's other devices on its chain; a failed claim
// brings none (the group goes on without them), a chain that can't be had
// fails.
lv::Result<std::vector<lv::Bytes>> own_other_device_packages(AccountState& a) {
  FetchedChain own = LV_TRY(fetch_account_chain(a, a.id, "", false));
  std::vector<Key32> others;
  const Key32 self = a.device.public_key();
  for (const auto& [key, name] : own.state.devices)
    if (key != self) others.push_back(key);
  // An empty list must not reach claim_key_packages: the other callers here pass an empty list
  // when they ask for a person's packages without naming devices.
  if (others.empty()) return std::vector<lv::Bytes>();
  auto claimed = claim_key_packages(a, a.id, others, std::nullopt);
  if (!claimed.ok()) return std::vector<lv::Bytes>();
  return std::move(*claimed);
}

// The packages that read, each device once, in their order.
std::vector<lv::Bytes> readable_packages(const std::vector<lv::Bytes>& packages) {
  std::vector<lv::Bytes> out;
  std::set<MemberDevice> seen;
  for (const lv::Bytes& kp : packages) {
    auto read = read_claimed_key_package(kp);
    // The device is marked as seen only if its package reads, so a broken package doesn't block a
    // good one that follows. Packages A1, A2 of one device, then an unreadable one, then B1 come
    // out as A1, B1.
    if (read.ok() && seen.insert(read->member).second) out.push_back(kp);
  }
  return out;
}

// Reduces the result of commit_own_change to success or error, as the callers here have no use for
// its value.
lv::Status commit_change(AccountState& a, lv::ByteView group, const OwnChange& change) {
  auto done = commit_own_change(a, group, change);
  if (!done.ok()) return std::move(done).error();
  return {};
}

// A direct chat's or a group chat's record by its resolved id.
struct ResolvedChat {
  // chat is null when the id resolves but no record is held under it, so callers test it before
  // use. It points into the account's chats; fetch it again after a call that may add, take or
  // replace records.
  std::string id;
  Chat* chat = nullptr;
};
lv::Result<ResolvedChat> resolve_chat(AccountState& a, std::string_view reference) {
  ResolvedChat out;
  out.id = LV_TRY(resolve_chat_id(a, reference));
  out.chat = a.chats.change(out.id);
  return out;
}

}  // namespace

// ---- Inputs

std::vector<std::string> string_list_arg(const nlohmann::json& list) {
  // Lenient on purpose of shape: anything but an array gives an empty list, and entries that
  // aren't strings are skipped, so ["a", 3, "b"] gives a and b. create_group refuses an empty list
  // itself.
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const nlohmann::json& e : list)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// The gate in front of the actions that need a working group. A chat that is still leaving is
// refused like one already left, so nothing more is sent after leave_group has proposed the
// departure. A record without a group means this device hasn't been added yet.
lv::Result<GroupChatRef> open_group_chat(const AccountState& a, std::string_view reference) {
  std::string id = LV_TRY(resolve_chat_id(a, reference));
  const Chat* chat = find_chat(a.chats, id);
  if (!chat) return lv::err("no such chat");
  if (chat->kind != ChatKind::group) return lv::err("that's a direct chat, not a group");
  if (chat->left || chat->leaving) return lv::err("you left this group");
  if (!chat->group) return lv::err("this device isn't in that group yet");
  return GroupChatRef{std::move(id), *chat->group};
}

lv::Result<std::string> group_person_arg(const AccountState& a, lv::ByteView group,
                                         std::string_view who) {
  const PersonSet people = LV_TRY(group_people(a, group));
  while (who.starts_with('@')) who.remove_prefix(1);
  // The person can be given as an account id, matched exactly, or as a handle, matched without
  // regard to ASCII case. Leading @ signs were all stripped, so "@@Ann" finds the handle "ann".
  // The answer is always the account id.
  for (const std::string& p : people)
    if (p == who || ascii_iequal(handle_for_account(a, p), who)) return p;
  return lv::err("@" + std::string(who) + " isn't in this group");
}

lv::Result<std::string> contact_to_add(const AccountState& a, std::string_view reference) {
  // An exact account id among the known peers is tried first; only then is the reference searched
  // for with find_contact. Both paths insist on the contact state, so someone known but not yet
  // accepted can't be added.
  if (auto it = a.peers.find(std::string(reference)); it != a.peers.end()) {
    if (it->second.state == ContactState::contact) return it->first;
    return lv::err(it->second.handle + " isn't a contact");
  }
  FoundContact found = LV_TRY(find_contact(a, reference));
  if (found.contact.state == ContactState::contact) return std::move(found.id);
  return lv::err(found.contact.handle + " isn't a contact yet");
}

std::vector<std::string> at_handles(const AccountState& a, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.push_back(at(a, id));
  return out;
}

// ---- Creating groups

lv::Result<std::string> create_group(AccountState& a, std::string_view name_arg,
                                     const std::vector<std::string>& members) {
  const std::string name(trim_white_space(name_arg));
  if (char_count(name) > kMaxGroupNameChars)
    return lv::err("a group name is at most " + std::to_string(kMaxGroupNameChars) + " characters");
  PersonSet people;
  // The set folds duplicates: a person given twice, say by id and by handle, counts once against
  // the limit and is claimed once.
  for (const std::string& m : members) people.insert(LV_TRY(contact_to_add(a, m)));
  if (people.empty()) return lv::err("a group needs at least one other person");
  // The comparison is >= because the maker takes a place too. If the limit were 10, nine others
  // would pass and ten would be refused.
  if (people.size() >= kMaxGroupPeople)
    return lv::err("a group has at most " + std::to_string(kMaxGroupPeople) + " people");

  std::vector<lv::Bytes> packages;
  std::vector<std::string> unreached;
  for (const std::string& p : people) {
    // Packages that don't read add nobody: such a person is named with those
    // that have none, rather than left out without a word.
    auto claimed = claim_key_packages(a, p, {}, std::nullopt);
    std::vector<lv::Bytes> readable =
        claimed.ok() ? readable_packages(*claimed) : std::vector<lv::Bytes>();
    if (readable.empty()) {
      unreached.push_back(at(a, p));
      continue;
    }
    for (lv::Bytes& kp : readable) packages.push_back(std::move(kp));
  }
  // Nobody could be reached, so the call ends before a group is registered. If only some are
  // unreached, the group is made and they are named in a note at the end.
  if (packages.empty()) return lv::err("couldn't reach " + joined(unreached));
  // Fetched before registration as well, so a failure to get this account's own chain leaves no
  // group behind at the homeserver.
  for (lv::Bytes& kp : LV_TRY(own_other_device_packages(a))) packages.push_back(std::move(kp));

  const lv::Bytes group = LV_TRY(register_new_group(a, first_extension(a, std::nullopt)));
  const std::string chat_id = group_chat_id(group);
  Chat chat;
  chat.kind = ChatKind::group;
  chat.group = group;
  chat.name = name;
  // The record goes in before the commit and the metadata: send_group_meta is given only the
  // group, so the name has to be found in the chat by then.
  insert_chat(a.chats, chat_id, std::move(chat));

  OwnChange add;
  // Filtered again over the whole list, because the people's packages and this account's own were
  // collected separately and a device may be added only once per commit.
  add.key_packages = readable_packages(packages);
  LV_CHECK(commit_change(a, group, add));
  if (!name.empty()) LV_CHECK(send_group_meta(a, group));
  add_system_message(a.chats, chat_id, "You created this group");
  if (!unreached.empty())
    add_system_message(
        a.chats, chat_id,
        "Couldn't add " + joined(unreached) + ": no devices to add yet. Try again later.");
  return chat_id;
}

// ---- Adding people and add answers

lv::Result<std::string> add_group_member(AccountState& a, std::string_view chat,
                                         std::string_view who) {
  GroupChatRef ref = LV_TRY(open_group_chat(a, chat));
  const std::string person = LV_TRY(contact_to_add(a, who));
  if (LV_TRY(group_people(a, ref.group)).contains(person))
    return lv::err(at(a, person) + " is already in this group");

  // An admin commits the addition directly and answers "added". Anyone else sends a request into
  // the group, which an admin settles through answer_group_request, and gets "requested".
  if (is_admin(a, ref.group)) {
    std::vector<lv::Bytes> claimed = LV_TRY(claim_key_packages(a, person, {}, std::nullopt));
    OwnChange add;
    add.key_packages = readable_packages(claimed);
    // A commit that adds nobody would answer "added" for nothing.
    if (add.key_packages.empty()) return lv::err(at(a, person) + " has no devices to add yet");
    LV_CHECK(commit_change(a, ref.group, add));
    // Sent after the commit because new members can't read messages from before they joined; this
    // is how they get the name, topic and picture.
    LV_CHECK(send_group_meta(a, ref.group));
    add_system_message(a.chats, ref.chat, "You added " + at(a, person));
    return std::string("added");
  }

  // The raw bytes travel in the message, while the local copy uses their base64url form as its id.
  // answer_group_request decodes that form to get the same bytes back for its target.
  const lv::Bytes request = lv::random_bytes(16);
  const uint64_t ts = server_now();
  LV_CHECK(send_app_message(a, ref.group,
                            json_object({{"t", json_text("add-request")},
                                         {"id", JsonValue::bytes(request)},
                                         {"ts", json_uint(ts)},
                                         {"who", json_text(person)}})));
  StoredMessage m;
  m.id = lv::base64url_encode(request);
  m.from = a.id;
  m.out = true;
  m.ts = ts;
  // These two fields make the stored message a request: answer_group_request looks for a non-empty
  // add_who and accepts it only while the state is "open". It is stored after sending, so a failed
  // send leaves no request behind.
  m.extras.change().add_who = person;
  m.extras.change().add_state = "open";
  push_message(*a.chats.change(ref.chat), std::move(m));
  return std::string("requested");
}

lv::Status answer_group_request(AccountState& a, std::string_view chat, std::string_view request,
                                bool approve) {
  GroupChatRef ref = LV_TRY(open_group_chat(a, chat));
  if (!is_admin(a, ref.group)) return lv::err("only an admin can answer that");
  Chat& c = *a.chats.change(ref.chat);
  // The id alone isn't enough: an ordinary message with that id has no add_who and is answered
  // with "no such request".
  auto found = std::find_if(c.messages.begin(), c.messages.end(), [&](const StoredMessage& m) {
    return m.id == request && !m.add_who().empty();
  });
  if (found == c.messages.end()) return lv::err("no such request");
  // Each request gets one answer here, since the state becomes "approved" or "declined" below and
  // never returns to "open" in this function.
  if (found->add_state() != "open") return lv::err("that request was already answered");
  // Copied out of the record, because the value is still needed when the approval is built.
  const std::string who = found->add_who();
  const lv::Bytes request_id = LV_TRY(decode_message_id(request));

  const uint64_t now = server_now();
  JsonValue content = json_object({{"t", json_text("add-answer")},
                                   {"ts", json_uint(now)},
                                   {"target", JsonValue::bytes(request_id)}});
  if (approve) {
    // The approval is tied to the group's current epoch, this group, this request, one person and
    // this approver, and expires 604800 after now. It is signed with the device's key, so none of
    // these can be altered without breaking the signature.
    const uint64_t epoch = LV_TRY(load_mls_group(storage_of(a), ref.group)).epoch().value;
    JsonValue body = json_object({{"group", JsonValue::bytes(ref.group)},
                                  {"request", JsonValue::bytes(request_id)},
                                  {"who", json_text(who)},
                                  {"by", json_text(a.id)},
                                  {"epoch", json_uint(epoch)},
                                  {"exp", json_uint(now + 604800)}});
    SignedEnvelope approval = LV_TRY(sign_object("add-approval", body, a.device));
    // Only a yes carries a signed approval; a decline is the same message without it. Approving
    // commits nothing here, it only sends the permission.
    content.push_member("approval", envelope_to_json(approval));
  }
  LV_CHECK(send_app_message(a, ref.group, content));
  // Changed only after the answer was sent, so after a failed send the request is still open and
  // can be answered again.
  set_message_add_state(a.chats, ref.chat, request, approve ? "approved" : "declined");
  return {};
}

// ---- Name, topic and picture

lv::Status set_group_meta(AccountState& a, std::string_view chat,
                          std::optional<std::string_view> name_arg,
                          std::optional<std::string_view> topic_arg) {
  GroupChatRef ref = LV_TRY(open_group_chat(a, chat));
  // An absent name or topic means leave it alone, while one that is empty after trimming means
  // remove it.
  std::optional<std::string> name, topic;
  if (name_arg) name = std::string(trim_white_space(*name_arg));
  // The topic's limit counts it as given; only the stored copy is trimmed.
  if ((name && char_count(*name) > kMaxGroupNameChars) ||
      (topic_arg && char_count(*topic_arg) > kMaxGroupTopicChars))
    return lv::err("a name is at most " + std::to_string(kMaxGroupNameChars) +
                   " characters, a topic " + std::to_string(kMaxGroupTopicChars));
  if (topic_arg) topic = std::string(trim_white_space(*topic_arg));

  // The record is changed first because send_group_meta takes its values from there. The old
  // values are kept so that a failed send can be undone.
  Chat* c = a.chats.change(ref.chat);
  std::string old_name = c->name, old_topic = c->topic;
  if (name) c->name = *name;
  if (topic) c->topic = *topic;
  if (lv::Status sent = send_group_meta(a, ref.group); !sent.ok()) {
    // Looked up again rather than reusing the pointer, as the chats may have changed during the
    // send. If the record is gone there is nothing to restore.
    if ((c = a.chats.change(ref.chat))) {
      c->name = std::move(old_name);
      c->topic = std::move(old_topic);
    }
    return sent;
  }
  // A call that gives neither only sends the current values again: nothing
  // was changed, so nothing is noted.
  if (name) {
    // One call leaves one note: if both a name and a topic are given, only the name is mentioned.
    add_system_message(
        a.chats, ref.chat,
        name->empty() ? "You removed the group's name" : "You named the group \"" + *name + "\"");
  } else if (topic) {
    add_system_message(a.chats, ref.chat,
                       topic->empty() ? "You removed the topic" : "You changed the topic");
  }
  return {};
}

lv::Status set_group_picture(AccountState& a, std::string_view chat,
                             std::optional<ChatPicture> picture) {
  GroupChatRef ref = LV_TRY(open_group_chat(a, chat));
  if (picture) LV_CHECK(check_group_picture(picture->mime, picture->bytes));
  // Chosen now, while picture still holds what the caller gave; it is moved into the record below.
  const char* note =
      picture ? "You changed the group's picture" : "You removed the group's picture";
  Chat* c = a.chats.change(ref.chat);
  // No picture clears the one in the record. The previous one is held back and restored if the
  // send fails, as set_group_meta does with the name and topic.
  std::optional<ChatPicture> old = std::exchange(c->picture, std::move(picture));
  if (lv::Status sent = send_group_meta(a, ref.group); !sent.ok()) {
    if ((c = a.chats.change(ref.chat))) c->picture = std::move(old);
    return sent;
  }
  add_system_message(a.chats, ref.chat, note);
  return {};
}

// ---- Moving the hub

lv::Status move_group_hub(AccountState& a, std::string_view chat) {
  GroupChatRef ref = LV_TRY(open_group_chat(a, chat));
  if (!is_admin(a, ref.group)) return lv::err("only an admin can move the group");
  const GroupExtension old = LV_TRY(load_group_extension(storage_of(a), ref.group));
  if (old.hub == a.server) return lv::err("the group's hub is already your homeserver");

  OwnChange move;
  // Only the hub changes; admins and the other fields of the extension stay as they are in next.
  move.edit = [&](GroupExtension& next) -> lv::Status {
    next.hub = a.server;
    return {};
  };
  // The new hub has to know the group and the coming epoch's key before the
  // old one orders the commit that hands the group over.
  move.before_publish = [&](const DeviceCommit& commit) -> lv::Status {
    // The commit takes the group from its epoch to the next, so the key registered belongs to
    // epoch + 1: a commit made in epoch 7 registers epoch 8. register_new_group sends no epoch, as
    // its group is just starting.
    auto made = call_client_api(a.session, "POST", "groups/create",
                                json_object({{"group", JsonValue::bytes(ref.group)},
                                             {"kind", json_text("group")},
                                             {"epoch-key", json_bytes32(commit.next_hub_key)},
                                             {"epoch", json_uint(commit.epoch + 1)}}));
    if (!made.ok())
      return lv::err("your homeserver couldn't take over the group (" + made.error().text() +
                     "); re-create it instead");
    return {};
  };
  LV_CHECK(commit_change(a, ref.group, move));
  add_system_message(a.chats, ref.chat, "You moved this group to " + a.server);
  return {};
}

// ---- Removing people and admins

lv::Status remove_group_member(AccountState& a, std::string_view chat, std::string_view who) {
  GroupChatRef ref = LV_TRY(open_group_chat(a, chat));
  const std::string person = LV_TRY(group_person_arg(a, ref.group, who));
  // Tested before the admin check, so someone who names themselves is pointed to leaving whether
  // or not they are an admin.
  if (person == a.id) return lv::err("to leave, use Leave group");
  if (!is_admin(a, ref.group)) return lv::err("only an admin can remove people");
  OwnChange remove;
  // MLS members are devices, not people, so every device of the person has to be listed. Someone
  // with a phone and a laptop in the group gives two entries, both removed in one commit.
  for (const MemberDevice& m : LV_TRY(list_group_members(storage_of(a), ref.group)))
    if (m.account_id == person) remove.remove.push_back(m);
  LV_CHECK(commit_change(a, ref.group, remove));
  add_system_message(a.chats, ref.chat, "You removed " + at(a, person));
  return {};
}

lv::Status set_group_admin(AccountState& a, std::string_view chat, std::string_view who, bool on) {
  GroupChatRef ref = LV_TRY(open_group_chat(a, chat));
  const std::string person = LV_TRY(group_person_arg(a, ref.group, who));
  if (!is_admin(a, ref.group)) return lv::err("only an admin can change who's an admin");
  const GroupExtension old = LV_TRY(load_group_extension(storage_of(a), ref.group));
  const bool already = contains(old.admins, person);
  // Asking for what is already so succeeds without a commit or a note.
  if (already == on) return {};
  // Past the check above, the person is known to be an admin, so a list of one means they are the
  // last. With two admins, removing either is allowed.
  if (!on && old.admins.size() == 1)
    return lv::err("a group needs an admin: make someone else an admin first");

  OwnChange change;
  change.edit = [&](GroupExtension& next) -> lv::Status {
    if (on) {
      next.admins.push_back(person);
    } else {
      std::erase(next.admins, person);
    }
    return {};
  };
  LV_CHECK(commit_change(a, ref.group, change));
  // The re-check of the admins against the people after the change may have
  // undone the edit (the person's devices were all on their way out); the
  // note says only what the group now holds.
  auto now = load_group_extension(storage_of(a), ref.group);
  if (now.ok() && contains(now->admins, person) == on) {
    // Admins may drop their own role as long as another remains, which is why the note has a form
    // for yourself.
    const std::string shown = person == a.id ? "yourself" : at(a, person);
    add_system_message(
        a.chats, ref.chat,
        on ? "You made " + shown + " an admin" : "You removed " + shown + " as an admin");
  }
  return {};
}

// ---- Leaving

lv::Status hand_admin_commit(AccountState& a, lv::ByteView group, const std::string& new_admin) {
  // Replaces the whole admin list with one name, where set_group_admin adds or erases a single
  // entry. leave_group calls it when the account is the sole admin, so the same commit also takes
  // the role from the leaver.
  OwnChange change;
  change.edit = [&](GroupExtension& next) -> lv::Status {
    next.admins = {new_admin};
    return {};
  };
  return commit_change(a, group, change);
}

lv::Status leave_group(AccountState& a, std::string_view chat) {
  GroupChatRef ref = LV_TRY(open_group_chat(a, chat));
  PersonSet others = LV_TRY(group_people(a, ref.group));
  others.erase(a.id);
  // With no other person left, nobody could commit a leave proposal, so the group is unregistered
  // and marked as left at once.
  if (others.empty()) {
    unregister_and_mark_left(a, ref.chat, ref.group);
    add_system_message(a.chats, ref.chat, "You left the group");
    return {};
  }
  const GroupExtension ext = LV_TRY(load_group_extension(storage_of(a), ref.group));
  // The handover has to come before the leave proposal, while this account can still commit as
  // admin. If another admin exists, the list is left as it is here.
  if (ext.admins.size() == 1 && ext.admins[0] == a.id) {
    auto heir = longest_standing_member(ext.since, others);
    if (!heir) return lv::err("no one to hand admin to");
    LV_CHECK(hand_admin_commit(a, ref.group, *heir));
  }
  LV_CHECK(send_leave_proposal(a, ref.group));
  // Only leaving is set, not left: in MLS a member can't commit its own removal, so the departure
  // waits for someone else's commit. Until then open_group_chat already refuses further actions.
  if (Chat* c = a.chats.change(ref.chat)) c->leaving = true;
  add_system_message(a.chats, ref.chat, "You left the group");
  return {};
}

// ---- Re-creating, switching and keeping

lv::Status add_people_commit(AccountState& a, lv::ByteView group,
                             const std::vector<lv::Bytes>& key_packages) {
  // Packages that don't read are dropped and each device is added once, so callers can pass what
  // they claimed unfiltered.
  OwnChange add;
  add.key_packages = readable_packages(key_packages);
  return commit_change(a, group, add);
}

lv::Result<std::vector<std::string>> recreate_group(AccountState& a, std::string_view reference) {
  // No admin role is asked for: any person in the group can re-create it, and becomes the only
  // admin of the new one.
  ResolvedChat found = LV_TRY(resolve_chat(a, reference));
  if (!found.chat) return lv::err("no such chat");
  if (found.chat->kind != ChatKind::group || found.chat->left)
    return lv::err("only a group you're in can be re-created");
  if (!found.chat->group) return lv::err("this device isn't in that group");
  // A copy, because switch_chat_group below puts the new group in this chat's record, and the old
  // id is still needed until then.
  const lv::Bytes old_group = *found.chat->group;
  // The record names the group it replaces by its 32-byte id.
  auto replaces = bytes_to_key32(lv::Bytes(old_group));
  if (!replaces) return lv::err("only a group you're in can be re-created");

  PersonSet people = LV_TRY(group_people(a, old_group));
  people.erase(a.id);
  std::vector<std::string> left_out;
  std::vector<lv::Bytes> packages;
  for (const std::string& p : people) {
    auto contact = a.peers.find(p);
    // Someone who is in the old group but isn't a contact is only noted, and their handles go into
    // both the chat's note and the returned list.
    if (contact == a.peers.end() || contact->second.state != ContactState::contact) {
      left_out.push_back(p);
      continue;
    }
    // A contact without key packages stays out, as one who can be added later.
    if (auto claimed = claim_key_packages(a, p, {}, std::nullopt); claimed.ok())
      for (lv::Bytes& kp : *claimed) packages.push_back(std::move(kp));
  }
  for (lv::Bytes& kp : LV_TRY(own_other_device_packages(a))) packages.push_back(std::move(kp));

  const lv::Bytes group = LV_TRY(register_new_group(a, first_extension(a, *replaces)));
  // The existing chat moves to the new group and keeps its id. This comes before the metadata is
  // sent, since send_group_meta is given only the group and the name and picture are in this
  // chat's record.
  LV_CHECK(switch_chat_group(a, found.id, group));
  // With nobody to add there is no commit; the new group then starts with this device alone, and
  // the others can be added later.
  if (!packages.empty()) LV_CHECK(add_people_commit(a, group, packages));
  LV_CHECK(send_group_meta(a, group));
  add_system_message(a.chats, found.id, "You re-created this group");
  std::vector<std::string> shown = at_handles(a, left_out);
  if (!shown.empty())
    add_system_message(
        a.chats, found.id,
        joined(shown) +
            " aren't your contacts, so they weren't added. Someone who knows them can "
            "add them, and you approve.");
  return shown;
}

lv::Status switch_group(AccountState& a, std::string_view reference) {
  ResolvedChat found = LV_TRY(resolve_chat(a, reference));
  // A direct chat is never re-created into a group (its people would change).
  if (!found.chat || !found.chat->successor || found.chat->kind != ChatKind::group)
    return lv::err("nobody has re-created this group");
  // Copied, since the successor entry it comes from is part of a record that changes below.
  const std::string successor_id = found.chat->successor->first;
  const Chat* successor = find_chat(a.chats, successor_id);
  if (!successor) {
    // The reference leads nowhere, so it is forgotten. A second call then answers that nobody has
    // re-created the group.
    found.chat->successor.reset();
    return lv::err("the re-created group isn't on this device anymore");
  }
  if (!successor->group) return lv::err("this device isn't in the re-created group");
  // Copied before the successor's record is taken out of the chats further down.
  const lv::Bytes group = *successor->group;
  LV_CHECK(switch_chat_group(a, found.id, group));

  // The two chats become one: the successor's record is removed, and what is worth keeping is
  // moved into the chat the user already had.
  Chat taken = std::move(*a.chats.take(successor_id));
  Chat& chat = *a.chats.change(found.id);
  // Name and topic move as a pair, decided by the name alone. A successor without a name leaves
  // both of the old values in place.
  if (!taken.name.empty()) {
    chat.name = std::move(taken.name);
    chat.topic = std::move(taken.topic);
  }
  if (taken.picture) chat.picture = std::move(taken.picture);
  // Messages written in the successor chat are carried over, but its system notes aren't.
  for (StoredMessage& m : taken.messages)
    if (!m.system) push_message(chat, std::move(m));
  add_system_message(a.chats, found.id, "You switched to the re-created group");
  return {};
}

lv::Status keep_group(AccountState& a, std::string_view reference) {
  ResolvedChat found = LV_TRY(resolve_chat(a, reference));
  if (!found.chat) return lv::err("no such chat");
  if (!found.chat->successor) return lv::err("nobody has re-created this group");
  // Only the local link to the successor is cleared. Nothing is sent, and this chat stays on its
  // present group.
  found.chat->successor.reset();
  add_system_message(a.chats, found.id,
                     "You kept this group. The re-created one stays a separate chat.");
  return {};
}

// ---- Restarting a direct chat

lv::Status restart_chat(AccountState& a, std::string_view reference) {
  ResolvedChat found = LV_TRY(resolve_chat(a, reference));
  std::string peer;
  // The peer comes from the record if it names one, otherwise from the id itself: "d:abc" gives
  // "abc". A direct chat can therefore be restarted even if this device holds no record of it.
  if (found.chat && found.chat->peer) {
    peer = *found.chat->peer;
  } else if (found.id.starts_with("d:")) {
    peer = found.id.substr(2);
  } else {
    return lv::err("only direct chats can be restarted this way");
  }
  auto contact = a.peers.find(peer);
  if (contact == a.peers.end()) return lv::err(peer + " isn't a contact");
  if (contact->second.state != ContactState::contact)
    return lv::err(contact->second.handle + " isn't a contact yet");
  // Copied, so that it doesn't depend on the contact entry while create_chat_group works on the
  // account.
  const std::string handle = contact->second.handle;

  std::optional<lv::Bytes> old_group;
  // Remembered before the new group is made, because afterwards the record may no longer name the
  // old one.
  if (const Chat* c = find_chat(a.chats, found.id)) old_group = c->group;
  LV_CHECK(create_chat_group(a, peer, handle));
  // The old group is given up at the homeserver too, so that it stops
  // delivering it.
  const Chat* now = find_chat(a.chats, found.id);
  // Unregisters only if the chat no longer uses the old group; if it still did, this would cut off
  // the group in use. The result is ignored, so the restart stands even if the homeserver doesn't
  // answer.
  if (old_group && (!now || now->group != old_group))
    (void)call_client_api(a.session, "POST", "groups/unregister",
                          build_one_member_object("group", JsonValue::bytes(*old_group)));
  add_system_message(a.chats, found.id,
                     "You restarted this chat. Every device on both sides is in it now.");
  return {};
}

}  // namespace lorvane
