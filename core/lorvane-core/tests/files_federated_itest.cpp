// Alice on one loopback homeserver, Bob on a second one federated with it,
// contacts with a direct chat made by the commands: files of every size
// through send_files and back through file_data via the other server, a
// picture as a file and as a link preview's picture, a report with its
// evidence as the loopback server received it, block and remove_contact
// (each unregistering the chat's group at the server), and a history written
// from Bob's signed originals refilling an emptied profile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api.h"
#include "app.h"
#include "client/chats.h"
#include "client/history.h"
#include "client/media.h"
#include "client/mod.h"
#include "client/store.h"
#include "client/sync.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "signed.h"
#include "support/homeserver.h"
#include "support/session_accounts.h"

namespace lorvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Plays two accounts on two federated homeservers against each other and checks both ends: the
// chats in memory, the profile saved on disk and what the servers recorded. The servers start once
// for the suite, while each test gets a newly registered pair that already shares a direct chat. A
// typical step is a command by one side, a poll of the other side's inbox and a look at the stored
// message. What a server holds is read over HTTP from its /_test paths. Because the servers are
// shared, reports are counted against a number taken earlier in the same test.
struct FilesFederated : ::testing::Test {
  static void SetUpTestSuite() {
    a = new TestHomeserver("a.test", TestHomeserver::Options{{}, {"--test-reports"}});
    ASSERT_TRUE(a->ok()) << a->error();
    // The second server is given the first, so the first has to be up by now. If it failed to
    // start, the ASSERT above has returned already, b is still null, and deleting it at the end
    // does nothing.
    b = new TestHomeserver("b.test", *a, {"--test-reports"});
    ASSERT_TRUE(b->ok()) << b->error();
  }
  static void TearDownTestSuite() {
    // Taken down in the reverse order of the start, since b was made with a.
    delete b;
    delete a;
    b = a = nullptr;
  }
  static TestHomeserver *a, *b;

  void SetUp() override {
    // Handles are taken for good: each test registers its own pair.
    static int round = 0;
    // The counter is static because GoogleTest builds a new fixture object for each test: the
    // first test gets alice1 and bob1, the second alice2 and bob2.
    const std::string n = std::to_string(++round);
    alice = std::make_unique<testing::Registered>(testing::register_on(a->url(), "alice" + n));
    bob = std::make_unique<testing::Registered>(testing::register_on(b->url(), "bob" + n));
    ASSERT_TRUE(alice->client.account_state && bob->client.account_state);
    // Bob adds Alice with her invite, she accepts: a direct chat on both ends.
    auto invite = dispatch_command(alice->client, "create_invite", json::object());
    ASSERT_TRUE(invite.ok()) << invite.error().text();
    auto added = dispatch_command(bob->client, "add", {{"code", *invite}});
    ASSERT_TRUE(added.ok()) << added.error().text();
    // Alice has to fetch Bob's request from her inbox before she can accept it.
    poll(alice->account());
    // A direct chat is keyed by the other person's id, so the same chat has two names: to_bob is
    // valid only in Alice's profile and to_alice only in Bob's.
    to_bob = "d:" + bob->account().id;
    to_alice = "d:" + alice->account().id;
    auto accepted = dispatch_command(alice->client, "accept", {{"chat", to_bob}});
    ASSERT_TRUE(accepted.ok()) << accepted.error().text();
    // The accept makes the chat's group on Alice's side, and Bob learns of it with this poll. The
    // check below insists on the group, because the tests send in both directions from their first
    // line on.
    poll(bob->account());
    const Chat* chat = find_chat(bob->account().chats, to_alice);
    ASSERT_TRUE(chat && chat->group);
  }

  static std::vector<ClientEvent> poll(AccountState& st) {
    // A failed poll marks the test as failed and gives an empty list instead of stopping, as
    // ASSERT can't be used in a function that returns a value.
    auto events = poll_inbox(st, true);
    EXPECT_TRUE(events.ok()) << events.error().text();
    return events.ok() ? std::move(*events) : std::vector<ClientEvent>();
  }

