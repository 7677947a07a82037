// Opening and saving profile directories: every member survives a round
// trip, readers fall back or fail as they should, keyed profiles are sealed,
// and a file that can't be read is never replaced or deleted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "account.h"
#include "app/views.h"
#include "client/membership.h"
#include "client/store.h"
#include "lv/codec.h"
#include "platform.h"

namespace lorvane {
namespace {

namespace fs = std::filesystem;

// Fills the whole key with one byte, so k32(1) and k32(2) compare unequal and equal arguments give
// equal keys.
Key32 k32(uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

// A file that can't be opened reads as an empty string, not as an error. Binary mode keeps sealed
// bytes exactly as they are on disk.
std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
// Creates or truncates the file but not its folder, so the folder has to exist before the call. A
// failed open or write goes unreported here.
void write_text(const fs::path& p, std::string_view s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}
// Changes the first match alone. ASSERT_NE returns from this helper but not from the calling test,
// which is marked failed and goes on with s unchanged.
void replace_once(std::string& s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
}
// Gives the content of a profile file whether the folder has a key or not, so tests compare what
// is stored and not how it is sealed.
std::string profile_text(const fs::path& p) {
  return lv::to_string(decrypt_profile_file(p).value());
}

// Gives each test a folder named after the test, and resets the process-wide state a test may
// change: the folder's profile key and the clock offset. The suite name isn't part of the folder
// name, so tests of this fixture and of those derived from it need distinct names if they are to
// run side by side.
class Profile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::path(::testing::TempDir()) /
        ("store-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A run that was aborted before TearDown may have left its folder behind, and the save tests
    // depend on which files already exist.
    fs::remove_all(dir_);
    set_clock_offset(0);
  }
  void TearDown() override {
    // The key is set for a folder path and not held in the AccountState, so it has to be dropped
    // separately from deleting the folder.
    set_profile_key(dir_, std::nullopt);
    fs::remove_all(dir_);
    set_clock_offset(0);
  }

  // An account state with every stored member away from its default.
  AccountState full() {
    // The seed is fixed, so repeated calls give the same device key. The text states of StateFile
    // use the same 32 bytes of 5.
    SigningKey dev = SigningKey::from_seed(lv::Bytes(32, 5)).value();
    std::string id = "gv:aaaaaaaaaaaaaaaaaaaaaaaa";
    // The MLS identity is built from the device key here, before std::move(dev) hands that key to
    // the account state below.
    auto mls = new_mls_identity(id, dev, std::nullopt).value();
    mls.storage->put(lv::to_bytes("k1"), lv::to_bytes("v1"));
    // A key that isn't text and a value of no bytes: both have to come back exactly, the empty
    // value as an entry and not as a missing one.
    mls.storage->put(lv::Bytes{0, 255}, lv::Bytes{});
    ApiSession s = new_api_session("http://127.0.0.1:9");
    // The client base differs from the session's own URL, so a reload that derived one from the
    // other would show up in expect_same.
    s.set_client_base("http://127.0.0.1:9/api/");
    s.set_token("tok");
    AccountState a = new_account_state(dir_, std::move(s), "hs.test", id, "me.hs.test",
                                       std::move(dev), std::move(mls));
    // The three peers differ in the optional byte field: three bytes, absent, and present but
    // empty. An absent value and an empty one must stay apart through the file.
    a.peers["gv:b"] = {"bob", lv::Bytes{1, 2, 3}, ContactState::pending_in};
    a.peers["gv:c"] = {"carol", std::nullopt, ContactState::blocked};
    a.peers["gv:d"] = {"dan", lv::Bytes{}, ContactState::pending_out};
    a.verified["gv:b"] = {{k32(1), k32(2)}, 77, true};
    // A round with each optional part filled in. Its restarts value of 2 stays below 3, the limit
    // to which LenientMembers shows a larger number being cut.
    VerifyRound r;
    r.outcome = VerifyRound::Outcome::failure;
    r.outcome_text = "no match";
    r.id.fill(9);
    r.mine = lv::Secret(32, 8);
    r.epoch = 4, r.started = 1000, r.theirs = k32(3), r.revealed = true, r.retry = true,
    r.restarts = 2;
    a.rounds["d:gv:b"] = r;
    a.account.folders = {{"work", {"gv:b", "gv:c"}}, {"empty", {}}};
    a.account.nicknames["gv:b"] = "Bobby";
    a.account.settings =
        json_object({{"n", json_uint(3)}, {"theme", json_text("dark")}});  // in canonical order
    a.account.backup = BackupDevice{k32(4), 12, 10};
    a.account_version = 5;
    a.presence = {"busy", "in a meeting"};
    a.call_direct = true;
    a.backup = {true, 99, 3, {"line1", "line2"}};
    Key16 ak;
    ak.fill(6);
    a.account_key = ak;
    a.link_secret = lv::Secret{1, 2, 3, 4};
    a.pending_rotation = k32(7);
    // One of the texts is empty, and the move still has to come back whole: an empty text isn't
    // the same as a missing one.
    a.pending_move = PendingMove{
        "https://new", "new.test", "me.new", "", k32(8), json_object({{"a", json_uint(1)}})};

    Chat group;
    group.kind = ChatKind::group;
    group.group = lv::Bytes(32, 1);
    group.name = "Team";
    group.topic = "stuff";
    group.picture = ChatPicture{"image/png", lv::Bytes{1, 2}};
    group.left = group.leaving = true;
    group.frozen = "hub equivocated";
    group.fail_since = 10, group.undecided_since = 11;
    group.approvals["req"] = json_object({{"x", JsonValue::array({json_uint(1)})}});
    group.applied = {{3, k32(1)}, {4, k32(2)}};
    group.successor = std::pair{"g:next", ""};
    group.ask_receipts = true;
    group.send_receipts = false;
    group.receipted = "mid";
    StoredMessage m;
    // The id has 22 characters, the length of 16 bytes in unpadded base64url. The body holds
    // quotes and a newline, which JSON has to escape and restore.
    m.id = "AAAAAAAAAAAAAAAAAAAAAA", m.from = "gv:b", m.out = false, m.body = "hi \"there\"\n",
    m.ts = 123;
    m.system = m.edited = m.deleted = m.ask_receipt = m.unsupported = true;
    MessageExtras& x = m.extras.change();
    x.reply = "r", x.add_who = "gv:z", x.add_state = "asked";
    x.read_by = {"gv:b", "gv:c"};
    // One reaction is a four-byte UTF-8 character with one sender, the other has no sender at all
    // and must still be kept.
    x.reactions = {{"\xF0\x9F\x91\x8D", {"gv:b"}}, {"x", {}}};
    x.files = {json_object({{"id", json_text("f")}})};
    x.previews = {json_object({{"url", json_text("https://x")}})};
    m.received.change() = {"ZGVs", lv::Bytes{9, 9}};
    // The second message is left at its defaults, so writing has to cope with a message that has
    // nothing set as well as with a full one.
    group.messages = {m, StoredMessage{}};
    group.seen = 1;
    // A group chat is filed under "g:" and the base64url form of its group id, a direct chat under
    // "d:" and the peer's account id.
    a.chats["g:" + lv::base64url_encode(lv::Bytes(32, 1))] = group;
    Chat direct;
    direct.peer = "gv:b";
    direct.send_receipts = true;
    a.chats["d:gv:b"] = direct;

    // A key other than this device's own signs the chain entry and the profile below, as they
    // belong to other accounts.
    SigningKey other = SigningKey::from_seed(lv::Bytes(32, 6)).value();
    SignedEnvelope entry =
        sign_object("chain-entry", json_object({{"seq", json_uint(0)}}), other).value();
    a.known_accounts["gv:b"].chain = std::vector<SignedEnvelope>{entry};
    // A chain that is present but has no entries, which has to stay distinct from an account with
    // no chain.
    a.known_accounts["gv:e"].chain.emplace();
    SignedEnvelope prof =
        sign_object("profile", json_object({{"v", json_uint(2)}, {"name", json_text("Bob")}}),
                    other)
            .value();
    // The record is made by parsing the signed envelope, so its parsed fields and the signed
    // original agree from the start.
    a.profiles["gv:b"] = read_profile_record(prof).value();
    a.signed_originals["d:gv:b"] = {"{\"t\":\"app-message\"}", "second"};
    // A chat with an empty list of originals keeps its place in the map after a reload.
    a.signed_originals["g:x"] = {};
    return a;
  }

  // The extension create_mls_group needs for a direct group between this account and "gv:b",
  // hosted on the account's own server. Tests use it when the MLS state really has to hold a
  // group.
  static GroupExtension direct_extension(const AccountState& a) {
    GroupExtension ext;
    ext.kind = "direct";
    ext.hub = a.server;
    ext.since = {{a.id, 0}, {"gv:b", 0}};
    return ext;
  }

  // Compares member by member, so a failure names the member that differs. The runtime part and
  // key_package_refresh are left out, as loading sets them anew; tests check those apart. A new
  // stored member needs a line here and a non-default value in full(), or its loss goes unseen.
  void expect_same(const AccountState& x, const AccountState& y) {
    EXPECT_EQ(x.session.server(), y.session.server());
    EXPECT_EQ(x.session.token(), y.session.token());
    EXPECT_EQ(x.session.cached_client_base(), y.session.cached_client_base());
    EXPECT_EQ(x.server, y.server);
    EXPECT_EQ(x.id, y.id);
    EXPECT_EQ(x.handle, y.handle);
    EXPECT_EQ(x.device.public_key(), y.device.public_key());
    EXPECT_EQ(x.mls_identity.storage->snapshot(), y.mls_identity.storage->snapshot());
    EXPECT_EQ(x.mls_identity.credential_identity, y.mls_identity.credential_identity);
    EXPECT_EQ(x.peers, y.peers);
    EXPECT_EQ(x.verified, y.verified);
    EXPECT_EQ(x.rounds, y.rounds);
    EXPECT_EQ(x.account, y.account);
    EXPECT_EQ(x.account_version, y.account_version);
    EXPECT_EQ(x.presence, y.presence);
    EXPECT_EQ(x.call_direct, y.call_direct);
    EXPECT_EQ(x.backup, y.backup);
    EXPECT_EQ(x.account_key, y.account_key);
    EXPECT_EQ(x.link_secret, y.link_secret);
    EXPECT_EQ(x.pending_rotation, y.pending_rotation);
    EXPECT_EQ(x.pending_move, y.pending_move);
    EXPECT_EQ(x.chats, y.chats);
    EXPECT_EQ(x.known_accounts, y.known_accounts);
    EXPECT_EQ(x.profiles, y.profiles);
    EXPECT_EQ(x.signed_originals, y.signed_originals);
  }

  // The files a save of full() writes. This isn't the order of writing: "mls.json" stands first
  // here, while a save puts "chats.json" and "log.json" on disk before it.
  static constexpr const char* kFiles[] = {"mls.json",    "chats.json",    "log.json",
                                           "chains.json", "profiles.json", "state.json"};
  fs::path dir_;
};

// Saves, reloads, compares, then saves the reloaded state and compares the files again, once
// without a key and once with one. The second save catches a member that reads back as equal but
// is written differently.
TEST_F(Profile, EveryMemberSurvivesPlainAndSealed) {
  for (bool keyed : {false, true}) {
    // The keyed pass starts from an empty folder, so no plain file of the first pass can be taken
    // for its result.
    fs::remove_all(dir_);
    if (keyed) set_profile_key(dir_, lv::Secret(32, 0x11));
    AccountState a = full();
    // The offset belongs to the process and not to the AccountState. It is set before the save,
    // which stores it in "state.json", and put to 0 before the load, so the -120 found afterwards
    // can come from the file alone.
    set_clock_offset(-120);
    ASSERT_TRUE(save_profile_state(a).ok());
    std::map<std::string, std::string> first;
    for (const char* f : kFiles) {
      // A sealed file starts with "LVP1". Comparing the prefix test with keyed checks both
      // directions: sealed with a key, plain without one.
      EXPECT_EQ(read_text(dir_ / f).rfind("LVP1", 0) == 0, keyed) << f;
      first[f] = profile_text(dir_ / f);
      EXPECT_FALSE(fs::exists(profile_temp_path(dir_ / f))) << f;
    }
    set_clock_offset(0);
    auto b = load_profile_state(dir_);
    ASSERT_TRUE(b.ok()) << b.error().text();
    EXPECT_EQ(clock_offset(), -120);
    expect_same(a, *b);
    // After a load the account itself and each of its peers are due for a device sync, whatever
    // the contact state, blocked ones included. "gv:e" isn't among them, as it is known by its
    // chain and isn't a peer.
    EXPECT_EQ(b->runtime.device_sync_due,
              (std::set<std::string>{"gv:aaaaaaaaaaaaaaaaaaaaaaaa", "gv:b", "gv:c", "gv:d"}));
    EXPECT_FALSE(b->key_package_refresh);
    // The load has put the offset back to -120, so "state.json" has to come out with the same
    // content too.
    ASSERT_TRUE(save_profile_state(*b).ok());
    for (const char* f : kFiles) EXPECT_EQ(profile_text(dir_ / f), first[f]) << f;
  }
}

TEST_F(Profile, FreshAccountStartValues) {
  AccountState a = full();
  AccountState n =
      new_account_state(dir_, new_api_session("x"), "s", "gv:q", "h", SigningKey::generate(),
                        new_mls_identity("gv:q", a.device, std::nullopt).value());
  EXPECT_EQ(n.presence.state, "online");
  EXPECT_EQ(n.runtime.device_sync_due, std::set<std::string>{"gv:q"});
  EXPECT_TRUE(n.account.settings.is_map());
  EXPECT_EQ(me_reply(n).dump(), "{\"handle\":\"h\",\"id\":\"gv:q\",\"server\":\"s\"}");
  // The identity was built from a.device and not from the key generated for the account, so that
  // public key is the one expected. The credential is the JSON text of an array holding the
  // account id and the base64url key.
  EXPECT_EQ(n.mls_identity.credential_identity,
            "[\"gv:q\",\"" + lv::base64url_encode(a.device.public_key()) + "\"]");
}

// Loads a state.json given as text beside a valid device seed.
class StateFile : public Profile {
 protected:
  // Takes the members of the state object without the outer braces. It rewrites "state.json" and
  // leaves other files in the folder alone, so a test can put a "chats.json" beside it first.
  lv::Result<AccountState> load_state(const std::string& members) {
    fs::create_directories(dir_);
    std::string seed = lv::base64url_encode(lv::Bytes(32, 5));
    write_text(dir_ / "state.json", "{" + members + "}");
    return load_profile_state(dir_);
  }
  // The members a format 3 state needs, apart from "peers". The caller has to pass "peers" in
  // extra, or the load fails with the missing array error.
  std::string base(std::string extra = "") {
    std::string s =
        "\"v\":3,\"url\":\"http://127.0.0.1:9\",\"client\":\"http://127.0.0.1:9/"
        "\",\"server\":\"s\","
        "\"id\":\"gv:me\",\"handle\":\"me\",\"device\":\"" +
        lv::base64url_encode(lv::Bytes(32, 5)) + "\"";
    return extra.empty() ? s : s + "," + extra;
  }
};

// The cases add the required members step by step, so the messages also fix the order of the
// checks: format, device, id, url, server, handle, then peers. A state without "v" gets past the
// format check, which is how the oldest format is told apart.
TEST_F(StateFile, RequiredMembersAndTheirMessages) {
  std::string seed = "\"" + lv::base64url_encode(lv::Bytes(32, 5)) + "\"";
  // Valid base64url of the wrong length. It gives "bad device key", while an absent or non-text
  // value counts as a missing byte field.
  std::string seed31 = "\"" + lv::base64url_encode(lv::Bytes(31, 5)) + "\"";
  struct Case {
    std::string members;
    std::string error;
  } cases[] = {
      {"\"v\":4", "this profile was written by a newer Lorvane (format 4); update the app"},
      {"\"v\":3", "missing byte field \"device\""},
      {"\"device\":7", "missing byte field \"device\""},
      {"\"device\":" + seed31, "bad device key"},
      {"\"device\":" + seed, "missing text field \"id\""},
      {"\"device\":" + seed + ",\"id\":\"gv:x\"", "missing text field \"url\""},
      {"\"device\":" + seed + ",\"id\":\"gv:x\",\"url\":\"u\",\"handle\":\"h\"",
       "missing text field \"server\""},
      {"\"device\":" + seed + ",\"id\":\"gv:x\",\"url\":\"u\",\"server\":\"s\"",
       "missing text field \"handle\""},
      {"\"device\":" + seed + ",\"id\":\"gv:x\",\"url\":\"u\",\"server\":\"s\",\"handle\":\"h\"",
       "missing array field \"peers\""},
      {"\"device\":" + seed +
           ",\"id\":\"gv:x\",\"url\":\"u\",\"server\":\"s\",\"handle\":\"h\",\"peers\":[5]",
       "missing text field \"id\""},
      {"\"device\":" + seed +
           ",\"id\":\"gv:x\",\"url\":\"u\",\"server\":\"s\",\"handle\":\"h\","
           "\"peers\":[{\"id\":\"a\",\"state\":\"contact\"}]",
       "missing text field \"handle\""},
  };
  for (const Case& c : cases) {
    auto r = load_state(c.members);
    ASSERT_FALSE(r.ok()) << c.members;
    EXPECT_EQ(r.error().text(), c.error) << c.members;
  }
  // The prefix alone is compared, as the rest of the message is the parser's own account of the
  // error.
  write_text(dir_ / "state.json", "{not json");
  EXPECT_EQ(load_profile_state(dir_).error().text().rfind("couldn't read state.json: json: ", 0),
            0u);
}

// Optional members of a wrong type or length don't stop a load. A bad value costs the field, its
// entry or the record around it, depending on the member, and the checks below fix which of these
// it is.
TEST_F(StateFile, LenientMembers) {
  // One byte short of a 32-byte key: it decodes without trouble and has to be turned down for its
  // length.
  std::string b31 = "\"" + lv::base64url_encode(lv::Bytes(31, 1)) + "\"";
  std::string b32 = "\"" + lv::base64url_encode(lv::Bytes(32, 1)) + "\"";
  std::string b16 = "\"" + lv::base64url_encode(lv::Bytes(16, 1)) + "\"";
  auto r = load_state(
      base("\"token\":\"\","
           "\"peers\":[{\"id\":\"gv:f\",\"handle\":\"f\",\"state\":\"friend\"},{\"id\":\"gv:f\","
           "\"handle\":\"f2\",\"state\":\"blocked\"}],"
           "\"verified\":{\"gv:a\":{\"devices\":\"x\"},\"gv:b\":{\"devices\":[" +
           b32 + "," + b32 + "," + b31 +
           "],\"ts\":-1}},"
           "\"rounds\":{\"d:1\":{\"id\":" +
           b16 + ",\"mine\":" + b32 +
           ",\"restarts\":7,\"code\":\"123\",\"failed\":\"no\",\"theirs\":" + b31 +
           "},"
           "\"d:2\":{\"id\":" +
           b16 + ",\"mine\":" + b31 +
           "},\"d:3\":5},"
           "\"account\":{\"folders\":[{\"members\":[]}],\"nicknames\":{\"a\":\"b\"}},\"account_"
           "version\":4,"
           "\"presence\":{\"state\":5},\"backup\":{\"on\":1,\"pending\":[\"a\",2,\"b\"]},"
           "\"account_key\":" +
           b32 + ",\"pending_rotation\":" + b31 +
           ","
           "\"pending_move\":{\"url\":\"u\",\"server\":\"s\",\"handle\":\"h\",\"invite\":\"\","
           "\"entry\":" +
           b31 +
           "},"
           "\"call_direct\":\"yes\",\"unknown\":1"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The file holds an empty token, which reads as no token. The save further down turns no token
  // back into empty text.
  EXPECT_FALSE(r->session.token());
  // "gv:f" is listed twice. The later entry replaces the earlier one, so the handle is "f2" and
  // the state blocked.
  ASSERT_EQ(r->peers.size(), 1u);
  EXPECT_EQ(r->peers.at("gv:f").state, ContactState::blocked);
  EXPECT_EQ(r->peers.at("gv:f").handle, "f2");
  // An entry whose "devices" isn't an array is dropped whole.
  EXPECT_EQ(r->verified.count("gv:a"), 0u);
  // Of three devices two are the same and the third has 31 bytes. The repeat collapses and the
  // short one is skipped, which leaves one. The negative time becomes 0.
  EXPECT_EQ(r->verified.at("gv:b").devices.size(), 1u);
  EXPECT_EQ(r->verified.at("gv:b").ts, 0u);
  // "d:2" goes because its "mine" is 31 bytes long, and "d:3" because it isn't an object. A round
  // can't be kept without a usable secret.
  ASSERT_EQ(r->rounds.size(), 1u);
  const VerifyRound& round = r->rounds.at("d:1");
  // The file says 7, and the reader cuts it to 3.
  EXPECT_EQ(round.restarts, 3);
  // The file has both "code" and "failed" for this round, and "code" decides the outcome.
  EXPECT_EQ(round.outcome, VerifyRound::Outcome::code);
  EXPECT_EQ(round.outcome_text, "123");
  // A short "theirs" leaves that field unset and keeps the round, unlike a short "mine".
  EXPECT_FALSE(round.theirs);
  EXPECT_EQ(r->account, AccountData{});  // a folder without a name spoils the record
  // The version is stored beside the account record and survives when the record falls back to its
  // defaults.
  EXPECT_EQ(r->account_version, 4u);
  EXPECT_EQ(r->presence.state, "online");
  // The number 2 between the texts is skipped and the order of the others kept. "on" is the number
  // 1, not a boolean, and so reads as false.
  EXPECT_EQ(r->backup.pending, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(r->backup.on);
  // The account key has 16 bytes and the file gives 32, so a value that is too long is refused as
  // well.
  EXPECT_FALSE(r->account_key);
  EXPECT_FALSE(r->pending_rotation);
  // The short "entry" takes the whole pending move with it, although its other members are fine.
  EXPECT_FALSE(r->pending_move);
  EXPECT_FALSE(r->call_direct);

  // Written back: the unknown state reads as contact, no token as empty text.
  ASSERT_TRUE(save_profile_state(*r).ok());
  JsonValue saved = parse_json_bytes(read_text(dir_ / "state.json")).value();
  EXPECT_EQ(json_get_text(saved, "token").value(), "");
  // SetUp put the offset to 0, and an offset of 0 is left out of the file.
  EXPECT_EQ(json_get(saved, "clock_offset"), nullptr);
  EXPECT_EQ(write_json_text(*json_get(saved, "peers")).value(),
            "[{\"handle\":\"f2\",\"id\":\"gv:f\",\"state\":\"blocked\"}]");
}

// The chats file is read chat by chat; what it accepts and the errors it
// gives are those of reading the whole document at once: depth counted from
// the file's top, byte offsets from its start, any other shape of valid
// JSON read as no chats.
TEST_F(StateFile, ChatsFileReadsAsAWholeDocument) {
  // Wraps the number 1 in the given count of arrays: nested(2) gives [[1]].
  auto nested = [](size_t levels) {
    return std::string(levels, '[') + "1" + std::string(levels, ']');
  };
  // A message's "files" element sits at depth 6: 58 levels of arrays around
  // a number make it 64 deep, the most a document may be.
  auto with_file = [](const std::string& file) {
    // Puts the value into the first of two chats. The chat after it shows whether reading goes on
    // correctly past the deep part: both have to load.
    return "{\"d:a\":{\"messages\":[{\"body\":\"x\",\"files\":[" + file +
           "]}]},"
           "\"d:b\":{\"messages\":[{\"body\":\"y\"}]}}";
  };
  // The chats count is looked at when the document parses. For a document the parser refuses it
  // plays no part, and the error text is compared instead.
  struct Case {
    std::string file;
    size_t chats;  // when it loads
  } cases[] = {
      {with_file(nested(58)), 2},
      {with_file(nested(59)), 0},
      {"[]", 0},
      {"{\"d:a\":{},\"d:a\":{}}", 0},
      {"{\"d:a\":{\"messages\":[}}", 0},
      {"{\"d:a\":{}} x", 0},
      {"{\"d:a\":{\"name\":\"\xff\"}}", 0},
      {"{\"d:a\":{\"seen\":1.5}}", 0},
  };
  fs::create_directories(dir_);
  for (const Case& c : cases) {
    write_text(dir_ / "chats.json", c.file);
    auto r = load_state(base("\"peers\":[]"));
    // Parsing the whole document decides what to expect: whether the load succeeds and, if not,
    // the exact error. nested(59) puts the number at depth 65, one past the limit, and the load
    // has to report it just as this parser does.
    auto whole = parse_json_bytes(lv::view(std::string_view(c.file)));
    if (whole.ok()) {
      ASSERT_TRUE(r.ok()) << c.file << ": " << r.error().text();
      EXPECT_EQ(r->chats.size(), c.chats) << c.file;
      // The count alone could hide a chat read wrongly, so the chats are also compared with those
      // read_chats_file makes from the same bytes.
      EXPECT_EQ(r->chats, read_chats_file(lv::view(std::string_view(c.file)))) << c.file;
    } else {
      ASSERT_FALSE(r.ok()) << c.file;
      EXPECT_EQ(r.error().text(), "couldn't read chats.json: " + whole.error().text()) << c.file;
    }
  }
}

// Read directly, a faulty record gives an error naming the field. LenientMembers shows the other
// side: loading a profile turns such an error into default account data. A part that isn't an
// object, such as a folder of 7 or a backup of 5, fails as if its first required field were
// missing.
TEST_F(StateFile, AccountDataRecord) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\"folders\":[{\"members\":[]}]}", "missing text field \"name\""},
      {"{\"folders\":[7]}", "missing text field \"name\""},
      {"{\"backup\":{}}", "missing byte field \"device\""},
      {"{\"backup\":5}", "missing byte field \"device\""},
      {"{\"backup\":{\"device\":\"" + lv::base64url_encode(lv::Bytes(31, 1)) + "\",\"seq\":1}}",
       "bad backup device"},
      {"{\"backup\":{\"device\":\"" + lv::base64url_encode(lv::Bytes(32, 1)) + "\"}}",
       "missing uint field \"seq\""},
      {"{\"backup\":{\"device\":\"" + lv::base64url_encode(lv::Bytes(32, 1)) + "\",\"seq\":-1}}",
       "field \"seq\" isn't a uint"},
      {"{\"backup\":{\"device\":\"" + lv::base64url_encode(lv::Bytes(32, 1)) +
           "\",\"seq\":1,\"snapshot\":\"0\"}}",
       "missing uint field \"snapshot\""},
      {"nope", "json: "},
  };
  for (const Case& c : cases) {
    auto r = read_account_data(lv::view(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    // Compares as many characters as the expected text has, so "json: " matches whatever the
    // parser adds after it.
    EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error) << c.text;
  }
  // Faults that don't spoil the record: settings that aren't an object become an empty one, a
  // folder member that isn't text is skipped, and so is a nickname that isn't text.
  auto odd = read_account_data(
      lv::view(std::string_view("{\"settings\":[1],\"folders\":[{\"name\":\"a\",\"members\":[1,"
                                "\"x\"]}],\"nicknames\":{\"a\":1,\"b\":\"c\"}}")));
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->folders[0].members, std::vector<std::string>{"x"});
  EXPECT_EQ(odd->nicknames.size(), 1u);
  // Writing sorts the names within each object, leaves out an unset backup and writes empty
  // settings as {}.
  EXPECT_EQ(lv::to_string(account_data_to_json(*odd).value()),
            "{\"folders\":[{\"members\":[\"x\"],\"name\":\"a\"}],\"nicknames\":{\"b\":\"c\"},"
            "\"settings\":{}}");
  // Valid JSON that isn't an object gives default account data and no error.
  EXPECT_EQ(read_account_data(lv::view(std::string_view("[1]"))).value(), AccountData{});
}

// The steps build on one folder in turn, so their order matters: empty, then with the old binary
// state, then with a JSON profile beside it, then with a damaged and a missing "mls.json".
TEST_F(Profile, FolderShapes) {
  // Empty folder.
  fs::create_directories(dir_);
  auto r = load_profile_state(dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().text().rfind("no identity in " + dir_.string() + " (run register first): ", 0), 0u)
      << r.error().text();
  // Only the old binary state.
  write_text(dir_ / "state.cbor", "x");
  // The single byte in "state.cbor" is enough for this message: the file's presence decides, not
  // its content.
  EXPECT_EQ(load_profile_state(dir_).error().text(),
            "this profile is from Lorvane on wire version 0, which v1 servers don't speak; set up "
            "a new account");
  // Both: the JSON one counts.
  ASSERT_TRUE(save_profile_state(full()).ok());
  EXPECT_TRUE(load_profile_state(dir_).ok());
  // mls.json that isn't an array.
  write_text(dir_ / "mls.json", "{}");
  // An MLS state of the wrong shape is an error, while "chats.json" and its like fall back to
  // empty in ForeignFilesFallBack.
  EXPECT_EQ(load_profile_state(dir_).error().text(), "bad MLS state file");
  // Without mls.json the storage starts empty.
  fs::remove(dir_ / "mls.json");
  EXPECT_EQ(load_profile_state(dir_).value().mls_identity.storage->size(), 0u);
}

// A second save of unchanged data normally writes nothing, so the save after the folder is removed
// has to notice that its files are gone and write them again.
TEST_F(Profile, SaveRecreatesFolderAndStopsAtFirstFailure) {
  AccountState a = full();
  ASSERT_TRUE(save_profile_state(a).ok());
  fs::remove_all(dir_);
  ASSERT_TRUE(save_profile_state(a).ok());
  for (const char* f : kFiles) EXPECT_TRUE(fs::exists(dir_ / f)) << f;

  std::string state_before = read_text(dir_ / "state.json");
  // The new handle gives "state.json" something to write, so finding it unchanged later means the
  // save stopped before it.
  a.handle = "changed";
  a.chats["d:new"] = Chat{};
  a.known_accounts["gv:new"].chain.emplace();               // so that chains.json is written
  // A folder that isn't empty stands where the temporary file should go, so the file can't be
  // opened for writing or renamed into place.
  fs::create_directories(dir_ / "chains.tmp" / "blocker");  // the write of chains.json fails
  ASSERT_FALSE(save_profile_state(a).ok());
  // "state.json" is written after "chains.json" and keeps its old content, while "chats.json" came
  // earlier and already has the new chat. A failed save isn't rolled back.
  EXPECT_EQ(read_text(dir_ / "state.json"), state_before);
  EXPECT_TRUE(read_chats_file(lv::view(read_text(dir_ / "chats.json"))).count("d:new"));
}

// Covers two kinds of damage, a broken seal and content that isn't JSON. Falling back to empty
// data in either case would let the next save overwrite what may still be recoverable.
TEST_F(Profile, UnreadableFilesStopTheLoadAndStayAsTheyAre) {
  struct Case {
    const char* file;
    bool seal;  // damage the seal, else write bytes that aren't JSON
  } cases[] = {{"chats.json", true},   {"chats.json", false},   {"log.json", true},
               {"chains.json", false}, {"profiles.json", true}, {"mls.json", true},
               {"mls.json", false}};
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    set_profile_key(dir_, lv::Secret(32, 0x22));
    ASSERT_TRUE(save_profile_state(full()).ok());
    std::string bytes = read_text(dir_ / c.file);
    if (c.seal) {
      // One flipped bit in the last byte is enough for the sealed file to be refused.
      bytes.back() ^= 1;
    } else {
      // With the key dropped the broken text is written plain. The key is then set again with
      // PlainFiles::accept, so the plain file is let through to the JSON parser and the failure
      // comes from there and not from the missing seal.
      set_profile_key(dir_, std::nullopt);
      ASSERT_TRUE(encrypt_profile_file(dir_ / c.file, lv::view(std::string_view("{\"trunc"))).ok());
      set_profile_key(dir_, lv::Secret(32, 0x22), PlainFiles::accept);
      bytes = read_text(dir_ / c.file);
    }
    write_text(dir_ / c.file, bytes);
    std::string state = read_text(dir_ / "state.json");
    auto r = load_profile_state(dir_);
    ASSERT_FALSE(r.ok()) << c.file;
    EXPECT_NE(r.error().text().find(c.seal ? "doesn't decrypt" : "json: "), std::string::npos)
        << r.error().text();
    EXPECT_EQ(read_text(dir_ / c.file), bytes) << c.file;
    EXPECT_EQ(read_text(dir_ / "state.json"), state);
  }
}

// An array is valid JSON but not the object these files hold, and so counts as no data. The second
// half shows that the four files may also be missing altogether.
TEST_F(Profile, ForeignFilesFallBack) {
  ASSERT_TRUE(save_profile_state(full()).ok());
  for (const char* f : {"chats.json", "log.json", "chains.json", "profiles.json"})
    write_text(dir_ / f, "[1,2]");
  auto r = load_profile_state(dir_);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->chats.empty());
  EXPECT_TRUE(r->signed_originals.empty());
  EXPECT_TRUE(r->known_accounts.empty());
  EXPECT_TRUE(r->profiles.empty());
  for (const char* f : {"chats.json", "log.json", "chains.json", "profiles.json"})
    fs::remove(dir_ / f);
  EXPECT_TRUE(load_profile_state(dir_).ok());
}

