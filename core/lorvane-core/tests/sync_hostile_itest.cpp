// Members who bend the group rules, through the inbox pass on a loopback
// homeserver: a Welcome naming a device its account removed, a removed
// device still talking in a group nobody has cleaned up, and a contact who
// turns a direct chat into a group of three (by its Welcome, by the members
// its record allows a later commit, or as a "re-creation").
#include <gtest/gtest.h>

#include "client/direct_chat.h"
#include "client/group_state.h"
#include "support/federated_people.h"

namespace lorvane {
namespace {

using namespace lorvane::testing;

constexpr int64_t kHoursAgo3 = -3 * 3600;

// A group made by `by` with the record given and the devices of `packages`
// in it, its commit through the hub and its Welcome to `to` (and, for a
// group, its chat on `by`'s side).
lv::Bytes forge_group(Person& by, GroupExtension ext, const std::vector<lv::Bytes>& packages,
                      const std::vector<std::string>& to) {
  AccountState& a = by.st();
  lv::Bytes gid = lv::random_bytes(32);
  ext.hub = a.server;
  Key32 hub = create_mls_group(a.mls_identity, gid, ext).value();
  auto created = call_client_api(a.session, "POST", "groups/create",
                                 json_object({{"group", JsonValue::bytes(gid)},
                                              {"kind", json_text(ext.kind)},
                                              {"epoch-key", json_bytes32(hub)}}));
  EXPECT_TRUE(created.ok()) << created.error().text();
  auto commit = commit_device_changes(a.mls_identity, gid, packages, {}, std::nullopt);
  EXPECT_TRUE(commit.ok()) << commit.error().text();
  if (!commit.ok()) return gid;
  auto sent = send_commit(a, gid, *commit, to);
  EXPECT_TRUE(sent.ok()) << sent.error().text();
  if (ext.kind == "group") {
    Chat chat;
    chat.kind = ChatKind::group;
    chat.group = gid;
    insert_chat(a.chats, "g:" + lv::base64url_encode(gid), std::move(chat));
  }
  return gid;
}

std::vector<lv::Bytes> packages_of(Person& by, const std::vector<const Person*>& people) {
  std::vector<lv::Bytes> out;
  for (const Person* p : people) {
    std::vector<lv::Bytes> claimed = claim_key_packages(by.st(), p->id(), {}, std::nullopt).value();
    for (lv::Bytes& k : claimed) out.push_back(std::move(k));
  }
  return out;
}

std::vector<std::string> alarms(const std::vector<ClientEvent>& events) {
  std::vector<std::string> out;
  for (const ClientEvent& e : events)
    if (const auto* a = std::get_if<EvAccountAlert>(&e); a && a->level == "alarm")
      out.push_back(a->text);
  return out;
}

std::string refusal(const std::string& why) {
  return "This device refused to join a group: " + why +
         ". Someone may be trying to slip a device into it.";
}

// The inbox pass, its notes allowed.
std::vector<ClientEvent> pass(Person& p) {
  auto events = poll_inbox(p.st(), true);
  EXPECT_TRUE(events.ok()) << events.error().text();
  return events.ok() ? std::move(*events) : std::vector<ClientEvent>{};
}

JsonValue add_device(const Key32& k) {
  return json_object(
      {{"op", json_text("add-device")}, {"key", json_bytes32(k)}, {"name", json_text("old")}});
}
JsonValue remove_device(const Key32& k) {
  return json_object({{"op", json_text("remove-device")}, {"key", json_bytes32(k)}});
}

struct Hostile : ::testing::Test {
  // Entries and requests three hours old pass the server's clock check.
  TestHomeserver hs{"hostile.test",
                    TestHomeserver::Options{{}, {"--skew", "100000", "--test-reports"}}};
  ClockReset reset;
};

TEST_F(Hostile, AWelcomeNamingADeviceItsAccountRemovedIsRefused) {
  ASSERT_TRUE(hs.ok()) << hs.error();
  // Three hours ago Ann had a device whose key Mallory kept, and removed it.
  // (Signing in takes the server's time again: the clock goes back after it.)
  set_clock_offset(kHoursAgo3);
  Person ann = register_at(hs, "ann");
  set_clock_offset(kHoursAgo3);
  SigningKey old = SigningKey::generate();
  append_own_entry(ann, add_device(old.public_key()));
  append_own_entry(ann, remove_device(old.public_key()));
  set_clock_offset(0);
  Person mal = register_at(hs, "mal");
  Person vic = register_at(hs, "vic");
  ASSERT_NO_FATAL_FAILURE(befriend(mal, vic));

  // Mallory's group holds Vic and that device, as Ann.
  GroupExtension ext;
  ext.kind = "group";
  ext.admins = {mal.id()};
  ext.since = {{mal.id(), 0}, {vic.id(), 1}, {ann.id(), 1}};
  std::vector<lv::Bytes> packages = packages_of(mal, {&vic});
  MlsIdentity kept = new_mls_identity(ann.id(), old, std::nullopt).value();
  packages.push_back(generate_key_package(kept, 1, false).value().at(0));
  const lv::Bytes gid = forge_group(mal, ext, packages, {vic.id()});

  auto events = pass(vic);
  EXPECT_EQ(alarms(events), std::vector<std::string>{refusal("a device in it isn't one of @" +
                                                             ann.st().handle + "'s")})
      << describe(events);
  EXPECT_FALSE(find_chat(vic.st().chats, "g:" + lv::base64url_encode(gid)));
  EXPECT_FALSE(load_mls_group(*vic.st().mls_identity.storage, gid).ok());
}

TEST_F(Hostile, ARemovedDeviceStillInAGroupIsNotHeard) {
  ASSERT_TRUE(hs.ok()) << hs.error();
  // Ann's second device, in her group with Vic, and removed from her
  // account three hours ago; nobody has taken it out of the group since.
  // (Signing in takes the server's time again: the clock goes back after it.)
  set_clock_offset(kHoursAgo3);
  Person ann = register_at(hs, "ann");
  set_clock_offset(kHoursAgo3);
  Person old = second_device(ann);
  set_clock_offset(kHoursAgo3);
  Person vic = register_at(hs, "vic");
  ASSERT_NO_FATAL_FAILURE(befriend(vic, ann));
  ASSERT_TRUE(old.client->account_state);
  GroupExtension ext;
  ext.kind = "group";
  ext.admins = {ann.id()};
  ext.since = {{ann.id(), 0}, {vic.id(), 1}};
  std::vector<lv::Bytes> packages = packages_of(ann, {&vic});
  const Key32 old_key = old.st().device.public_key();
  std::vector<lv::Bytes> claimed =
      claim_key_packages(ann.st(), ann.id(), std::span<const Key32>(&old_key, 1), std::nullopt)
          .value();
  for (lv::Bytes& k : claimed) packages.push_back(std::move(k));
  const lv::Bytes gid = forge_group(ann, ext, packages, {vic.id(), ann.id()});
  const std::string chat = "g:" + lv::base64url_encode(gid);
  // Vic last looked at Ann's devices then, when he joined.
  set_clock_offset(kHoursAgo3);
  (void)pass(vic);
  (void)pass(old);
  ASSERT_TRUE(find_chat(vic.st().chats, chat));
  ASSERT_TRUE(find_chat(old.st().chats, chat));
  append_own_entry(ann, remove_device(old_key));
  set_clock_offset(0);

  // The device's key now speaks for Ann, through a homeserver that relays
  // it under her name (her own session stands in for it).
  old.st().session.set_token(ann.st().session.token());
  auto sent = dispatch_command(*old.client, "send", {{"chat", chat}, {"text", "it's me, Ann"}});
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  auto events = pass(vic);
  bool noted = false;
  for (const ClientEvent& e : events)
    if (const auto* n = std::get_if<EvNote>(&e))
      noted = noted || n->text.find("a message from a device that isn't @" + ann.st().handle +
                                    "'s") != std::string::npos;
  EXPECT_TRUE(noted) << describe(events);
  EXPECT_TRUE(bodies(events).empty()) << describe(events);
  EXPECT_EQ(notes_of(vic, chat).find("it's me, Ann"), std::string::npos) << notes_of(vic, chat);

  // Ann's own device is heard as ever (once the group has let the other go).
  (void)pass(ann);
  (void)pass(vic);
  auto real = dispatch_command(*ann.client, "send", {{"chat", chat}, {"text", "the real Ann"}});
  ASSERT_TRUE(real.ok()) << real.error().text();
  EXPECT_EQ(bodies(pass(vic)), std::vector<std::string>{"the real Ann"});
}

// Vic verified Ann with both her devices. She removes one; when its key
// comes back on her chain, it is a device Vic never verified.
TEST_F(Hostile, AVerifiedContactsRemovedDeviceThatComesBackIsUnverified) {
  ASSERT_TRUE(hs.ok()) << hs.error();
  Person ann = register_at(hs, "ann");
  Person vic = register_at(hs, "vic");
  ASSERT_NO_FATAL_FAILURE(make_contacts(vic, ann));
  Person second = second_device(ann);
  ASSERT_TRUE(second.client->account_state);
  const Key32 key = second.st().device.public_key();
  (void)pass(vic);
  auto scanned = dispatch_command(*vic.client, "verify_scanned",
                                  {{"chat", "d:" + ann.id()}, {"scanned", ann.id()}});
  ASSERT_TRUE(scanned.ok()) << scanned.error().text();
  ASSERT_EQ(vic.st().verified.at(ann.id()).devices.size(), 2u);

  append_own_entry(ann, remove_device(key));
  auto events = pass(vic);
  EXPECT_TRUE(alarms(events).empty()) << describe(events);
  EXPECT_FALSE(vic.st().verified.at(ann.id()).changed);
  EXPECT_EQ(vic.st().verified.at(ann.id()).devices, std::set<Key32>{ann.st().device.public_key()});

  append_own_entry(ann, add_device(key));
  events = pass(vic);
  std::vector<std::string> notices;
  for (const ClientEvent& e : events)
    if (const auto* a = std::get_if<EvAccountAlert>(&e)) notices.push_back(a->text);
  EXPECT_EQ(notices,
            std::vector<std::string>{
                "@" + ann.st().handle +
                " has a device you didn't verify. If you didn't expect that, ask them "
                "about it, then verify them again."})
      << describe(events);
  EXPECT_TRUE(vic.st().verified.at(ann.id()).changed);
}

// In Ann's group, Mallory's message is followed by Ann's content of a kind
// nobody knows that carries the same id: the file commands and a report
// still mean Mallory's message, the first with the id.
TEST_F(Hostile, AMessageIdCantBeShadowedByALaterContent) {
  ASSERT_TRUE(hs.ok()) << hs.error();
  Person ann = register_at(hs, "ann");
  Person vic = register_at(hs, "vic");
  Person mal = register_at(hs, "mal");
  ASSERT_NO_FATAL_FAILURE(befriend(vic, ann));
  ASSERT_NO_FATAL_FAILURE(befriend(mal, ann));
  GroupExtension ext;
  ext.kind = "group";
  ext.admins = {ann.id()};
  ext.since = {{ann.id(), 0}, {vic.id(), 1}, {mal.id(), 1}};
  const lv::Bytes gid = forge_group(ann, ext, packages_of(ann, {&vic, &mal}), {vic.id(), mal.id()});
  const std::string chat = "g:" + lv::base64url_encode(gid);
  (void)pass(vic);
  (void)pass(mal);
  ASSERT_TRUE(find_chat(vic.st().chats, chat) && find_chat(mal.st().chats, chat));

  const lv::Bytes data = lv::random_bytes(40);
  auto sent = dispatch_command(
      *mal.client, "send_files",
      {{"chat", chat},
       {"files",
        nlohmann::json::array({{{"name", "offer.pdf"}, {"data", lv::base64_encode(data)}}})}});
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  (void)pass(vic);
  (void)pass(ann);
  const std::string id = find_chat(vic.st().chats, chat)->messages.back().id.str();
  JsonValue shadow = json_object({{"t", json_text("sticker")},
                                  {"id", JsonValue::bytes(lv::base64url_decode(id).value())},
                                  {"ts", json_uint(server_now())}});
  ASSERT_TRUE(send_app_message(ann.st(), gid, shadow, false).ok());
  (void)pass(vic);
  const Chat& seen = *find_chat(vic.st().chats, chat);
  ASSERT_EQ(std::count_if(seen.messages.begin(), seen.messages.end(),
                          [&](const StoredMessage& m) { return m.id == id; }),
            2);

  auto file = dispatch_command(*vic.client, "file_data", {{"chat", chat}, {"msg", id}});
  ASSERT_TRUE(file.ok()) << file.error().text();
  EXPECT_EQ(lv::base64_decode((*file)["data"].get<std::string>()).value(), data);
  auto reported =
      dispatch_command(*vic.client, "report",
                       {{"chat", chat}, {"msgs", nlohmann::json::array({id})}, {"reason", "spam"}});
  ASSERT_TRUE(reported.ok()) << reported.error().text();
  auto listed = http_request("GET", hs.url() + "/_test/reports", {});
  ASSERT_TRUE(listed.ok());
  JsonValue all = parse_json_bytes(lv::view(listed->body)).value();
  const JsonArray& reports = *json_get_array(all, "reports").value();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(json_get_text(*json_get(reports[0], "report"), "reported").value(), mal.id());
}

// Mallory and Vic have their direct chat; Eve is Mallory's accomplice.
struct DirectChatTakeover : Hostile {
  Person mal, vic, eve;
  std::string chat;
  lv::Bytes group;