  // Alice sends the files; Bob receives the message: its id in his chat.
  std::string send_files(const json& files, const std::string& caption = "") {
    auto sent = dispatch_command(alice->client, "send_files",
                                 {{"chat", to_bob}, {"files", files}, {"caption", caption}});
    EXPECT_TRUE(sent.ok()) << sent.error().text();
    poll(bob->account());
    // The last message of the chat is taken for the one just sent, so nothing else may be on its
    // way to Bob at that moment. With no chat or no message the id comes back empty.
    const Chat* chat = find_chat(bob->account().chats, to_alice);
    if (!chat || chat->messages.empty()) return "";
    return chat->messages.back().id.str();
  }

  static JsonValue reports(const TestHomeserver& hs) {
    auto reply = http_request("GET", hs.url() + "/_test/reports", {});
    EXPECT_TRUE(reply.ok() && reply->status == 200);
    // A failed request is parsed as empty input, and whatever doesn't parse turns into an empty
    // map, so the caller gets a value in every case.
    auto parsed = parse_json_bytes(reply.ok() ? lv::view(reply->body) : lv::ByteView());
    return parsed.ok() ? std::move(*parsed) : JsonValue::map();
  }

  // The groups the homeserver delivers to for one of its accounts.
  static std::vector<std::string> registered_groups(const TestHomeserver& hs,
                                                    const std::string& id) {
    // Stays empty when the request fails or the answer has no groups list. The EXPECT below
    // reports the failed request.
    std::vector<std::string> out;
    auto reply = http_request("GET", hs.url() + "/_test/groups/" + id, {});
    EXPECT_TRUE(reply.ok() && reply->status == 200);
    if (!reply.ok()) return out;
    auto parsed = parse_json_bytes(lv::view(reply->body));
    if (!parsed.ok()) return out;
    auto list = json_get_array(*parsed, "groups");
    if (!list.ok()) return out;
    for (const JsonValue& g : **list) out.push_back(g.as_text());
    return out;
  }
  static bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  }
  std::string direct_group_of(AccountState& st, const std::string& chat) {
    const Chat* c = find_chat(st.chats, chat);
    // The group id is encoded as base64url text, the form in which the server lists its groups, so
    // the two can be compared as strings. A chat without a group gives an empty string.
    return c && c->group ? lv::base64url_encode(*c->group) : std::string();
  }

  // Pointers, because the fixture object exists before SetUp has registered anyone.
  std::unique_ptr<testing::Registered> alice, bob;
  std::string to_bob, to_alice;
};
TestHomeserver* FilesFederated::a = nullptr;
TestHomeserver* FilesFederated::b = nullptr;

TEST_F(FilesFederated, FilesOfEverySizeTravelThroughTheOtherServer) {
  // The sizes sit on the edges: an empty file, a single byte, the first size past the cache limit
  // and the largest a file may have.
  const uint64_t sizes[] = {0, 1, kMaxCachedFile + 1, kMaxMediaChunk};
  for (uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const lv::Bytes data = lv::random_bytes(size);
    // The outermost braces are the argument list of json::array, the next ones the object for the
    // file, and the innermost its members.
    const std::string msg = send_files(json::array(
        {{{"name", "f.bin"}, {"mime", "application/x-test"}, {"data", lv::base64_encode(data)}}}));
    ASSERT_FALSE(msg.empty());
    const Chat& chat = *find_chat(bob->account().chats, to_alice);
    ASSERT_EQ(chat.messages.back().files().size(), 1u);
    const JsonValue& ref = chat.messages.back().files()[0];
    auto got = dispatch_command(bob->client, "file_data", {{"chat", to_alice}, {"msg", msg}});
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ((*got)["name"], "f.bin");
    EXPECT_EQ((*got)["mime"], "application/x-test");
    EXPECT_EQ(lv::base64_decode((*got)["data"].get<std::string>()).value(), data);
    // A cached file lies in the profile's files directory under the hex form of its SHA-256, taken
    // from the reference in the message.
    const fs::path cached = bob->account().profile_dir / "files" /
                            lv::hex_encode(json_get_bytes(ref, "sha256").value());
    // Checked in both directions: the empty file and the single byte must leave a copy, and the
    // one of kMaxCachedFile + 1 bytes must not.
    EXPECT_EQ(fs::exists(cached), size <= kMaxCachedFile);
    // Alice's own copy reads back through her server too.
    auto own = dispatch_command(alice->client, "file_data", {{"chat", to_bob}, {"msg", msg}});
    ASSERT_TRUE(own.ok()) << own.error().text();
    EXPECT_EQ((*own)["data"], (*got)["data"]);
  }
  // One byte more than the largest size is refused, and the error names the file so that the
  // sender knows which one it was.
  auto over = dispatch_command(
      alice->client, "send_files",
      {{"chat", to_bob},
       {"files", json::array({{{"name", "x"},
                               {"data", lv::base64_encode(lv::Bytes(kMaxMediaChunk + 1))}}})}});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "x is over 64 MiB, the most a file can be");
}