// Makes an old profile by saving a current one and editing its text back. Format 0 has no "v" at
// all, format 2 has "v":2. Both keep their messages in "history.json" and the group ids with the
// peers.
TEST_F(Profile, HistoryMigration) {
  for (int format : {0, 2}) {
    fs::remove_all(dir_);
    AccountState a = full();
    a.chats.clear();
    // Bob's group is one the MLS state holds; Dan's (8, 8, 8) isn't.
    ASSERT_TRUE(create_mls_group(a.mls_identity, lv::Bytes{7, 7, 7}, direct_extension(a)).ok());
    ASSERT_TRUE(save_profile_state(a).ok());
    std::string state = read_text(dir_ / "state.json");
    // For format 0 the member is renamed to "w", which the reader doesn't know, so the state has
    // no format number.
    replace_once(state, "\"v\":3", format ? "\"v\":2" : "\"w\":3");
    // "BwcH" is base64url for the bytes 7, 7, 7 and "CAgI" for 8, 8, 8. Bob's id matches the group
    // created above.
    replace_once(state, "\"state\":\"pending-in\"", "\"state\":\"pending-in\",\"group\":\"BwcH\"");
    replace_once(state, "\"state\":\"pending-out\"",
                 "\"state\":\"pending-out\",\"group\":\"CAgI\"");
    write_text(dir_ / "state.json", state);
    // A format 3 save wrote this file. The migration has to build the chats from the history
    // instead.
    fs::remove(dir_ / "chats.json");
    // A row holds whether the message was sent, its text, its time and, optionally, whether it is
    // a system message. The row starting with "x" and the value 5 for "gv:skip" don't fit that and
    // are passed over.
    write_text(dir_ / "history.json",
               "{\"gv:b\":[[true,\"mine\",-5],[false,\"sys\",7,true],[\"x\",\"y\",1],[false,"
               "\"theirs\",9]],"
               "\"gv:new\":[[false,\"hello\",3,false]],\"gv:skip\":5}");
    auto r = load_profile_state(dir_);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The refresh is asked for when the profile had no format number, not for format 2.
    EXPECT_EQ(r->key_package_refresh, format == 0);
    EXPECT_FALSE(fs::exists(dir_ / "history.json"));
    EXPECT_EQ(json_get_uint(parse_json_bytes(read_text(dir_ / "state.json")).value(), "v").value(),
              3u);
    const Chat& b = r->chats.at("d:gv:b");
    EXPECT_EQ(b.group, (lv::Bytes{7, 7, 7}));
    // Four rows give three messages. A sent one comes from this account, a system one from nobody
    // and a received one from the peer; the time -5 becomes 0.
    ASSERT_EQ(b.messages.size(), 3u);
    EXPECT_TRUE(b.messages[0].out);
    EXPECT_EQ(b.messages[0].from, a.id);
    EXPECT_EQ(b.messages[0].ts, 0u);
    EXPECT_TRUE(b.messages[1].system);
    EXPECT_EQ(b.messages[1].from, "");
    EXPECT_EQ(b.messages[2].from, "gv:b");
    EXPECT_EQ(b.seen, 0u);
    EXPECT_EQ(r->chats.at("d:gv:new").messages.size(), 1u);
    EXPECT_FALSE(r->chats.at("d:gv:new").group);
    // Dan has no history, yet he gets a chat. The group 8, 8, 8 isn't in the MLS state, so the
    // chat doesn't keep its id.
    EXPECT_FALSE(r->chats.at("d:gv:d").group);
    EXPECT_EQ(r->chats.count("d:gv:skip"), 0u);
    // The profile is now in format 3 with no history left, so this load takes the ordinary way and
    // has to find the same chats.
    auto again = load_profile_state(dir_);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->chats, r->chats);
  }
  // An unreadable history is neither migrated nor deleted.
  set_profile_key(dir_, lv::Secret(32, 0x33), PlainFiles::accept);
  std::string state = profile_text(dir_ / "state.json");
  // Set back to format 2, as that makes the load look for a history to migrate.
  replace_once(state, "\"v\":3", "\"v\":2");
  ASSERT_TRUE(encrypt_profile_file(dir_ / "state.json", lv::view(state)).ok());
  ASSERT_TRUE(encrypt_profile_file(dir_ / "history.json", lv::view(std::string_view("{}"))).ok());
  std::string history = read_text(dir_ / "history.json");
  // Byte 20 lies past the four-byte "LVP1" mark, so the file still counts as sealed but no longer
  // opens.
  history[20] ^= 1;
  write_text(dir_ / "history.json", history);
  EXPECT_FALSE(load_profile_state(dir_).ok());
  EXPECT_EQ(read_text(dir_ / "history.json"), history);
}

