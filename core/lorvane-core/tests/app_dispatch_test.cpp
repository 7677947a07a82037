// The command entry without a homeserver: every row's argument reads and
// account rule in order, the stream pre-check, name matching, chat
// references and the argument readers.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "app.h"
#include "calls/device.h"
#include "client/contacts.h"
#include "client/group_members.h"
#include "diag.h"
#include "groups_fixture.h"
#include "lv/codec.h"
#include "support/session_accounts.h"

namespace lorvane {
namespace {

using Json = nlohmann::json;
using testing::key_from;
using testing::state_for;
using testing::TestChain;

// Error texts like this one have no leading "=", so expect_outcome compares them with the error of
// a failed call and not with a reply.
constexpr const char* kNotSignedIn = "not signed in";
// Stands for "<name> isn't available yet".
constexpr const char* kLater = "(later)";
// begin_link and recover look for an existing account before they judge their arguments. The same
// arguments "s" and "h" give "@h isn't a handle" on an empty client, but this text on a signed-in
// one.
constexpr const char* kHere = "there's already an account here";
// confirm_link and finish_link fail with this text when nothing was begun, while pending_link and
// cancel_link answer null in the same state.
constexpr const char* kNoLink = "no sign-in in progress";
constexpr const char* kTwelve = "a recovery code is exactly 12 words";
// A valid code of 24 words: the wrong length for a recovery code.
const std::string k24Words = [] {
  std::string w;
  // Each pass leaves a trailing space, so the last word can be appended directly: 23 times
  // "abandon" plus "art" makes 24 words.
  for (int i = 0; i < 23; ++i) w += "abandon ";
  return w + "art";
}();

// The audio rows' answers without sound devices.
constexpr const char* kLevels = R"(={"latency":{},"me":false,"people":[]})";
constexpr const char* kNoDevices = R"(={"inputs":[],"outputs":[]})";
// No leading "=": without devices audio_meter and audio_test must fail, while audio_devices still
// replies with two empty lists.
constexpr const char* kNoMicrophone =
    "No microphone could be opened. Tried: no audio devices were found";
constexpr const char* kNoSpeakers =
    "No speakers could be opened. Tried: no audio devices were found";

// The call rows: a chat reference that names nothing, and the empty call view.
constexpr const char* kNoContactX = "no contact d:gv:x (run sync first?)";
// Hanging up or muting with no call running is not an error. call_hangup and call_mute reply with
// this same view, as call_view does.
constexpr const char* kNoCall = R"(={"call":null,"ongoing":[],"rings":[]})";

// The key goes in as it is, without escaping, so this helper fits plain keys only. The reader test
// for a key with quotes and a newline spells out its expected text by hand.
std::string missing(const char* key) { return std::string("missing argument \"") + key + "\""; }

// What a call must give: an error text, or (starting with "=") a reply's
// JSON text; null when not looked at.
struct Want {
  std::string text;
  bool checked = true;
  // Implicit, so that a table row can hold a bare literal or nullptr. The null test must come
  // before the string is built, because constructing a std::string from a null pointer is
  // undefined.
  Want(const char* t) : text(t ? t : ""), checked(t != nullptr) {}  // NOLINT
  // Takes the strings that missing() builds. These are never null, so checked keeps its default of
  // true.
  Want(std::string t) : text(std::move(t)) {}                       // NOLINT
};

// A reply is checked as the text the page receives.
void expect_outcome(lv::Result<Answer> got, const Want& want, const std::string& name) {
  // The caller has already run the command by now, so an unchecked outcome still proves that the
  // call returns; only its result is left open.
  if (!want.checked) return;
  std::string text = want.text == kLater ? name + " isn't available yet" : want.text;
  // The marker is cut off before comparing: "=null" expects a successful reply whose text is
  // "null", while "null" alone would expect an error of that text.
  if (text.starts_with("=")) {
    // A failed ASSERT returns from this helper only. The caller's loop goes on with the next call,
    // and the caller's SCOPED_TRACE names the command that failed.
    ASSERT_TRUE(got.ok()) << got.error().text();
    // Reading the text consumes the answer, which is why got is taken by value and moved from
    // here.
    EXPECT_EQ(std::move(*got).text(), text.substr(1));
  } else {
    ASSERT_FALSE(got.ok()) << std::move(*got).text();
    EXPECT_EQ(got.error().text(), text);
  }
}

// One command with three expected outcomes. Comparing the first two shows the order of checks: a
// missing argument that turns into "not signed in" once the arguments are given means that the
// arguments are read first, while "not signed in" in both means that the account is checked first.
struct Row {
  const char* name;
  // A row written with {} holds a JSON null here, not an empty object, so its full calls also
  // cover arguments that are no object.
  Json full;          // every required argument
  Want bare_empty;    // no arguments, no account
  Want full_empty;    // all arguments, no account
  // These calls share one signed-in client across all rows, in table order, so what an earlier row
  // changes is still there for the later ones.
  Want full_account;  // all arguments, an account on a homeserver nobody serves
};

// 64 hex digits make 32 bytes, the length device_key_arg accepts. With a shorter key remove_device
// would stop at "bad device key" and never reach the account check.
const std::string kKey(64, 'a');

// The rows in the order of the table, with the errors that order gives.
std::vector<Row> rows() {
  // Well formed, but it names nobody. The error shows which lookup a command uses: the contact
  // actions strip the "d:" and report "no contact gv:x", while commands that resolve a chat id
  // report the whole "d:gv:x".
  const Json chat = {{"chat", "d:gv:x"}};
  // Merges the extra keys into a copy of chat, so the shared base stays as it is for the next row.
  // It captures by reference and must not outlive this function.
  auto with = [&](Json extra) {
    Json j = chat;
    j.update(extra);
    return j;
  };
  const std::string m_chat = missing("chat");
  // The test compares this list with command_table() index by index, so a new command needs its
  // row at the same position. Example: "edit" reads chat first and so gives the missing chat error
  // when bare, then "not signed in" with all arguments, then the failed lookup of d:gv:x with an
  // account.
  return {
      {"me", {}, "=null", "=null", nullptr},
      {"register", {}, missing("server"), nullptr, nullptr},
      {"sync", {}, "=[]", "=[]", nullptr},
      {"stream_items", {}, kNotSignedIn, kNotSignedIn, nullptr},
      {"presence_frame", {}, kNotSignedIn, kNotSignedIn, "missing text field \"id\""},
      {"stream_state", {}, "=null", "=null", "=null"},
      {"resume_presence", {}, kNotSignedIn, kNotSignedIn, nullptr},  // no homeserver answers
      {"drafts", {}, "={}", "={}", "={}"},
      {"set_draft", chat, kNotSignedIn, kNotSignedIn, nullptr},
      {"import_profile", {{"path", "/nonexistent"}}, missing("path"), nullptr, nullptr},
      {"chats", {}, "=[]", "=[]", "=[]"},
      {"history", chat, m_chat, "=[]", "=[]"},
      {"history_page", chat, m_chat, R"(={"messages":[],"start":0,"total":0})",
       R"(={"messages":[],"start":0,"total":0})"},
      {"mark_seen", chat, m_chat, kNotSignedIn, "=null"},
      {"add", {{"code", "@bob.example"}}, missing("code"), kNotSignedIn, nullptr},
      {"create_invite", {}, kNotSignedIn, kNotSignedIn, nullptr},
      {"accept", chat, m_chat, kNotSignedIn, "no contact gv:x (run sync first?)"},
      {"decline", chat, m_chat, kNotSignedIn, "no contact gv:x (run sync first?)"},
      {"cancel_request", chat, m_chat, kNotSignedIn, "no contact gv:x (run sync first?)"},
      {"remove_contact", chat, m_chat, kNotSignedIn, "no contact gv:x (run sync first?)"},
      {"block", chat, m_chat, kNotSignedIn, "no contact gv:x (run sync first?)"},
      {"unblock", chat, m_chat, kNotSignedIn, "no contact gv:x (run sync first?)"},
      {"link_preview",
       {{"url", "http://example.org"}},
       missing("url"),
       "only https links get previews",
       "only https links get previews"},
      {"edit", with({{"target", "t"}, {"text", "x"}}), m_chat, kNotSignedIn,
       "no contact d:gv:x (run sync first?)"},
      {"delete", with({{"target", "t"}}), m_chat, kNotSignedIn,
       "no contact d:gv:x (run sync first?)"},
      {"react", with({{"target", "t"}, {"emoji", "x"}}), m_chat, kNotSignedIn,
       "no contact d:gv:x (run sync first?)"},
      {"typing", chat, m_chat, kNotSignedIn, "no contact d:gv:x (run sync first?)"},
      {"mark_read", chat, m_chat, kNotSignedIn, "no contact d:gv:x (run sync first?)"},
      {"set_receipts", with({{"on", true}}), m_chat, kNotSignedIn,
       "no contact d:gv:x (run sync first?)"},
      {"send", with({{"text", "hi"}}), m_chat, kNotSignedIn, "no contact d:gv:x (run sync first?)"},
      {"start_verify", chat, m_chat, kNotSignedIn, "no contact d:gv:x (run sync first?)"},
      {"verify_status", chat, m_chat, kNotSignedIn, "=null"},
      {"confirm_verify", with({{"matches", true}}), m_chat, kNotSignedIn,
       "no contact d:gv:x (run sync first?)"},
      {"verify_qr", {}, kNotSignedIn, kNotSignedIn, nullptr},
      {"verify_scanned", with({{"scanned", "x"}}), m_chat, kNotSignedIn,
       "no contact d:gv:x (run sync first?)"},
      {"cancel_verify", chat, m_chat, kNotSignedIn, "=null"},
      {"stream_info", {}, kNotSignedIn, kNotSignedIn, nullptr},
      {"create_group", {}, kNotSignedIn, kNotSignedIn, "a group needs at least one other person"},
      {"group_members", chat, m_chat, kNotSignedIn, "no contact d:gv:x (run sync first?)"},
      {"group_add", with({{"who", "x"}}), m_chat, kNotSignedIn,
       "no contact d:gv:x (run sync first?)"},
      {"group_answer", with({{"request", "r"}, {"approve", true}}), m_chat, kNotSignedIn,
       "no contact d:gv:x (run sync first?)"},
      {"group_remove", with({{"who", "x"}}), m_chat, kNotSignedIn,
       "no contact d:gv:x (run sync first?)"},
      {"group_admin", with({{"who", "x"}}), m_chat, kNotSignedIn,
       "no contact d:gv:x (run sync first?)"},
      {"group_leave", chat, m_chat, kNotSignedIn, "no contact d:gv:x (run sync first?)"},
      {"group_meta", chat, m_chat, kNotSignedIn, "no contact d:gv:x (run sync first?)"},
      {"group_picture", chat, m_chat, kNotSignedIn, "no contact d:gv:x (run sync first?)"},
      {"group_move_hub", chat, m_chat, kNotSignedIn, "no contact d:gv:x (run sync first?)"},
      {"group_recreate", chat, m_chat, kNotSignedIn, "no contact d:gv:x (run sync first?)"},
      {"group_switch", chat, m_chat, kNotSignedIn, "no contact d:gv:x (run sync first?)"},
      {"group_keep", chat, m_chat, kNotSignedIn, "no contact d:gv:x (run sync first?)"},
      {"restart_chat", chat, m_chat, kNotSignedIn, "no contact d:gv:x (run sync first?)"},
      {"begin_link",
       {{"server", "s"}, {"handle", "h"}},
       missing("server"),
       "@h isn't a handle",
       kHere},
      {"pending_link", {}, "=null", "=null", "=null"},
      {"cancel_link", {}, "=null", "=null", "=null"},
      {"confirm_link", {{"code", "c"}}, missing("code"), kNoLink, kNoLink},
      {"finish_link", {}, kNoLink, kNoLink, kNoLink},
      {"recover",
       {{"server", "s"}, {"handle", "h"}, {"words", k24Words}},
       missing("server"),
       kTwelve,
       kHere},
      {"start_approval",
       {{"code", "c"}, {"name", "n"}},
       missing("code"),
       kNotSignedIn,
       "that doesn't look like a link code"},
      {"finish_approval",
       {},
       "no approval in progress",
       "no approval in progress",
       "no approval in progress"},
      {"cancel_approval", {}, "=null", "=null", "=null"},
      {"set_nickname", with({{"name", "n"}}), m_chat, kNotSignedIn,
       nullptr},  // no homeserver answers
      {"set_settings", {}, kNotSignedIn, kNotSignedIn, nullptr},
      {"suggest_passphrase", {}, nullptr, nullptr, nullptr},
      {"passphrase_strength", {{"passphrase", "p"}}, missing("passphrase"), "=0", "=0"},
      {"enable_backup",
       {{"passphrase", "p"}},
       kNotSignedIn,
       kNotSignedIn,
       "that passphrase is too easy to guess. Use the suggested one, or a longer one."},
      {"change_backup_passphrase",
       {{"passphrase", "p"}},
       kNotSignedIn,
       kNotSignedIn,
       "that passphrase is too easy to guess"},
      {"disable_backup", {}, kNotSignedIn, kNotSignedIn, nullptr},
      {"backup_now", {}, kNotSignedIn, kNotSignedIn, "the backup is off"},
      {"restore_backup", {}, kNotSignedIn, kNotSignedIn, "enter your backup passphrase"},
      {"protect_account_key", {{"words", k24Words}}, kNotSignedIn, kNotSignedIn, kTwelve},
      {"send_files", with({{"files", Json::array()}}), m_chat, kNotSignedIn,
       "no contact d:gv:x (run sync first?)"},
      {"preview_image", with({{"msg", "m"}}), m_chat, kNotSignedIn,
       "no contact d:gv:x (run sync first?)"},
      {"file_data", with({{"msg", "m"}}), m_chat, kNotSignedIn,
       "no contact d:gv:x (run sync first?)"},
      {"save_file", with({{"msg", "m"}}), m_chat, kNotSignedIn,
       "no contact d:gv:x (run sync first?)"},
      {"report", with({{"reason", "spam"}}), m_chat, kNotSignedIn,
       "no contact d:gv:x (run sync first?)"},
      {"profile", {}, kNotSignedIn, kNotSignedIn, "=null"},
      {"avatar", {{"id", "me"}}, kNotSignedIn, kNotSignedIn, nullptr},
      {"publish_profile", {}, kNotSignedIn, kNotSignedIn, nullptr},  // no homeserver answers
      {"my_presence", {}, kNotSignedIn, kNotSignedIn, R"(={"state":"online","status":""})"},
      {"set_presence",
       {{"state", "away"}},
       kNotSignedIn,
       kNotSignedIn,
       nullptr},  // no homeserver answers
      {"call_start", chat, kNotSignedIn, kNotSignedIn, kNoContactX},
      {"call_answer", chat, kNotSignedIn, kNotSignedIn, kNoContactX},
      {"call_join", chat, kNotSignedIn, kNotSignedIn, kNoContactX},
      {"call_decline", chat, kNotSignedIn, kNotSignedIn, kNoContactX},
      {"call_hangup", {}, kNotSignedIn, kNotSignedIn, kNoCall},
      {"call_mute", {}, kNotSignedIn, kNotSignedIn, kNoCall},
      {"call_view", {}, kNotSignedIn, kNotSignedIn, kNoCall},
      // On a sound system without devices (see the test).
      {"call_levels", {}, kLevels, kLevels, kLevels},
      {"audio_devices", {}, kNoDevices, kNoDevices, kNoDevices},
      {"audio_choose", {}, "=null", "=null", "=null"},
      {"audio_meter", {}, kNoMicrophone, kNoMicrophone, kNoMicrophone},
      {"audio_test", {}, kNoSpeakers, kNoSpeakers, kNoSpeakers},
      {"call_settings", {}, kNotSignedIn, kNotSignedIn, R"(={"direct":false,"relay":null})"},
      {"move_to", {{"server", "s"}, {"name", "n"}}, missing("server"), kNotSignedIn, nullptr},
      {"resign_summary", {}, kNotSignedIn, kNotSignedIn, nullptr},
      {"resign", {{"words", k24Words}}, kNotSignedIn, kNotSignedIn, kTwelve},
      {"handle_records",
       {{"handle", "h"}},
       kNotSignedIn,
       kNotSignedIn,
       "h isn't a domain name a handle can use"},
      {"check_handle",
       {{"handle", "h"}},
       kNotSignedIn,
       kNotSignedIn,
       "h isn't a domain name a handle can use"},
      {"set_handle",
       {{"handle", "h"}},
       kNotSignedIn,
       kNotSignedIn,
       "h isn't a domain name a handle can use"},
      {"own_chain", {}, kNotSignedIn, kNotSignedIn, nullptr},
      {"remove_device", {{"key", kKey}}, missing("key"), kNotSignedIn, nullptr},
      {"devices", {}, kNotSignedIn, kNotSignedIn, nullptr},
      // No homeserver answers: the stored data, and nothing known of the recovery copy.
      {"account",
       {},
       kNotSignedIn,
       kNotSignedIn,
       R"(={"backup":{"elsewhere":false,"last":0,"on":false,"pending":0,"seq":null},"recoverable":null,"settings":{}})"},
      {"set_ask_receipts", chat, m_chat, kNotSignedIn, "no contact d:gv:x (run sync first?)"},
  };
}

// A client holding an account whose homeserver is an address nobody serves.
struct SignedInClient {
  // Members are built in the order they are declared. The chain is made from the device key, so
  // the key has to stay above it.
  SigningKey device = key_from(7);
  TestChain chain{device, "ann.hs.test", 1000};
  Client client{testing::fresh_dir("signed-in")};
  // Runs in the body because state_for needs the finished chain, the key and the client's profile
  // directory all at once.
  SignedInClient() { client.account_state = state_for(chain, device, client.profile_dir); }
  // Dereferences without a check, which holds because the constructor fills account_state. A test
  // that clears the state must not call this afterwards.
  AccountState& account() { return *client.account_state; }
};

// Runs each row four times: twice bare on an empty client, once with full arguments on another
// empty client, and once with full arguments on the signed-in one. First the table's size, unique
// names and order are compared with rows().
TEST(CommandTable, EveryRowReadsItsArgumentsAndChecksTheAccountInOrder) {
  const auto table = command_table();
  const auto cases = rows();
  // Pins the number of commands, so adding or removing one means changing this number and rows()
  // together. The next check has to be an ASSERT too, since the loop below indexes both lists with
  // one counter.
  ASSERT_EQ(table.size(), 104u);
  ASSERT_EQ(cases.size(), table.size());
  std::set<std::string_view> names;
  for (size_t i = 0; i < table.size(); ++i) {
    // insert reports false in second when the name is already in the set, which catches two rows
    // under one name.
    EXPECT_TRUE(names.insert(table[i].name).second) << table[i].name;
    EXPECT_EQ(table[i].name, cases[i].name);
  }

  // Made once, outside the loop, so the rows act on it in order. The drafts row expects {} and
  // comes before set_draft in the table.
  SignedInClient signed_in;
  // A scripted host given no devices takes the place of the machine's sound system. The fixed
  // answers of the audio rows hold only while it is set.
  calls::set_audio_host(std::make_shared<calls::ScriptedAudioHost>());
  for (const Row& r : cases) {
    SCOPED_TRACE(r.name);
    // New for each row, so that nothing an earlier command left in a client can change this row's
    // answer.
    Client empty(testing::fresh_dir("empty"));
    expect_outcome(dispatch_reply(empty, r.name, Json::object()), r.bare_empty, r.name);
    // Arguments that aren't an object are all absent.
    expect_outcome(dispatch_reply(empty, r.name, Json::array({1})), r.bare_empty, r.name);
    // The two bare calls may have changed the first client, as stream_state does with its flag, so
    // the full arguments go to a client of their own.
    Client empty2(testing::fresh_dir("empty"));
    expect_outcome(dispatch_reply(empty2, r.name, r.full), r.full_empty, r.name);
    expect_outcome(dispatch_reply(signed_in.client, r.name, r.full), r.full_account, r.name);
  }
  // The host is set globally, not per client, so it has to be taken back for the tests that
  // follow. Failed checks in the loop don't skip this line, because the ASSERTs sit inside
  // expect_outcome and return only from there.
  calls::set_audio_host(nullptr);
}

// The views reach the page as the text they were written as, never as a
// value written again.
TEST(CommandTable, TheViewsAnswerWithTheirWrittenText) {
  SignedInClient signed_in;
  Client empty(testing::fresh_dir("empty"));
  for (const char* name : {"chats", "history", "history_page"})
    for (Client* client : {&empty, &signed_in.client}) {
      // One argument object serves all three names. chats needs no chat, and the two history views
      // answer for the unknown d:gv:x with an empty result instead of an error.
      auto got = dispatch_reply(*client, name, {{"chat", "d:gv:x"}});
      ASSERT_TRUE(got.ok()) << name << ": " << got.error().text();
      EXPECT_TRUE(got->is_written()) << name;
    }
  // The counterpart: drafts is answered as a value. Without this check an is_written() that
  // returned true for any reply would pass the test.
  auto value = dispatch_reply(empty, "drafts", Json::object());
  ASSERT_TRUE(value.ok());
  EXPECT_FALSE(value->is_written());
}

// Covers what the three outcomes of a row can't show: arguments of the wrong type, the second and
// later missing argument, and values that are refused while they are read. The cases run in order
// on two shared clients.
TEST(CommandTable, RowSpecificChecks) {
  SignedInClient s;
  Client empty(testing::fresh_dir("empty"));
  // Some numbers in the cases: a device key of 62 digits decodes to 31 bytes and is "bad device
  // key", while 63 digits can't be paired into bytes and fail earlier as an odd number.
  // 9007199254740992 is 2^53, the first integer above the accepted range. A 1 for a boolean or a
  // string argument counts as missing and is not converted.
  struct Case {
    Client* client;
    const char* name;
    Json args;
    Want want;
  } cases[] = {
      // A required boolean is missing when it isn't a boolean.
      {&empty, "set_receipts", {{"chat", "x"}}, missing("on")},
      {&empty, "set_receipts", {{"chat", "x"}, {"on", 1}}, missing("on")},
      {&empty, "confirm_verify", {{"chat", "x"}, {"matches", "yes"}}, missing("matches")},
      {&empty, "group_answer", {{"chat", "x"}, {"request", "r"}}, missing("approve")},
      // Reads follow the row's order.
      {&empty, "edit", {{"chat", "x"}, {"text", "t"}}, missing("target")},
      {&empty, "register", {{"server", "s"}}, missing("name")},
      {&empty, "register", {{"server", 1}, {"name", "n"}}, missing("server")},
      {&empty, "recover", {{"server", "s"}, {"handle", "h"}}, missing("words")},
      {&empty, "send_files", {{"chat", "x"}}, missing("files")},
      {&empty,
       "send_files",
       {{"chat", "x"}, {"files", Json::array({{{"data", "!!"}}})}},
       "bad file data"},
      {&empty,
       "send",
       {{"chat", "x"}, {"text", "t"}, {"preview", {{"image", {{"data", "@"}}}}}},
       "bad file data"},
      {&empty, "group_picture", {{"chat", "x"}, {"picture", Json::object()}}, "missing mime"},
      {&empty,
       "group_picture",
       {{"chat", "x"}, {"picture", {{"mime", "image/png"}}}},
       "missing data"},
      {&empty, "publish_profile", {{"avatar", {{"data", "x"}}}}, "bad file data"},
      {&empty, "remove_device", {{"key", std::string(62, 'a')}}, "bad device key"},
      {&empty, "remove_device", {{"key", std::string(63, 'a')}}, "odd number of digits"},
      {&empty, "remove_device", {{"key", "zz"}}, "invalid character \"z\" at position 0"},
      {&empty, "set_nickname", {{"chat", "g:abc"}, {"name", "n"}}, "nicknames are for contacts"},
      {&empty, "set_nickname", {{"chat", "d"}, {"name", "n"}}, "nicknames are for contacts"},
      // The reason of a report is read after the account check.
      {&s.client, "report", {{"chat", "x"}}, missing("reason")},
      {&s.client, "set_presence", Json::object(), missing("state")},
      // Contact actions need a direct chat before anything else.
      {&s.client, "block", {{"chat", "g:abc"}}, "that's not a chat with one contact"},
      {&s.client, "unblock", {{"chat", "d"}}, "that's not a chat with one contact"},
      // A settings or frame value the strict reader refuses is the error.
      {&s.client, "set_settings", {{"settings", {{"x", 1.5}}}}, "json: numbers must be integers"},
      {&s.client,
       "presence_frame",
       {{"frame", {{"x", 9007199254740992ULL}}}},
       "json: integer outside \xC2\xB1(2^53 \xE2\x88\x92 1)"},
      {&s.client, "group_members", {{"chat", "@nobody"}}, "no contact nobody (run sync first?)"},
  };
  for (Case& c : cases) {
    // Several cases share a command name, so the arguments are part of the trace.
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    expect_outcome(dispatch_reply(*c.client, c.name, c.args), c.want, c.name);
  }
}

// Other letter case, a trailing space, the empty name and names that aren't in the table all get
// the same refusal. Nothing is trimmed or folded before the lookup.
TEST(CommandTable, NamesMatchExactly) {
  Client empty(testing::fresh_dir("empty"));
  for (const char* name : {"Me", "SYNC", "Stream_State", "me ", "", "call_volume", "diagnostics"}) {
    auto got = dispatch_command(empty, name, Json::object());
    ASSERT_FALSE(got.ok()) << name;
    // The expected text is built with json_quoted here, so this loop can't notice wrong quoting.
    // The literal after the loop checks that.
    EXPECT_EQ(got.error().text(), "unknown command " + json_quoted(name));
  }
  // The name is four characters: a, a quote, b and a newline. In the error the quote and the
  // newline each appear as a two-character escape, so the message stays on one line.
  auto quoted = dispatch_command(empty, "a\"b\n", Json::object());
  EXPECT_EQ(quoted.error().text(), "unknown command \"a\\\"b\\n\"");
}

// One log entry can stand for several equal messages, so the counts are added up and not the
// entries. The log is shared by all clients in the process, so callers take a count before acting
// and compare the difference.
uint64_t diag_count(const std::string& text) {
  uint64_t n = 0;
  for (const DiagEntry& e : diag_log().entries())
    if (e.text == text) n += e.count;
  return n;
}

// The four stream commands take an optional account id and refuse one that isn't the client's own,
// whatever else is wrong with the call.
TEST(StreamCommands, ForeignAccountIsRefusedBeforeAnythingElse) {
  SignedInClient s;
  Client empty(testing::fresh_dir("empty"));
  const std::string own = s.account().id;
  for (const char* name : {"stream_items", "presence_frame", "stream_state", "resume_presence"}) {
    SCOPED_TRACE(name);
    const std::string line = std::string("stream: ignored ") + name + " meant for another account";
    const uint64_t before = diag_count(line);
    // Without an account any named account is foreign, even before "not signed in".
    auto on_empty = dispatch_command(empty, name, {{"account", own}});
    ASSERT_FALSE(on_empty.ok());
    EXPECT_EQ(on_empty.error().text(), "that stream belongs to another account");
    // The id differs from the own one only by an added "x", so a comparison by prefix would let it
    // through. Passing open as true lets the flag check after the loop prove that a refused
    // stream_state changes nothing.
    auto other = dispatch_command(s.client, name, {{"account", own + "x"}, {"open", true}});
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().text(), "that stream belongs to another account");
    // Two refusals, one on the empty client and one on the signed-in one, each add one line for
    // this command.
    EXPECT_EQ(diag_count(line), before + 2);
    // An account that isn't a text passes the check.
    auto not_text = dispatch_command(empty, name, {{"account", 5}});
    // stream_state works without an account and succeeds here. The other three must get past the
    // stream check and fail at the account check instead.
    if (!not_text.ok()) {
      EXPECT_EQ(not_text.error().text(), kNotSignedIn);
    }
  }
  EXPECT_FALSE(s.client.stream_open);
  // The own account passes.
  EXPECT_TRUE(dispatch_command(s.client, "stream_state", {{"account", own}, {"open", true}}).ok());
  // The same call with the own id does set the flag, so the false seen before came from the
  // refusal and not from a flag that never changes.
  EXPECT_TRUE(s.client.stream_open);
}

TEST(StreamCommands, StreamStateRecordsEachChangeOnce) {
  SignedInClient s;
  // Counts from before the loop, since other tests in this process may have written the same
  // lines.
  const uint64_t opened = diag_count("stream: open");
  const uint64_t closed = diag_count("stream: closed; syncing by polling");
  // Starting from closed, the values change the state three times: to open, to closed and to open
  // again. The repeated true and false add no line, which gives the +2 and +1 below.
  for (bool open : {true, true, false, false, true}) {
    auto got = dispatch_command(s.client, "stream_state", {{"open", open}});
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_TRUE(got->is_null());
    EXPECT_EQ(s.client.stream_open, open);
  }
  EXPECT_EQ(diag_count("stream: open"), opened + 2);
  EXPECT_EQ(diag_count("stream: closed; syncing by polling"), closed + 1);
  // No `open` means closed; an empty client keeps the flag too.
  Client empty(testing::fresh_dir("empty"));
  ASSERT_TRUE(dispatch_command(empty, "stream_state", {{"open", true}}).ok());
  EXPECT_TRUE(empty.stream_open);
  // The flag was just set to true, so false here shows that the missing argument was taken as
  // closed and not as "leave it".
  ASSERT_TRUE(dispatch_command(empty, "stream_state", Json::object()).ok());
  EXPECT_FALSE(empty.stream_open);
}

// ---- Chat references and contacts

struct People : SignedInClient {
  // Fills the account with names that collide on purpose: two contacts with one handle, two groups
  // that differ only in letter case, a group without a name, and a direct chat named like a group.
  People() {
    AccountState& a = account();
    // The larger of the two ids is added first and is the accepted contact, so neither insertion
    // order nor contact state can explain why the smaller id is found.
    a.peers["gv:bbbbbbbbbbbbbbbbbbbbbbbb"] =
        Contact{"bob.example", std::nullopt, ContactState::contact};
    a.peers["gv:aaaaaaaaaaaaaaaaaaaaaaaa"] =
        Contact{"bob.example", std::nullopt, ContactState::pending_in};
    a.peers["gv:cccccccccccccccccccccccc"] =
        Contact{"cy.example", std::nullopt, ContactState::blocked};
    group("g:one", "Book Club");
    group("g:two", "Twins");
    group("g:three", "twins");
    // An empty reference must not pick this group; ResolveChatId expects "" to end in a contact
    // error.
    group("g:four", "");
    Chat direct;
    direct.name = "Book Club";  // a direct chat's name never names it
    insert_chat(a.chats, "d:gv:dddddddddddddddddddddddd", std::move(direct));
  }
  // Adds a chat that has a name but no MLS group id, which is enough for looking up names.
  // group_members answers "no such group" for such a chat.
  void group(const char* id, const char* name) {
    Chat c;
    c.kind = ChatKind::group;
    c.name = name;
    insert_chat(account().chats, id, std::move(c));
  }
};

TEST(ChatReferences, ResolveChatId) {
  People p;
  // A group named like a contact doesn't take the contact's place.
  p.group("g:five", "Cy.Example");
  // What the cases rely on: names match without regard to case, leading "@" signs are dropped, and
  // a trailing space is kept, so "Book Club " finds nothing and its error shows two spaces. A
  // blocked or pending contact still resolves. The resulting "d:" id needs no stored chat, as none
  // was inserted for bob.example.
  struct Case {
    const char* reference;
    const char* want;  // chat id, or the error
    bool ok;
  } cases[] = {
      {"g:two", "g:two", true},
      {"book club", "g:one", true},
      {"BOOK CLUB", "g:one", true},
      {"Book Club ", "no contact book club  (run sync first?)", false},
      // Two groups of one name are no match; the contacts are looked at next.
      {"TWINS", "no contact twins (run sync first?)", false},
      {"", "no contact  (run sync first?)", false},
      {"@@Bob.Example", "d:gv:aaaaaaaaaaaaaaaaaaaaaaaa", true},
      {"cy.example", "d:gv:cccccccccccccccccccccccc", true},
      {"d:gv:zzzz", "no contact d:gv:zzzz (run sync first?)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    auto got = resolve_chat_id(p.account(), c.reference);
    // Stops on the wrong kind of outcome and prints what came back, so that the next line can
    // compare an id or an error text with the same field.
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? *got : got.error().text());
    EXPECT_EQ(got.ok() ? *got : got.error().text(), c.want);
  }
}

TEST(ChatReferences, FindContactAndDirectChats) {
  People p;
  auto bob = find_contact(p.account(), "@BOB.example");
  ASSERT_TRUE(bob.ok());
  // The smallest account id wins a shared handle.
  EXPECT_EQ(bob->id, "gv:aaaaaaaaaaaaaaaaaaaaaaaa");
  // Makes sure that the record belongs to the returned id: the other bob.example is in state
  // contact.
  EXPECT_EQ(bob->contact.state, ContactState::pending_in);
  // Lower-casing is Unicode's, not only ASCII's.
  p.account().peers["gv:eeeeeeeeeeeeeeeeeeeeeeee"] =
      Contact{"émile.example", std::nullopt, ContactState::contact};
  // "É" takes two bytes in UTF-8, so lowering ASCII letters alone would leave it unchanged and
  // miss the stored "émile.example".
  EXPECT_EQ(find_contact(p.account(), "ÉMILE.EXAMPLE")->id, "gv:eeeeeeeeeeeeeeeeeeeeeeee");
  EXPECT_EQ(find_contact(p.account(), "@@Nobody").error().text(),
            "no contact nobody (run sync first?)");

  // resolve_direct_chat turns "d:" plus an account id into a name for the contact lookup: the
  // stored handle for a known id, the own handle for the own id, and the bare id when nobody is
  // stored under it.
  EXPECT_EQ(resolve_direct_chat(p.account(), "d:gv:bbbbbbbbbbbbbbbbbbbbbbbb").value(),
            "bob.example");
  EXPECT_EQ(resolve_direct_chat(p.account(), "d:" + p.account().id).value(), "ann.hs.test");
  EXPECT_EQ(resolve_direct_chat(p.account(), "d:gv:unknown").value(), "gv:unknown");
  // Only the prefix is checked here, so an empty id passes as an empty name and is left for the
  // later lookup to refuse.
  EXPECT_EQ(resolve_direct_chat(p.account(), "d:").value(), "");
  // The two characters "d:" must stand at the start exactly as written. A lone "d" and an
  // upper-case "D:" are refused like a group id.
  for (const char* bad : {"d", "", "g:x", "D:gv:x"})
    EXPECT_EQ(resolve_direct_chat(p.account(), bad).error().text(),
              "that's not a chat with one contact");
}

TEST(ChatReferences, SetAskReceiptsResolvesAndSaves) {
  People p;
  auto got = dispatch_command(p.client, "set_ask_receipts", {{"chat", "book CLUB"}, {"on", true}});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(find_chat(p.account().chats, "g:one")->ask_receipts);
  // The reference names a contact whose direct chat doesn't exist yet.
  auto none =
      dispatch_command(p.client, "set_ask_receipts", {{"chat", "bob.example"}, {"on", true}});
  // bob.example resolves to d:gv:aaaaaaaaaaaaaaaaaaaaaaaa, but People inserts no chat under that
  // id. The command must report this and not create the chat.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "no such chat");
  // `on` absent is false.
  ASSERT_TRUE(dispatch_command(p.client, "set_ask_receipts", {{"chat", "g:one"}}).ok());
  // The first call set the flag to true, so false proves that the absent argument was written and
  // not skipped.
  EXPECT_FALSE(find_chat(p.account().chats, "g:one")->ask_receipts);
}

// ---- Group members

TEST(GroupMembers, RowsSortBySinceThenHandle) {
  // Sets only the two sort keys and the id that tells rows apart; the other fields keep their
  // defaults.
  auto row = [](const char* id, const char* handle, uint64_t since) {
    MemberRow r;
    r.id = id;
    r.handle = handle;
    r.since = since;
    return r;
  };
  // First case: "old" has since 0 and leads, then "amy" comes before "zed" at since 1, which gives
  // c, b, a. In the second case all since values are equal, and "Bob", "bob", "bobby" is the byte
  // order. The ids run against the expected order, so sorting by id would fail.
  struct Case {
    std::vector<MemberRow> rows;
    std::vector<std::string> want;  // ids
  } cases[] = {
      {{row("gv:a", "zed", 1), row("gv:b", "amy", 1), row("gv:c", "old", 0)},
       {"gv:c", "gv:b", "gv:a"}},
      // A prefix sorts first; byte order puts upper case before lower case.
      {{row("gv:a", "bobby", 0), row("gv:b", "bob", 0), row("gv:c", "Bob", 0)},
       {"gv:c", "gv:b", "gv:a"}},
      // Equal rows keep their order.
      {{row("gv:b", "same", 2), row("gv:a", "same", 2)}, {"gv:b", "gv:a"}},
      {{}, {}},
  };
  for (Case& c : cases) {
    // Sorts in place, which is why the loop takes its cases by non-const reference.
    sort_member_rows(c.rows);
    std::vector<std::string> ids;
    for (const MemberRow& r : c.rows) ids.push_back(r.id);
    EXPECT_EQ(ids, c.want);
  }
  // Many rows sort as few do.
  std::vector<MemberRow> many;
  // since repeats every 3 rows and the handle every 7, so both agree every 21 rows: 0, 21 and 42
  // are all "h0" with since 0. An unstable sort can keep equal rows in order on short lists by
  // chance, so a longer list is needed to show the difference.
  for (int i = 0; i < 60; ++i)
    many.push_back(row(("gv:" + std::to_string(i)).c_str(), ("h" + std::to_string(i % 7)).c_str(),
                       uint64_t(i % 3)));
  sort_member_rows(many);
  for (size_t i = 1; i < many.size(); ++i) {
    const MemberRow& a = many[i - 1];
    const MemberRow& b = many[i];
    ASSERT_TRUE(a.since < b.since || (a.since == b.since && a.handle <= b.handle));
    if (a.since == b.since && a.handle == b.handle) {
      // Rows with equal keys must keep the order in which they were added, here rising numbers.
      // substr(3) drops "gv:", and the rest is compared as numbers because "9" sorts after "10" as
      // text.
      ASSERT_LT(std::stoi(a.id.substr(3)), std::stoi(b.id.substr(3)));
    }
  }
}

TEST(GroupMembers, OwnGroupListsThisAccount) {
  People p;
  AccountState& a = p.account();
  // The same id goes into the MLS group, the chat's group field and, base64url encoded, the chat
  // id. group_members can only get from the chat to the MLS group if the first two agree.
  lv::Bytes id = lv::random_bytes(32);
  GroupExtension ext;
  ext.kind = "group";
  ext.hub = a.server;
  // This and since are what the expected row's admin and since values come from; the MLS group is
  // created with this account as its only member.
  ext.admins = {a.id};
  ext.since = {{a.id, 0}};
  ASSERT_TRUE(create_mls_group(a.mls_identity, id, ext).ok());
  Chat chat;
  chat.kind = ChatKind::group;
  chat.group = id;
  chat.name = "Ours";
  const std::string chat_id = "g:" + lv::base64url_encode(id);
  insert_chat(a.chats, chat_id, std::move(chat));

  auto got = dispatch_command(p.client, "group_members", {{"chat", "OURS"}});
  ASSERT_TRUE(got.ok()) << got.error().text();
  // One object inside an array. contact is false although this is the own account, because People
  // stores no peer under the own id; me is what marks the row.
  Json want = Json::array({{{"id", a.id},
                            {"handle", "ann.hs.test"},
                            {"admin", true},
                            {"devices", 1},
                            {"since", 0},
                            {"contact", false},
                            {"me", true}}});
  EXPECT_EQ(*got, want);

  // A chat without a group, and a group the MLS store doesn't hold.
  EXPECT_EQ(dispatch_command(p.client, "group_members", {{"chat", "g:one"}}).error().text(),
            "no such group");
  // Thirty-two bytes of value 9: a group id of the right length for which no MLS group was
  // created. The chat now gets past "no such group" and the command must still fail, with a text
  // that isn't pinned here.
  a.chats.change("g:one")->group = lv::Bytes(32, 9);
  EXPECT_FALSE(dispatch_command(p.client, "group_members", {{"chat", "g:one"}}).ok());
}

// ---- Readers

TEST(ArgumentReaders, Kinds) {
  // The braces make different things: "arr" becomes an array because its items aren't key and
  // value pairs, while "obj" becomes an object. The 1.0 is stored as a floating-point number
  // although its value is whole.
  const Json args = {{"t", "x"},
                     {"n", 5},
                     {"neg", -1},
                     {"f", 1.0},
                     {"b", true},
                     {"s", "5"},
                     {"big", 18446744073709551615ULL},
                     {"arr", {"a", 1, "b", nullptr}},
                     {"obj", {{"t", "inner"}}}};
  EXPECT_EQ(required_string_arg(args, "t").value(), "x");
  // A value of the wrong type gives the same error as an absent one.
  EXPECT_EQ(required_string_arg(args, "n").error().text(), missing("n"));
  EXPECT_EQ(required_string_arg(Json("t"), "t").error().text(), missing("t"));
  // The key holds a quote, a backslash and a newline, and the error must show all three escaped as
  // in JSON.
  EXPECT_EQ(required_string_arg(args, "a\"\\\n").error().text(),
            "missing argument \"a\\\"\\\\\\n\"");
  EXPECT_FALSE(optional_string_arg(args, "n"));
  EXPECT_EQ(optional_string_arg(args, "t"), "x");
  EXPECT_TRUE(bool_arg(args, "b"));
  EXPECT_FALSE(bool_arg(args, "t"));
  EXPECT_FALSE(bool_arg(args, "missing"));
  EXPECT_EQ(required_bool_arg(args, "n").error().text(), missing("n"));
  // The library stores the literal 5 as a signed integer and the unsigned literal of "big" as an
  // unsigned one, so uint_arg has to accept both kinds and still refuse -1.
  EXPECT_EQ(uint_arg(args, "n"), 5u);
  // 2^64 - 1, the largest value that fits. A detour through a signed integer or a double would
  // change it.
  EXPECT_EQ(uint_arg(args, "big"), 18446744073709551615ULL);
  for (const char* absent : {"neg", "f", "s", "b", "missing"})
    EXPECT_FALSE(uint_arg(args, absent)) << absent;
  // Items that aren't texts are dropped without an error, and the remaining ones keep their order.
  EXPECT_EQ(texts_arg(args, "arr"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(texts_arg(args, "t").empty());
  // Compares addresses: the reader returns a pointer into args and no copy, so the result is valid
  // only as long as args lives.
  EXPECT_EQ(any_arg(args, "obj"), &args["obj"]);
  EXPECT_EQ(any_arg(Json::array(), "obj"), nullptr);
}

TEST(ArgumentReaders, PreviewPictureFilesAvatar) {
  // The base64 text of the three letters p, n, g, which is "cG5n". It is no real picture, so these
  // readers must go by the mime text and not look into the bytes.
  const std::string png = lv::base64_encode(lv::view(std::string_view("png")));
  // A preview that isn't an object counts as absent. An object is kept even when its image isn't
  // usable: image/bmp or a text in its place drops the image alone.
  struct PreviewCase {
    Json preview;
    bool present;
    bool image;
  } previews[] = {
      {nullptr, false, false},
      {"text", false, false},
      {{{"url", "u"}, {"image", {{"mime", "image/png"}, {"data", png}}}}, true, true},
      {{{"image", {{"mime", "image/bmp"}, {"data", png}}}}, true, false},
      {{{"image", "not an object"}}, true, false},
  };
  for (const PreviewCase& c : previews) {
    Json args = Json::object();
    // A null in the table means that the key is left out of the arguments altogether.
    if (!c.preview.is_null()) args["preview"] = c.preview;
    auto got = preview_arg(args);
    ASSERT_TRUE(got.ok()) << got.error().text();
    // Has to be an ASSERT, since the check below dereferences the preview when one is expected.
    ASSERT_EQ(got->has_value(), c.present) << args.dump();
    if (c.present) {
      EXPECT_EQ((*got)->image.has_value(), c.image) << args.dump();
    }
  }
  auto full = preview_arg(
      {{"preview",
        {{"url", "u"}, {"title", 3}, {"image", {{"mime", "image/png"}, {"data", png}}}}}});
  EXPECT_EQ((*full)->url, "u");
  // The title was the number 3. In an optional field a wrong type gives an empty text and doesn't
  // fail the whole preview.
  EXPECT_EQ((*full)->title, "");
  EXPECT_EQ(lv::to_string((*full)->image->data), "png");

  EXPECT_FALSE(picture_arg(Json::object()).value());
  EXPECT_FALSE(picture_arg({{"picture", nullptr}}).value());
  // A picture that is present but no object is an error, unlike a null one. The mime is looked for
  // first, so that is the field named.
  EXPECT_EQ(picture_arg({{"picture", 5}}).error().text(), "missing mime");
  // A single character can't be a base64 group, so decoding fails although both fields are there.
  EXPECT_EQ(picture_arg({{"picture", {{"mime", "image/png"}, {"data", "a"}}}}).error().text(),
            "bad file data");
  EXPECT_EQ(picture_arg({{"picture", {{"mime", "image/png"}, {"data", png}}}}).value()->mime,
            "image/png");

  auto files = files_arg(
      {{"files", {Json::object(), {{"name", "a.txt"}, {"mime", "text/plain"}, {"data", png}}, 7}}});
  ASSERT_TRUE(files.ok()) << files.error().text();
  // The empty object and the 7 are kept as entries, so the result has one file per input item at
  // the same position.
  ASSERT_EQ(files->size(), 3u);
  // An entry without a name is called "file" and has no data, instead of failing the whole list.
  EXPECT_EQ((*files)[0].name, "file");
  EXPECT_TRUE((*files)[0].data.empty());
  EXPECT_EQ((*files)[1].name, "a.txt");
  EXPECT_EQ(lv::to_string((*files)[1].data), "png");
  EXPECT_EQ(files_arg({{"files", Json::object()}}).error().text(), missing("files"));

  EXPECT_EQ(avatar_arg(Json::object())->change, AvatarArg::Change::keep);
  // The word must match exactly. "Remove" leaves the avatar as it is, so a misspelt value can't
  // delete a picture.
  EXPECT_EQ(avatar_arg({{"avatar", "Remove"}})->change, AvatarArg::Change::keep);
  EXPECT_EQ(avatar_arg({{"avatar", "remove"}})->change, AvatarArg::Change::remove);
  EXPECT_EQ(avatar_arg({{"avatar", Json::object()}})->change, AvatarArg::Change::set);

  // Upper-case digits are accepted: the first two, "AA", become the byte 0xaa.
  EXPECT_EQ(device_key_arg({{"key", std::string(32, 'A') + std::string(32, 'f')}}).value()[0],
            0xaa);
  // 66 digits decode without trouble to 33 bytes, so it is the length check that refuses this key.
  EXPECT_EQ(device_key_arg({{"key", std::string(66, 'a')}}).error().text(), "bad device key");
}

// ---- Bridge values into JsonValue

TEST(BridgeValues, ConvertUnderTheParsersLimits) {
  // The number itself counts as one level: nest(1) is a bare 1 and nest(64) is that number inside
  // 63 arrays. Json::array is spelled out because braces around a single value may copy it instead
  // of wrapping it.
  auto nest = [](int depth) {
    Json v = 1;
    for (int i = 1; i < depth; ++i) v = Json::array({v});
    return v;
  };
  // The accepted integers end at 2^53 - 1 = 9007199254740991 in both directions. 1.0 is refused
  // for its type although its value is whole. "\xc3" begins a two-byte UTF-8 character that never
  // ends, which shows that keys are checked like texts. "a\0b" needs its explicit length, or it
  // would end at the zero byte.
  struct Case {
    Json value;
    const char* error;  // null: converts to what the strict parser reads from its text
  } cases[] = {
      {{{"b", {1, -2, "x", nullptr, true}}, {"a", Json::object()}}, nullptr},
      {9007199254740991LL, nullptr},
      {-9007199254740991LL, nullptr},
      {9007199254740992ULL, "json: integer outside \xC2\xB1(2^53 \xE2\x88\x92 1)"},
      {-9007199254740992LL, "json: integer outside \xC2\xB1(2^53 \xE2\x88\x92 1)"},
      {1.0, "json: numbers must be integers"},
      {{{"x", {0.5}}}, "json: numbers must be integers"},
      {std::string("\xff"), "json: invalid UTF-8"},
      {{{std::string("\xc3"), 1}}, "json: invalid UTF-8"},
      {std::string("a\0b", 3), nullptr},
      {nest(64), nullptr},
      {nest(65), "json: nested too deeply"},
      {Json::binary({1, 2}), "json: not a JSON value"},
  };
  for (const Case& c : cases) {
    auto got = json_from_bridge(c.value);
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
      // Leaves before dump(), which throws on text that isn't valid UTF-8, as two of the error
      // cases hold.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    // Takes the long way round, writing the value as text and parsing it strictly. Both ways must
    // give equal values, so a change to the limits of one has to be made in the other.
    auto parsed = parse_json_bytes(c.value.dump());
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ(*got, *parsed) << c.value.dump();
  }
}

}  // namespace
}  // namespace lorvane