TEST_F(FilesFederated, CaptionsAndSeveralFiles) {
  const json one =
      json::array({{{"name", "a.txt"}, {"data", lv::base64_encode(lv::random_bytes(3))}}});
  // The first file is the same as in the list above. None of these files has a mime, which
  // send_files accepts.
  const json two =
      json::array({one[0], {{"name", "b.txt"}, {"data", lv::base64_encode(lv::random_bytes(4))}}});
  // body is what both profiles have to store for the caption. Blanks around it are cut, so "  look
  // " is kept as "look", and a caption of blanks gives the same empty body as none at all.
  struct Case {
    json files;
    std::string caption, body;
    size_t count;
  } cases[] = {
      {one, " \t ", "", 1},  // a lone file: stored without a body
      {one, "  look  ", "look", 1},
      {two, "", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    const std::string msg = send_files(c.files, c.caption);
    const StoredMessage& got = find_chat(bob->account().chats, to_alice)->messages.back();
    // A message has one id on both sides, which is why the id read from Bob's chat can be looked
    // up in Alice's as well.
    EXPECT_EQ(got.id, msg);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.files().size(), c.count);
    const StoredMessage& mine = find_chat(alice->account().chats, to_bob)->messages.back();
    EXPECT_EQ(mine.id, msg);
    EXPECT_TRUE(mine.out);
    EXPECT_EQ(mine.body, c.body);
    // An ASSERT, since the loop below indexes both lists by the same number.
    ASSERT_EQ(mine.files().size(), got.files().size());
    for (size_t i = 0; i < c.count; ++i)
      EXPECT_EQ(write_json_text(mine.files()[i]).value(), write_json_text(got.files()[i]).value());
    for (size_t i = 0; i < c.count; ++i) {
      // The index chooses among the files of one message, counted from 0 in the order they were
      // sent.
      auto file = dispatch_command(bob->client, "file_data",
                                   {{"chat", to_alice}, {"msg", msg}, {"index", i}});
      ASSERT_TRUE(file.ok()) << file.error().text();
      // Both values are base64 text of the same bytes, so the strings can be compared without
      // decoding.
      EXPECT_EQ((*file)["data"], c.files[i]["data"]);
    }
  }
}

// The smallest PNG: one transparent pixel.
lv::Bytes png() {
  return lv::base64_decode(
             "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJR"
             "U5ErkJggg==")
      .value();
}