// Loading a profile with a stored offset sets the process's offset, and loading one without leaves
// it alone. The first profile sets 50 and the second, saved at offset 0, has none, so 50 stays.
TEST_F(Profile, ClockOffsetOfTheLastProfileThatHasOne) {
  fs::path second = dir_ / "second";
  AccountState a = full();
  set_clock_offset(50);
  ASSERT_TRUE(save_profile_state(a).ok());
  // A save goes to profile_dir, so changing it writes the same account as a second profile. The
  // folder lies inside dir_ and is removed with it.
  a.profile_dir = second;
  set_clock_offset(0);
  ASSERT_TRUE(save_profile_state(a).ok());
  EXPECT_EQ(json_get(parse_json_bytes(read_text(second / "state.json")).value(), "clock_offset"),
            nullptr);
  // Neither profile holds 7, so the final value shows whether the first load set the offset and
  // the second kept it.
  set_clock_offset(7);
  ASSERT_TRUE(load_profile_state(dir_).ok());
  ASSERT_TRUE(load_profile_state(second).ok());
  EXPECT_EQ(clock_offset(), 50);
}

// The desktop program deletes a shared folder's profile by this list: every
// file a saved profile holds, the migrated "history.json" and the temporary
// siblings are on it.
TEST_F(Profile, TheFileNameListCoversEverythingAProfileWrites) {
  ASSERT_TRUE(save_profile_state(full()).ok());
  // A draft goes into a file of its own, apart from those a save writes, and has to be on the list
  // as well.
  ASSERT_TRUE(set_draft(dir_, "d:gv:b", "draft").ok());
  const auto& names = profile_file_names();
  auto listed = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    ++files;
    EXPECT_TRUE(listed(e.path().filename().string())) << e.path();
  }
  // The six files of a save and the one for the draft. The bound guards against a loop that passes
  // because it found too few files.
  EXPECT_GE(files, 7u);
  for (const char* name : {"history.json", "link.json", "state.tmp", "history.tmp"})
    EXPECT_TRUE(listed(name)) << name;
  // These two names must stay off the list, since whatever is on it gets deleted along with a
  // profile.
  EXPECT_FALSE(listed("shell.json"));
  EXPECT_FALSE(listed("accounts.json"));
}