  void SetUp() override {
    ASSERT_TRUE(hs.ok()) << hs.error();
    mal = register_at(hs, "mal");
    vic = register_at(hs, "vic");
    eve = register_at(hs, "eve");
    ASSERT_NO_FATAL_FAILURE(make_contacts(mal, vic));
    ASSERT_NO_FATAL_FAILURE(befriend(eve, mal));
    chat = "d:" + mal.id();
    group = *find_chat(vic.st().chats, chat)->group;
  }

  // Vic's pass refuses the group and the chat keeps its own.
  void expect_refused(const std::string& why, const lv::Bytes& forged) {
    auto events = pass(vic);
    EXPECT_EQ(alarms(events), std::vector<std::string>{refusal(why)}) << describe(events);
    EXPECT_EQ(find_chat(vic.st().chats, chat)->group, group);
    EXPECT_FALSE(find_chat(vic.st().chats, chat)->successor);
    EXPECT_FALSE(load_mls_group(*vic.st().mls_identity.storage, forged).ok());
    EXPECT_EQ(group_people(vic.st(), group).value(), (PersonSet{mal.id(), vic.id()}));
  }
};

TEST_F(DirectChatTakeover, AWelcomeWithAThirdPerson) {
  GroupExtension ext;
  ext.kind = "direct";
  ext.since = {{mal.id(), 0}, {vic.id(), 0}, {eve.id(), 0}};
  const lv::Bytes forged =
      forge_group(mal, ext, packages_of(mal, {&vic, &eve}), {vic.id(), eve.id()});
  expect_refused("it would put a third person into a direct chat", forged);
}

TEST_F(DirectChatTakeover, ARecordThatLetsALaterCommitAddAThirdPerson) {
  GroupExtension ext;
  ext.kind = "direct";
  ext.since = {{mal.id(), 0}, {vic.id(), 0}, {eve.id(), 0}};
  const lv::Bytes forged = forge_group(mal, ext, packages_of(mal, {&vic}), {vic.id()});
  ASSERT_NO_FATAL_FAILURE(add_person(mal, forged, eve.id()));
  expect_refused("it would put a third person into a direct chat", forged);
}

TEST_F(DirectChatTakeover, AGroupThatSaysItReplacesTheDirectChat) {
  GroupExtension ext;
  ext.kind = "group";
  ext.admins = {mal.id()};
  ext.since = {{mal.id(), 0}, {vic.id(), 1}};
  Key32 replaced{};
  std::copy(group.begin(), group.end(), replaced.begin());
  ext.replaces = replaced;
  const lv::Bytes forged = forge_group(mal, ext, packages_of(mal, {&vic}), {vic.id()});
  expect_refused("it says it replaces a direct chat", forged);
  // The chat itself goes on.
  ASSERT_TRUE(
      dispatch_command(*mal.client, "send", {{"chat", "d:" + vic.id()}, {"text", "still here"}})
          .ok());
  EXPECT_EQ(bodies(pass(vic)), std::vector<std::string>{"still here"});
}

}  // namespace
}  // namespace lorvane