TEST_F(FilesFederated, APictureAsAFileAndAsAPreviewPicture) {
  const std::string as_file = send_files(json::array(
      {{{"name", "dot.png"}, {"mime", "image/png"}, {"data", lv::base64_encode(png())}},
       {{"name", "two.txt"}, {"data", lv::base64_encode(lv::to_bytes(std::string_view("2")))}}}));
  const Chat& chat = *find_chat(bob->account().chats, to_alice);
  EXPECT_EQ(chat.messages.back().files().size(), 2u);
  // Without an index file_data answers with the first file, here the picture and not two.txt.
  auto got = dispatch_command(bob->client, "file_data", {{"chat", to_alice}, {"msg", as_file}});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ((*got)["mime"], "image/png");
  EXPECT_EQ(lv::base64_decode((*got)["data"].get<std::string>()).value(), png());

  // A text whose preview carries the picture: send uploads it under the
  // name "preview" and Bob reads it back through his own server.
  const std::string link = "https://example.org/";
  auto sent = dispatch_command(
      alice->client, "send",
      {{"chat", to_bob},
       {"text", "see " + link},
       {"preview",
        {{"url", link},
         {"title", "Example"},
         {"image", {{"mime", "image/png"}, {"data", lv::base64_encode(png())}}}}}});
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  const StoredMessage& mine = find_chat(alice->account().chats, to_bob)->messages.back();
  ASSERT_EQ(mine.previews().size(), 1u);
  // The stored preview holds a reference to the uploaded picture, with a name and a mime like
  // those of an attached file.
  const JsonValue* image = json_get(mine.previews()[0], "image");
  ASSERT_TRUE(image);
  EXPECT_EQ(json_get_text(*image, "name").value(), "preview");
  EXPECT_EQ(json_get_text(*image, "mime").value(), "image/png");
  poll(bob->account());
  const StoredMessage& theirs = find_chat(bob->account().chats, to_alice)->messages.back();
  EXPECT_EQ(theirs.id, mine.id);
  // Alice's id works in Bob's profile, as the line above has just shown. The chat has to be named
  // by Bob's own key for it.
  auto picture =
      dispatch_command(bob->client, "preview_image", {{"chat", to_alice}, {"msg", mine.id}});
  ASSERT_TRUE(picture.ok()) << picture.error().text();
  EXPECT_EQ((*picture)["mime"], "image/png");
  EXPECT_EQ(lv::base64_decode((*picture)["data"].get<std::string>()).value(), png());

  // A picture over 1,000,000 bytes is left out; the text still goes.
  sent = dispatch_command(
      alice->client, "send",
      {{"chat", to_bob},
       {"text", link},
       {"preview",
        {{"url", link},
         {"image",
          {{"mime", "image/png"}, {"data", lv::base64_encode(lv::random_bytes(1'000'001))}}}}}});
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  const StoredMessage& big = find_chat(alice->account().chats, to_bob)->messages.back();
  ASSERT_EQ(big.previews().size(), 1u);
  // Only the image is dropped, while the preview with its link stays. Bob's request below
  // therefore finds the message and fails for want of a picture.
  EXPECT_FALSE(json_get(big.previews()[0], "image"));
  poll(bob->account());
  picture = dispatch_command(bob->client, "preview_image", {{"chat", to_alice}, {"msg", big.id}});
  ASSERT_FALSE(picture.ok());
  EXPECT_EQ(picture.error().text(), "no such picture");
}