// Which files a save replaced: the writer renames a new file over the old
// one, so a replaced file has a new inode.
std::set<std::string> replaced(const fs::path& dir, const std::map<std::string, ino_t>& before) {
  std::set<std::string> out;
  for (const auto& [f, ino] : before) {
    struct stat st {};
    if (::stat((dir / f).c_str(), &st) != 0 || st.st_ino != ino) out.insert(f);
  }
  return out;
}
// A file that doesn't exist has no entry, so the size of the result tells how many of the six are
// there.
std::map<std::string, ino_t> inodes(const fs::path& dir) {
  std::map<std::string, ino_t> out;
  for (const char* f :
       {"mls.json", "chats.json", "log.json", "chains.json", "profiles.json", "state.json"}) {
    struct stat st {};
    if (::stat((dir / f).c_str(), &st) == 0) out[f] = st.st_ino;
  }
  return out;
}

// Follows the inodes through four saves: nothing changed, one chat added, one file missing, and a
// new key for the folder. The state in memory stays the same object throughout.
TEST_F(Profile, ASaveRewritesOnlyWhatChanged) {
  AccountState a = full();
  ASSERT_TRUE(save_profile_state(a).ok());
  auto before = inodes(dir_);
  ASSERT_EQ(before.size(), std::size(kFiles));
  ASSERT_TRUE(save_profile_state(a).ok());
  EXPECT_EQ(replaced(dir_, before), std::set<std::string>{});

  a.chats["d:new"] = Chat{};
  ASSERT_TRUE(save_profile_state(a).ok());
  EXPECT_EQ(replaced(dir_, before), std::set<std::string>{"chats.json"});

  // A file gone from the folder is written again, and so is every file once
  // the folder's key changes (its content alone is the same).
  // Moved aside rather than deleted, so the file system can't hand its inode
  // to the new file.
  before = inodes(dir_);
  // The place is beside dir_ and not in it, so TearDown doesn't reach the file and the test
  // removes it itself.
  const fs::path aside = dir_.parent_path() / (dir_.filename().string() + "-log.json");
  fs::rename(dir_ / "log.json", aside);
  ASSERT_TRUE(save_profile_state(a).ok());
  EXPECT_EQ(replaced(dir_, before), std::set<std::string>{"log.json"});
  fs::remove(aside);
  before = inodes(dir_);
  // The files on disk are still plain when the key arrives, hence PlainFiles::accept. The save
  // then has to replace them all, although no member of the account has changed.
  set_profile_key(dir_, lv::Secret(32, 0x44), PlainFiles::accept);
  ASSERT_TRUE(save_profile_state(a).ok());
  EXPECT_EQ(replaced(dir_, before).size(), std::size(kFiles));
  auto back = load_profile_state(dir_);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_TRUE(back->chats.count("d:new"));
}

