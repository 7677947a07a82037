// The group record in the group context, creating groups, and loading them.
#include <gtest/gtest.h>

#include "lv/codec.h"
#include "mls/extensions.h"
#include "support/mls_peers.h"

namespace lorvane {
namespace {

using namespace testing_mls;

// Pins the JSON text of the group record, its place in the group context, and how groups carrying
// it are created and loaded. Writing and reading are tested as a pair, followed by a table of
// malformed records with their errors. group_context_extensions puts the written record behind the
// required capabilities, create_mls_group stores a group with that list, and load_group_extension
// gets the record back out of the stored group. The loading test starts from an empty storage,
// then stores a group without the record, then damages what is stored.
std::string text_of(const GroupExtension& e) {
  return lv::to_string(write_group_extension(e).value());
}

TEST(GroupExtensionRecord, WritesOnlyWhatIsSetAndReadsBack) {
  GroupExtension e;
  e.kind = "group";
  e.hub = "hub.test";
  // Members come in alphabetical order without spaces. An empty since is still written, while
  // used, replaces and approval are left out when unset.
  EXPECT_EQ(text_of(e), "{\"admins\":[],\"hub\":\"hub.test\",\"kind\":\"group\",\"since\":{}}");
  auto back = read_group_extension(write_group_extension(e).value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, e);
  EXPECT_TRUE(same_group_extension(*back, e));

  // Every member, admins kept in their order (duplicates too).
  GroupExtension full = e;
  full.admins = {"gv:z", "gv:a", "gv:z"};
  // The second value is 2^53 - 1, the end of the range in which a double holds each integer
  // exactly, and it has to come back unchanged.
  full.since = {{"gv:a", 3}, {"gv:z", 9007199254740991}};
  full.used = {{"req", 1700000000}};
  Key32 replaced{};
  replaced.fill(0xAB);
  full.replaces = replaced;
  // The value is built with b before a and is compared below through same_group_extension,
  // together with the rest of the record.
  full.approval = json_object({{"b", json_text("x")}, {"a", JsonValue::array({json_uint(1)})}});
  auto full_back = read_group_extension(write_group_extension(full).value());
  ASSERT_TRUE(full_back.ok()) << full_back.error().text();
  EXPECT_EQ(full_back->admins, full.admins);
  EXPECT_EQ(full_back->since, full.since);
  EXPECT_EQ(full_back->used, full.used);
  EXPECT_EQ(full_back->replaces, full.replaces);
  EXPECT_TRUE(same_group_extension(*full_back, full));

  // One epoch apart is a different record; an empty used map is no used map.
  GroupExtension later = full;
  later.since["gv:a"] = 4;
  EXPECT_FALSE(same_group_extension(later, full));
  GroupExtension no_used = full;
  no_used.used.clear();
  EXPECT_EQ(text_of(no_used).find("used"), std::string::npos);
}

TEST(GroupExtensionRecord, MissingSinceReadsAsEmpty) {
  auto a = read_group_extension(
      lv::view(std::string_view("{\"admins\":[],\"hub\":\"h\",\"kind\":\"direct\"}")));
  auto b = read_group_extension(
      lv::view(std::string_view("{\"admins\":[],\"hub\":\"h\",\"kind\":\"direct\",\"since\":{}}")));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->since.empty());
  // Once read, a record without since can't be told from one with an empty map.
  EXPECT_EQ(*a, *b);
}

TEST(GroupExtensionRecord, ErrorTable) {
  // The members a record needs, without the braces, so that a row can append one more and close
  // the object itself.
  const std::string base = "\"admins\":[],\"hub\":\"h\",\"kind\":\"group\"";
  // One byte short of 32 and, on the next line, one byte over, so the length check is tried from
  // both sides.
  std::string id31 = lv::base64url_encode(lv::Bytes(31, 1));
  std::string id33 = lv::base64url_encode(lv::Bytes(33, 1));
  // Type and range give different errors: a since value of "1" is malformed because it is text,
  // while -1 is an integer and fails for being too small.
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {"not json", "json: "},
      {"[]", "gostavel_group isn't an object"},
      {"{" + base + ",\"extra\":1}", "gostavel_group has an unexpected member Text(\"extra\")"},
      // The extra member is reported before a missing kind.
      {"{\"admins\":[],\"hub\":\"h\",\"zz\":null}",
       "gostavel_group has an unexpected member Text(\"zz\")"},
      {"{\"hub\":\"h\",\"kind\":\"group\"}", "missing array field \"admins\""},
      {"{\"admins\":{},\"hub\":\"h\",\"kind\":\"group\"}", "missing array field \"admins\""},
      {"{\"admins\":[\"gv:a\",7],\"hub\":\"h\",\"kind\":\"group\"}",
       "admins holds a non-identifier"},
      {"{" + base + ",\"replaces\":\"" + id31 + "\"}", "replaces isn't a group ID"},
      {"{" + base + ",\"replaces\":\"" + id33 + "\"}", "replaces isn't a group ID"},
      {"{" + base + ",\"replaces\":7}", "replaces isn't a group ID"},
      {"{\"admins\":[],\"hub\":\"h\"}", "missing text field \"kind\""},
      {"{\"admins\":[],\"hub\":\"h\",\"kind\":1}", "missing text field \"kind\""},
      {"{\"admins\":[],\"kind\":\"group\"}", "missing text field \"hub\""},
      {"{" + base + ",\"since\":[]}", "gostavel_group since isn't a map"},
      {"{" + base + ",\"since\":{\"gv:a\":\"1\"}}", "gostavel_group since is malformed"},
      {"{" + base + ",\"since\":{\"gv:a\":-1}}", "number too small to fit in target type"},
      {"{" + base + ",\"used\":[]}", "gostavel_group used isn't a map"},
      {"{" + base + ",\"used\":{\"r\":true}}", "gostavel_group used is malformed"},
      {"{" + base + ",\"used\":{\"r\":-1}}", "number too small to fit in target type"},
  };
  for (const Case& c : cases) {
    auto r = read_group_extension(lv::view(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error) << c.json;
    // After "json: " come the parser's own words, so that row is compared by its start alone. The
    // other rows have to match in full.
    if (c.error != "json: ") {
      EXPECT_EQ(r.error().text(), c.error) << c.json;
    }
  }
  // Any approval value is kept; any admin text is accepted.
  auto ok = read_group_extension(lv::view(
      "{\"admins\":[\"anything\"],\"approval\":[null,{\"x\":1}],\"hub\":\"h\",\"kind\":\"k\"}"));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  // The value comes back as the same text, null and nested object included, since reading keeps it
  // as JSON without looking into it.
  EXPECT_EQ(write_json_text(*ok->approval).value(), "[null,{\"x\":1}]");
}

TEST(GroupContextExtensions, RequiredCapabilitiesThenTheRecord) {
  GroupExtension e = group_record(kAlice);
  auto list = group_context_extensions(e);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // The order is part of the contract: the test of created groups compares the stored list with
  // this one as a whole.
  EXPECT_EQ((*list)[0].extension_type, mls::extension_type::kRequiredCapabilities);
  auto rc = mls::decode<mls::RequiredCapabilitiesExt>(lv::view((*list)[0].extension_data)).value();
  // The record's own type is all that is required. Members have to support 0xF0A1, and no proposal
  // or credential type is demanded of them.
  EXPECT_EQ(rc.extension_types, std::vector<uint16_t>{0xF0A1});
  EXPECT_TRUE(rc.proposal_types.empty());
  EXPECT_TRUE(rc.credential_types.empty());
  EXPECT_EQ((*list)[1].extension_type, 0xF0A1);
  EXPECT_EQ((*list)[1].extension_data, write_group_extension(e).value());
}

TEST(CreateMlsGroup, StoresTheGroupWithItsRecord) {
  auto alice = make_device(kAlice);
  GroupExtension e = group_record(kAlice);
  lv::Bytes g1 = random_group_id(), g2 = random_group_id();
  auto h1 = create_mls_group(alice->id, lv::view(g1), e);
  auto h2 = create_mls_group(alice->id, lv::view(g2), e);
  ASSERT_TRUE(h1.ok() && h2.ok());
  // Creator and record are the same for both groups, yet the hub keys differ, because each key is
  // derived from its own group.
  EXPECT_NE(*h1, *h2);

  mls::Group g = loaded(*alice, g1);
  EXPECT_EQ(g.epoch().value, 0u);
  EXPECT_EQ(g.group_id(), g1);
  // The key returned on creation can be derived again from the stored group, so nobody has to keep
  // it separately.
  EXPECT_EQ(derive_hub_key(g).value().public_key(), *h1);
  EXPECT_EQ(g.context().extensions, group_context_extensions(e).value());
  EXPECT_EQ(g.policy(), group_policy());
  EXPECT_EQ(load_group_extension(alice->storage(), lv::view(g1)).value(), e);
  EXPECT_EQ(list_group_members(alice->storage(), lv::view(g1)).value(),
            std::vector<MemberDevice>{alice->member()});

  // The same id twice would overwrite the first group.
  EXPECT_FALSE(create_mls_group(alice->id, lv::view(g1), e).ok());
  // The first group still gives its old hub key, so the refused second call replaced nothing.
  EXPECT_EQ(derive_hub_key(loaded(*alice, g1)).value().public_key(), *h1);
}

TEST(GroupLoading, Errors) {
  auto alice = make_device(kAlice);
  lv::Bytes gid = random_group_id();
  // Asked for before anything is stored under this id, so the different errors further down come
  // from what was stored in between.
  EXPECT_EQ(load_mls_group(alice->storage(), lv::view(gid)).error().text(), "unknown group");
  EXPECT_EQ(load_group_extension(alice->storage(), lv::view(gid)).error().text(), "unknown group");

  // A group made without the record.
  auto g = mls::Group::create(mls_suite(), gid, identity_signer(alice->id),
                              identity_credential(alice->id), leaf_capabilities(),
                              leaf_lifetime(server_now()), {}, {}, group_policy());
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(store_mls_group(alice->storage(), *g).ok());
  // The group itself is found and loads. Just the record is absent, and the error says so instead
  // of "unknown group".
  EXPECT_EQ(load_group_extension(alice->storage(), lv::view(gid)).error().text(),
            "group has no gostavel_group extension");

  // A damaged group record is a load error, not a crash.
  MlsStorage::Map m = alice->storage().snapshot();
  // Each non-empty value loses its second half while the keys stay, so the group is still found
  // but can no longer be decoded.
  for (auto& [k, v] : m)
    if (!v.empty()) v.resize(v.size() / 2);
  alice->storage().replace(m);
  auto broken = load_mls_group(alice->storage(), lv::view(gid));
  ASSERT_FALSE(broken.ok());
  // A match at position 0 means that the text starts with this prefix. What the decoder adds after
  // it is left open.
  EXPECT_EQ(broken.error().text().rfind("load group: ", 0), 0u) << broken.error().text();
}

}  // namespace
}  // namespace lorvane