TEST_F(FilesFederated, ASwappedBlobIsRefused) {
  // Both files have 50 bytes, so their length can't tell them apart and only the contents differ.
  const std::string first =
      send_files(json::array({{{"name", "a"}, {"data", lv::base64_encode(lv::random_bytes(50))}}}));
  const std::string second =
      send_files(json::array({{{"name", "b"}, {"data", lv::base64_encode(lv::random_bytes(50))}}}));
  // change() gives write access to the stored chat, so the edit below is what file_data will read.
  Chat& chat = *bob->account().chats.change(to_alice);
  // The first message now names the second's blob (as a server that swapped
  // them would deliver it).
  StoredMessage* m = find_message(chat.messages, first);
  ASSERT_TRUE(m);
  // The reference is rebuilt member by member with only "id" taken from the second message. The
  // first file's hash then stands beside the second file's blob, and the download has to notice
  // that they don't belong together.
  JsonValue swapped = JsonValue::map();
  for (const JsonMember& member : m->files()[0].as_map())
    swapped.push_member(
        member.key, member.key == "id" ? clone_json_value(*json_get(
                                             find_message(chat.messages, second)->files()[0], "id"))
                                       : clone_json_value(member.value));
  // Assigned only after the loop, which was still reading the old reference.
  m->extras.change().files[0] = std::move(swapped);
  auto got = dispatch_command(bob->client, "file_data", {{"chat", to_alice}, {"msg", first}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "the file doesn't match its hash");
}

TEST_F(FilesFederated, AnExpiredFile) {
  // A server of its own, because the one-second life is set for the whole server and would end the
  // files of other tests too.
  TestHomeserver c("c.test", TestHomeserver::Options{{}, {"--media-ttl", "1"}});
  ASSERT_TRUE(c.ok()) << c.error();
  auto carol = testing::register_on(c.url(), "carol");
  AccountState& st = carol.account();
  auto refs = upload_media(st, lv::random_bytes(10), "old.txt", "");
  ASSERT_TRUE(refs.ok()) << refs.error().text();
  // The chat and its message are put together by hand with an invented contact. file_data needs
  // just a stored message holding the reference, so no second account has to send one. The chat
  // goes in first, as the message is added to it by key.
  Chat chat;
  chat.peer = "gv:x";
  insert_chat(st.chats, "d:gv:x", std::move(chat));
  StoredMessage m;
  m.id = "m1";
  m.from = "gv:x";
  m.extras.change().files.push_back(std::move(refs->front()));
  push_message(*st.chats.change("d:gv:x"), std::move(m));
  ::sleep(2);  // pacing: past the file's one-second life on the server
  auto got = dispatch_command(carol.client, "file_data", {{"chat", "d:gv:x"}, {"msg", "m1"}});
  ASSERT_FALSE(got.ok());
  // An expired file has its own error text, unlike the hash mismatch of a blob that is there but
  // wrong.
  EXPECT_EQ(got.error().text(), "this file has expired");
}

TEST_F(FilesFederated, AReportCarriesTheSendersOwnEnvelope) {
  AccountState& bo = bob->account();
  auto sent = dispatch_command(alice->client, "send", {{"chat", to_bob}, {"text", "buy now"}});
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  poll(bo);
  const Chat& chat = *find_chat(bo.chats, to_alice);
  ASSERT_FALSE(chat.messages.empty());
  const StoredMessage& m = chat.messages.back();
  ASSERT_EQ(m.from, alice->account().id);
  // The signed envelopes kept for this chat, as JSON text with the newest last. It is a reference,
  // so the changes below alter what the report command finds.
  std::vector<std::string>& originals = bo.signed_originals[to_alice];
  ASSERT_FALSE(originals.empty());
  // A copy, because adding to the vector may move its strings, and this text is searched for and
  // compared later.
  const std::string alices = originals.back();

  // Someone else's well-signed envelope reusing the message's id, newer than
  // Alice's: it is not her message.
  SigningKey mallory = SigningKey::generate();
  // The message id is bytes inside an envelope and base64url text in the profile, so it is decoded
  // here. The claimed account and the signing key are not Alice's, though the signature itself is
  // sound.
  JsonValue forged_body =
      json_object({{"id", json_text("gv:mallorymallorymallorymall")},
                   {"ts", json_uint(server_now())},
                   {"c", json_object({{"t", json_text("text")},
                                      {"id", JsonValue::bytes(lv::base64url_decode(m.id).value())},
                                      {"ts", json_uint(1)},
                                      {"body", json_text("something else")}})}});
  // Added at the end, where a search for the newest envelope with this message id would meet it
  // first.
  originals.push_back(envelope_json_text(sign_object("app-message", forged_body, mallory).value()));

  // Reports of other tests may be on the server already, so only the growth of the list counts.
  const size_t before = json_get_array(reports(*b), "reports").value()->size();
  // Nobody is named as the one reported: that comes from the sender of the message. The reason is
  // trimmed, so "  spam  " arrives as "spam".
  auto reported =
      dispatch_command(bob->client, "report",
                       {{"chat", to_alice}, {"msgs", json::array({m.id})}, {"reason", "  spam  "}});
  ASSERT_TRUE(reported.ok()) << reported.error().text();
  // Kept in a variable because the references taken below point into it.
  const JsonValue all = reports(*b);
  const JsonArray& got = *json_get_array(all, "reports").value();
  ASSERT_EQ(got.size(), before + 1);
  const JsonValue* report = json_get(got.back(), "report");
  ASSERT_TRUE(report);
  EXPECT_EQ(json_get_text(*report, "reporter").value(), bo.id);
  EXPECT_EQ(json_get_text(*report, "reported").value(), alice->account().id);
  EXPECT_EQ(json_get_text(*report, "reason").value(), "spam");
  const JsonArray& evidence = *json_get_array(*report, "evidence").value();
  ASSERT_EQ(evidence.size(), 1u);
  const JsonValue* msg = json_get(evidence[0], "msg");
  ASSERT_TRUE(msg);
  // The text has to match Alice's kept envelope exactly, so the later one with the same message id
  // was passed over.
  EXPECT_EQ(write_json_text(*msg).value(), alices);
  // The envelope is Alice's and verifies under its key.
  SignedEnvelope env = read_signed_envelope(*msg).value();
  // The key is read from the envelope itself, so this shows only that the signature is sound. The
  // account id in the signed body, checked next, ties it to Alice.
  EXPECT_TRUE(verify_signed(env, "app-message", envelope_signer_key(env).value()).ok());
  EXPECT_EQ(json_get_text(parse_json_bytes(std::string_view(env.b)).value(), "id").value(),
            alice->account().id);

  // With only the forged envelope kept, there is nothing to prove it with.
  originals.erase(std::find(originals.begin(), originals.end(), alices));
  auto unproven =
      dispatch_command(bob->client, "report",
                       {{"chat", to_alice}, {"msgs", json::array({m.id})}, {"reason", "spam"}});
  ASSERT_FALSE(unproven.ok());
  EXPECT_EQ(unproven.error().text(),
            "this device doesn't have the signed original of that message, so it can't be proven");
  // Still one more than at the start: the refused report never reached the server's list.
  EXPECT_EQ(json_get_array(reports(*b), "reports").value()->size(), before + 1);
}

TEST_F(FilesFederated, ReportingAndBlocking) {
  AccountState& bo = bob->account();
  // The first case names nobody either, yet the answer is about the reason, so the reason is
  // checked before the person. An unknown handle is quoted as typed, capitals included.
  struct Case {
    json args;
    std::string want;
  } refusals[] = {
      {{{"chat", to_alice}, {"reason", " "}}, "say what's wrong, for the admin"},
      {{{"chat", to_alice}, {"reason", "x"}}, "who are you reporting?"},
      {{{"chat", to_alice}, {"reason", "x"}, {"who", bo.id}}, "that's you"},
      {{{"chat", to_alice}, {"reason", "x"}, {"who", "@NOBODY.b.test"}},
       "no one called @NOBODY.b.test here"},
      {{{"chat", to_alice}, {"reason", "x"}, {"msgs", json::array({"nope"})}}, "no such message"},
  };
  for (const Case& c : refusals) {
    auto got = dispatch_command(bob->client, "report", c.args);
    ASSERT_FALSE(got.ok()) << c.args.dump();
    EXPECT_EQ(got.error().text(), c.want) << c.args.dump();
  }
  const size_t before = json_get_array(reports(*b), "reports").value()->size();
  // Read before the block, because the chat goes with it and the group's id could no longer be
  // looked up.
  const std::string direct = direct_group_of(bo, to_alice);
  ASSERT_FALSE(direct.empty());
  // Without this check, the group's absence after the block would prove nothing.
  ASSERT_TRUE(has(registered_groups(*b, bo.id), direct));
  // By handle, no messages, and blocking her: the chat goes, she is blocked,
  // and Bob's server no longer delivers the chat's group to him.
  auto got = dispatch_command(bob->client, "report",
                              {{"chat", to_alice},
                               {"reason", "abuse"},
                               {"who", "@" + alice->account().handle},
                               {"forward", false},
                               {"block", true}});
  ASSERT_TRUE(got.ok()) << got.error().text();
  const JsonValue all = reports(*b);
  const JsonArray& list = *json_get_array(all, "reports").value();
  ASSERT_EQ(list.size(), before + 1);
  // No messages were named, so the report has no evidence member at all, which is not the same as
  // an empty list.
  EXPECT_EQ(json_get(*json_get(list.back(), "report"), "evidence"), nullptr);
  EXPECT_EQ(bo.peers.at(alice->account().id).state, ContactState::blocked);
  EXPECT_FALSE(find_chat(bo.chats, to_alice));
  EXPECT_FALSE(has(registered_groups(*b, bo.id), direct));
  // Blocking ends the delivery on Bob's side only. Alice's server still has the group registered
  // for her.
  EXPECT_TRUE(has(registered_groups(*a, alice->account().id), direct));

  // With a group chat the report goes out, then the block fails.
  const std::string group = "g:" + lv::base64url_encode(lv::random_bytes(32));
  Chat g;
  g.kind = ChatKind::group;
  insert_chat(bo.chats, group, std::move(g));
  auto in_group = dispatch_command(
      bob->client, "report",
      {{"chat", group}, {"reason", "abuse"}, {"who", alice->account().id}, {"block", true}});
  ASSERT_FALSE(in_group.ok());
  EXPECT_EQ(in_group.error().text(), "that's not a chat with one contact");
  // One report from the block above and one from this command, which sent it before it returned
  // the error. Trying again after such an error would therefore report twice.
  EXPECT_EQ(json_get_array(reports(*b), "reports").value()->size(), before + 2);
}

TEST_F(FilesFederated, RemovingAContactEndsTheChatAndItsDelivery) {
  AccountState& bo = bob->account();
  const std::string direct = direct_group_of(bo, to_alice);
  ASSERT_TRUE(has(registered_groups(*b, bo.id), direct));
  auto removed = dispatch_command(bob->client, "remove_contact", {{"chat", to_alice}});
  ASSERT_TRUE(removed.ok()) << removed.error().text();
  EXPECT_TRUE(removed->is_null());
  EXPECT_FALSE(bo.peers.count(alice->account().id));
  EXPECT_FALSE(find_chat(bo.chats, to_alice));
  EXPECT_FALSE(has(registered_groups(*b, bo.id), direct));
  // Read back from disk, to show that the removal was saved and not only made in memory.
  AccountState reloaded = load_profile_state(bo.profile_dir).value();
  EXPECT_FALSE(reloaded.peers.count(alice->account().id));
  EXPECT_FALSE(find_chat(reloaded.chats, to_alice));
  auto listed = call_client_api(bo.session, "GET", "contacts");
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  // Alice was Bob's only contact, so the list on his server has to be empty now, not just shorter.
  EXPECT_TRUE(json_get_array(*listed, "items").value()->empty());
  // Nobody left to remove.
  auto again = dispatch_command(bob->client, "remove_contact", {{"chat", to_alice}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "no contact " + alice->account().handle + " (run sync first?)");
}

TEST_F(FilesFederated, AHistoryOfSignedOriginalsRefillsAnEmptiedProfile) {
  for (int i = 0; i < 5; ++i) {
    auto sent = dispatch_command(alice->client, "send",
                                 {{"chat", to_bob}, {"text", "from alice " + std::to_string(i)}});
    ASSERT_TRUE(sent.ok()) << sent.error().text();
    auto back = dispatch_command(bob->client, "send",
                                 {{"chat", to_alice}, {"text", "from bob " + std::to_string(i)}});
    ASSERT_TRUE(back.ok()) << back.error().text();
  }
  // Bob polls only after the loop, so the order of his chat can differ from the order in which the
  // messages were written.
  poll(bob->account());
  send_files(json::array({{{"name", "f"}, {"data", lv::base64_encode(lv::random_bytes(5))}}}));
  AccountState& bo = bob->account();
  std::vector<StoredMessage> want;
  // System lines are left out, since the history carries signed messages only. The rest is copied,
  // so later changes to the chat don't touch it.
  for (const StoredMessage& m : find_chat(bo.chats, to_alice)->messages)
    if (!m.system) want.push_back(m);
  const std::vector<std::string> originals = bo.signed_originals[to_alice];
  // Five texts from each side and the one file message.
  ASSERT_EQ(want.size(), 11u);
  // Bob's own messages were stored as he sent them, Alice's as they came: the
  // import files them all by their time, keeping the kept order for ties.
  std::stable_sort(want.begin(), want.end(),
                   [](const StoredMessage& x, const StoredMessage& y) { return x.ts < y.ts; });

  // The history is one JSON object on each line: first a header with the account's id, then the
  // chat, then its messages. The kept envelopes are pasted in as they are, being JSON already, so
  // the signed text isn't written anew.
  std::string text = write_json_text(json_object({{"t", json_text("history")},
                                                  {"v", json_uint(1)},
                                                  {"id", json_text(bo.id)},
                                                  {"made", json_uint(1)}}))
                         .value() +
                     "\n";
  // The chat is named by the bare id of the contact, without the "d:" its key has in the profile.
  // The import has to put that back, as the chat is looked up under to_alice below.
  text += write_json_text(json_object({{"t", json_text("chat")},
                                       {"chat", json_text(alice->account().id)},
                                       {"kind", json_text("direct")}}))
              .value() +
          "\n";
  // Every line twice: the second time they are duplicates.
  for (int pass = 0; pass < 2; ++pass)
    for (const std::string& original : originals)
      text += "{\"chat\":" + write_json_text(json_text(alice->account().id)).value() +
              ",\"msg\":" + original + ",\"t\":\"msg\"}\n";

  // The same account with its chats and originals emptied.
  AccountState fresh = load_profile_state(bo.profile_dir).value();
  // Both stores are emptied, so whatever is found below came from the import. This state shares
  // Bob's profile directory: the import's save replaces his files, while bo in memory stays as it
  // was.
  fresh.chats.clear();
  fresh.signed_originals.clear();
  auto counts = import_history(fresh, lv::to_bytes(text));
  ASSERT_TRUE(counts.ok()) << counts.error().text();
  // The text holds twice as many message lines as there are originals. The repeats count neither
  // as imported nor as skipped.
  EXPECT_EQ(counts->imported, originals.size());
  EXPECT_EQ(counts->skipped, 0u);
  EXPECT_EQ(counts->chats, 1u);
  const Chat* chat = find_chat(fresh.chats, to_alice);
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->messages.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(chat->messages[i].id, want[i].id) << i;
    EXPECT_EQ(chat->messages[i].body, want[i].body) << i;
    // The history lines don't say who sent a message, so the direction has to be worked out again
    // from the envelope and the account.
    EXPECT_EQ(chat->messages[i].out, want[i].out) << i;
    EXPECT_EQ(chat->messages[i].files(), want[i].files()) << i;
  }
  // The originals are kept again too, once each in spite of the doubled lines, so these messages
  // can still be reported or exported.
  EXPECT_EQ(fresh.signed_originals[to_alice].size(), originals.size());
  // Saved: a fresh load holds the same.
  EXPECT_EQ(find_chat(load_profile_state(bo.profile_dir).value().chats, to_alice)->messages.size(),
            want.size());
}

}  // namespace
}  // namespace lorvane