// The save at the end of a piece of work writes the chats file from the
// records it keeps of unchanged chats: after every kind of change, made
// through each way there is to change a chat, the file is byte for byte
// what writing every chat afresh makes, and a save with nothing changed
// writes nothing. A chat changed through a reference taken before a save
// in the middle of the work is written by the save that ends it.
TEST_F(Profile, TheChatsFileFromKeptRecordsIsTheFreshOne) {
  set_profile_key(dir_, lv::Secret(32, 0x21));
  AccountState a = full();
  ASSERT_TRUE(save_finished_work(a).ok());
  // A copy of the id, not a reference, as the chat it belongs to is taken out of the map later on.
  const std::string first = a.chats.begin()->first;
  Chat* late = nullptr;
  StoredMessage m;
  m.id = "BBBBBBBBBBBBBBBBBBBBBB", m.body = "new", m.ts = 5;
  // The changes run in this order on one account, each starting from what the ones before left.
  // With finished set to false the change is saved by save_profile_state, as in the middle of a
  // piece of work, and not by save_finished_work.
  struct Change {
    const char* name;
    std::function<void()> make;
    bool finished = true;
  } changes[] = {
      {"nothing", [] {}},
      {"a message pushed", [&] { push_message(*a.chats.change(first), m); }},
      {"a name", [&] { a.chats.change(first)->name = "Renamed"; }},
      {"a reaction",
       [&] { apply_reaction(a.chats.change(first)->messages[0], "gv:q", "ok", false); }},
      {"a chat added", [&] { a.chats["d:added"].peer = "gv:added"; }},
      {"a chat replaced", [&] { insert_chat(a.chats, "d:added", Chat{}); }},
      {"a chat taken", [&] { (void)a.chats.take("d:added"); }},
      {"a chat moved under another id",
       [&] {
         // The save gives the chat a kept record under its old id before it moves, so the next
         // save has to file it under the new id and drop the old one.
         ASSERT_TRUE(save_finished_work(a).ok());
         Chat moved = *a.chats.take(a.chats.begin()->first);
         a.chats["d:moved"] = std::move(moved);
       }},
      {"a chat erased", [&] { a.chats.erase(first); }},
      {"every chat",
       [&] {
         for (auto& [id, c] : a.chats.change_all()) c.seen = 0;
       }},
      {"the whole map", [&] { a.chats = ChatMap(a.chats); }},
      {"a reference kept over a save",
       [&] {
         // The pointer is taken before the save and written through after it, with no second call
         // of change(). A save that took the chat for unchanged at that point would lose the new
         // topic.
         late = a.chats.change(a.chats.begin()->first);
         ASSERT_TRUE(save_before_request(a).ok());
         late->topic = "changed after the save";
       }},
      {"an id that isn't ASCII", [&] { a.chats["d:\xC3\xA9"].name = "e"; }},
      {"back to ASCII ids", [&] { a.chats.erase("d:\xC3\xA9"); }},
      {"a message within the work",
       [&] { push_message(*a.chats.change(a.chats.begin()->first), m); }, false},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    c.make();
    // Taken after the change, because some of the changes save on their own and replace files
    // while doing so.
    const auto before = inodes(dir_);
    ASSERT_TRUE((c.finished ? save_finished_work(a) : save_profile_state(a)).ok());
    // chats_file_bytes writes the chats afresh, without the records kept between saves, and so
    // serves as the reference.
    EXPECT_EQ(profile_text(dir_ / "chats.json"), lv::to_string(chats_file_bytes(a.chats).value()));
    auto back = load_profile_state(dir_);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_TRUE(back->chats == a.chats);
    if (std::string_view(c.name) == "nothing") {
      EXPECT_EQ(replaced(dir_, before), std::set<std::string>{});
    }
    // Finishes the work of a change that was saved midway. From here nothing is pending, so the
    // save after it must not replace a file.
    ASSERT_TRUE(save_finished_work(a).ok());
    const auto settled = inodes(dir_);
    ASSERT_TRUE(save_finished_work(a).ok());
    EXPECT_EQ(replaced(dir_, settled), std::set<std::string>{});
  }
}

// After a finished save the messages of the chats unchanged since are let go
// to their records (park_saved_messages): such a chat answers the chat list,
// its pages and every read as the chat it was, and changing it or saving
// makes the files a chat that kept its messages makes.
TEST_F(Profile, ParkedChatsReadAndSaveAsTheChatsTheyWere) {
  set_profile_key(dir_, lv::Secret(32, 0x22));
  AccountState a = full();
  // A record a page is cut from by its brackets and strings: an earlier
  // member holding "messages" of its own, texts holding brackets, quotes
  // and escapes.
  Chat& many = a.chats["d:gv:many"];
  many.peer = "gv:many";
  many.approvals["req"] = json_object({{"messages", JsonValue::array({json_text("]},\\")})}});
  for (int i = 0; i < 40; ++i) {
    StoredMessage m;
    std::string id = std::to_string(i);
    // Pads the number with "m" to 22 characters. Message 1 thus gets 21 times "m" and "1", the id
    // that message 38 replies to and that is looked up below.
    m.id = std::string(22 - id.size(), 'm') + id;
    m.out = i % 3 == 0;
    m.from = m.out ? "gv:a" : "gv:many";
    // One body in four is plain, starting with number 1: message 1 reads "message 1", while
    // message 2 holds the misleading brackets and quotes.
    m.body = i % 4 == 1 ? "message " + id : "\"messages\":[{\\\"]} " + id;
    m.ts = 100 + uint64_t(i);
    m.deleted = i == 35;
    if (i == 38) m.extras.set_reply(std::string(21, 'm') + "1");
    push_message(many, m);
  }
  many.seen = 30;
  // Parking needs a finished save first: the messages are let go to the records that save made.
  ASSERT_TRUE(save_finished_work(a).ok());
  // The copy is made before parking and serves as the reference for reads and later for changes.
  ChatMap twin = a.chats;  // a copy keeps its messages
  const std::string list = chat_list_text(a);
  park_saved_messages(a.chats);

  for (const auto& [id, chat] : a.chats) {
    SCOPED_TRACE(id);
    const Chat& kept = twin.at(id);
    // A chat without messages has nothing to let go and doesn't count as parked.
    EXPECT_EQ(chat.messages.parked(), !kept.messages.empty());
    ASSERT_EQ(chat.messages.size(), kept.messages.size());
    if (kept.messages.empty()) continue;
    EXPECT_EQ(chat.messages.back(), kept.messages.back());
    const size_t n = kept.messages.size();
    // Half-open ranges: the whole chat, its last message, its second half and its first half. With
    // 40 messages these are 0..40, 39..40, 20..40 and 0..20.
    for (auto [from, to] : {std::pair{size_t{0}, n}, {n - 1, n}, {n / 2, n}, {0, n / 2}})
      EXPECT_EQ(chat.messages.copy_range(from, to),
                ChatMessages::List(kept.messages.begin() + ptrdiff_t(from),
                                   kept.messages.begin() + ptrdiff_t(to)))
          << from << ".." << to;
    EXPECT_TRUE(chat.messages.parked()) << "a page reads nothing back";
  }
  EXPECT_EQ(chat_list_text(a), list);
  for (const auto& [id, chat] : a.chats)
    EXPECT_EQ(chat.messages.parked(), !chat.messages.empty())
        << id << ": the list reads nothing back";
  EXPECT_TRUE(a.chats == twin);
  // Looks up by id the message that number 38 replies to, as a view of the reply would need it.
  const StoredMessage* reply = indexed_message(a.chats.at("d:gv:many"), std::string(21, 'm') + "1");
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->body, "message 1");
  EXPECT_EQ(a.chats.at("d:gv:many").messages[2].body, "\"messages\":[{\\\"]} 2");

  // Changes to parked chats, made alike to the copy.
  ASSERT_TRUE(save_finished_work(a).ok());
  // The reads above may have brought messages back, so the chats are saved and parked again. The
  // check on the group makes sure that the changes below really meet a parked chat.
  park_saved_messages(a.chats);
  const std::string group = "g:" + lv::base64url_encode(lv::Bytes(32, 1));
  ASSERT_TRUE(a.chats.at(group).messages.parked());
  StoredMessage m;
  m.id = "BBBBBBBBBBBBBBBBBBBBBB", m.body = "new", m.ts = 500;
  // The same two changes go to the parked chats and to the copy: one adds a message at the end,
  // the other alters an existing one.
  for (ChatMap* chats : {&a.chats, &twin}) {
    push_message(*chats->change("d:gv:many"), m);
    apply_reaction(chats->change(group)->messages[0], "gv:q", "ok", false);
  }
  ASSERT_TRUE(save_finished_work(a).ok());
  // The file was written from the chats that had been parked, the expected bytes come from the
  // copy that kept its messages.
  EXPECT_EQ(profile_text(dir_ / "chats.json"), lv::to_string(chats_file_bytes(twin).value()));
  EXPECT_TRUE(a.chats == twin);
  auto back = load_profile_state(dir_);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_TRUE(back->chats == twin);
}

// A save cut short at any file never leaves "mls.json" ahead of the chats and
// their log: the keys of received messages are spent only once the messages
// are stored, so copies delivered again are dropped as duplicates instead of
// failing to decrypt. Each failure names its file.
TEST_F(Profile, ASaveCutShortNeverSpendsKeysOfUnstoredMessages) {
  // Makes the save fail at one file after another, each time from a fresh folder with a complete
  // profile in it.
  for (const char* file : kFiles) {
    fs::remove_all(dir_);
    AccountState a = full();
    ASSERT_TRUE(save_profile_state(a).ok());
    // A received message and the key it used up.
    a.chats["d:new"] = Chat{};
    a.signed_originals["d:new"] = {"original"};
    // The entry stands for the trace that decrypting the new message leaves in the MLS state.
    a.mls_identity.storage->put(lv::to_bytes("spent"), lv::to_bytes("yes"));
    // Every other file changes too, so that each is written.
    a.known_accounts["gv:new"].chain.emplace();
    a.profiles.erase(a.profiles.begin());
    a.handle = "changed";
    fs::path tmp = profile_temp_path(dir_ / file);
    // The folder with something in it takes the place of the file's temporary sibling, so the
    // write of just this file fails.
    fs::create_directories(tmp / "blocker");
    lv::Status r = save_profile_state(a);
    ASSERT_FALSE(r.ok()) << file;
    EXPECT_EQ(r.error().text().rfind("couldn't write " + std::string(file) + ": ", 0), 0u)
        << r.error().text();
    fs::remove_all(tmp);
    // What a process killed at that point leaves on disk.
    auto back = load_profile_state(dir_);
    ASSERT_TRUE(back.ok()) << file << ": " << back.error().text();
    bool keys_spent = back->mls_identity.storage->get(lv::to_bytes("spent")).has_value();
    bool stored = back->chats.count("d:new") && back->signed_originals.count("d:new");
    // Read as an implication: if the key is spent on disk, the chat and its original are there
    // too. When "mls.json" is the file that fails, the message may be stored while its key isn't
    // spent, which is the harmless way round.
    EXPECT_TRUE(!keys_spent || stored) << file;
  }
}

// A chat naming a group the MLS state doesn't hold (a save cut short between
// "chats.json" and "mls.json") lets go of the id at load and keeps the rest;
// one this device has left keeps the id of the group it left.
TEST_F(Profile, AChatNamingAGroupTheMlsStateLacksLetsGoOfItAtLoad) {
  // The group byte fills the 32-byte id, so each case has a group of its own. held says whether
  // the MLS state really has that group, left and leaving are the chat's own flags.
  struct Case {
    std::string chat;
    uint8_t group;
    bool held, left, leaving;
  };
  const Case cases[] = {
      {"g:held", 2, true, false, false},     {"g:lacking", 3, false, false, false},
      {"g:leaving", 4, false, false, true},  {"g:left", 5, false, true, false},
      {"d:gv:b", 6, false, false, false},    {"d:gv:c", 7, false, true, false},
      {"g:left-held", 8, true, true, false},
  };
  AccountState a = full();
  a.chats.clear();
  for (const Case& c : cases) {
    const lv::Bytes group(32, c.group);
    if (c.held) {
      ASSERT_TRUE(create_mls_group(a.mls_identity, group, direct_extension(a)).ok());
    }
    Chat chat;
    chat.kind = c.chat.starts_with("g:") ? ChatKind::group : ChatKind::direct;
    // Cuts off the leading "d:", so "d:gv:b" gives the peer "gv:b".
    if (chat.kind == ChatKind::direct) chat.peer = c.chat.substr(2);
    chat.group = group;
    chat.left = c.left;
    chat.leaving = c.leaving;
    chat.messages = {StoredMessage{}};
    chat.messages[0].id = "AAAAAAAAAAAAAAAAAAAAAA", chat.messages[0].body = "kept";
    a.chats[c.chat] = chat;
  }
  ASSERT_TRUE(save_profile_state(a).ok());
  auto b = load_profile_state(dir_);
  ASSERT_TRUE(b.ok()) << b.error().text();
  for (const Case& c : cases) {
    const Chat& chat = b->chats.at(c.chat);
    // The id stays if the group is held or the chat has been left. leaving isn't enough:
    // "g:leaving" isn't held and loses its id, but keeps the flag.
    EXPECT_EQ(chat.group.has_value(), c.held || c.left) << c.chat;
    EXPECT_EQ(chat.left, c.left) << c.chat;
    EXPECT_EQ(chat.leaving, c.leaving) << c.chat;
    ASSERT_EQ(chat.messages.size(), 1u) << c.chat;
    EXPECT_EQ(chat.messages[0].body, "kept") << c.chat;
  }
  // What the next save writes reads back the same.
  ASSERT_TRUE(save_profile_state(*b).ok());
  auto again = load_profile_state(dir_);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->chats, b->chats);
}

// Applying the stored offset has to wait until the load can no longer fail. The failure is placed
// late for this purpose: the state itself reads well, and it is the save at the end of the
// migration that goes wrong.
TEST_F(Profile, AFailedLoadLeavesTheClockOffsetAlone) {
  AccountState a = full();
  a.chats.clear();
  set_clock_offset(90);
  ASSERT_TRUE(save_profile_state(a).ok());
  std::string state = read_text(dir_ / "state.json");
  replace_once(state, "\"v\":3", "\"v\":2");
  write_text(dir_ / "state.json", state);
  fs::remove(dir_ / "chats.json");
  write_text(dir_ / "history.json", "{}");
  // The migration's save fails, and with it the load.
  fs::create_directories(dir_ / "chats.tmp" / "blocker");
  // Differs from the stored 90, so an offset applied too early would be noticed.
  set_clock_offset(-3);
  EXPECT_FALSE(load_profile_state(dir_).ok());
  EXPECT_EQ(clock_offset(), -3);
  // With the obstacle gone the same folder loads: the failed attempt left the profile fit to be
  // migrated, and now the stored offset is applied.
  fs::remove_all(dir_ / "chats.tmp");
  ASSERT_TRUE(load_profile_state(dir_).ok());
  EXPECT_EQ(clock_offset(), 90);
}

}  // namespace
}  // namespace lorvane
