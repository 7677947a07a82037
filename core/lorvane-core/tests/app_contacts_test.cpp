// The contact command rows that need no second account: invite arguments as
// sent, the own QR code and presence, what a verification shows, the code
// check of confirm_verify, pictures of groups, a hostile homeserver's
// answers to add and to profile fetches, and publish_profile's checks and
// retries against a scripted homeserver.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "app.h"
#include "app/contacts.h"
#include "client/contacts.h"
#include "client/profiles.h"
#include "client/store.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "signed.h"
#include "support/session_accounts.h"
#include "support/session_chains.h"
#include "support/session_fake_server.h"

namespace lorvane {
namespace {

using nlohmann::json;
using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeServer;
using testing::fresh_dir;
using testing::json_reply;

// Builds a signed-in Client without a single request: the id is a fixed text with no chain behind
// it, which is enough for rows that never look up their own chain. The MLS identity is made from
// `device` first, because the key is then moved into the account state and can't be used
// afterwards.
Client signed_in_client(const std::string& url) {
  const std::string id = "gv:zzzzzzzzzzzzzzzzzzzzzzzz";
  SigningKey device = SigningKey::generate();
  auto mls = new_mls_identity(id, device, std::nullopt);
  Client c(fresh_dir("client"));
  c.account_state = new_account_state(c.profile_dir, new_api_session(url), "fake.test", id,
                                      "me.fake.test", std::move(device), std::move(*mls));
  return c;
}

TEST(CreateInvite, ArgumentsAsSent) {
  // The same reply goes to whatever is asked, so what the cases vary is just the request body.
  FakeServer server([](const FakeRequest&) {
    return json_reply(json_object({{"code", json_text("Xy-1")}}));
  });
  Client c = signed_in_client(server.url());
  struct Case {
    json args;
    std::string body;
  };
  // The rules behind the table: `public` is true for the JSON value true and nothing else, so
  // "yes" and 1 send false. `uses` is sent when it is a whole number from 0 up; -1, 2.5 and "4"
  // are left out rather than refused. Zero is a value of its own and must not be dropped as if it
  // were missing. Arguments that aren't an object count as none.
  const std::vector<Case> cases = {
      {json::object(), R"({"public":false})"},
      {{{"uses", 3}, {"public", true}}, R"({"public":true,"uses":3})"},
      {{{"uses", 0}}, R"({"public":false,"uses":0})"},
      {{{"uses", -1}, {"public", "yes"}}, R"({"public":false})"},
      {{{"uses", 2.5}, {"public", 1}}, R"({"public":false})"},
      {{{"uses", "4"}}, R"({"public":false})"},
      {json::array(), R"({"public":false})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args.dump());
    auto made = create_invite_row(c, k.args);
    ASSERT_TRUE(made.ok()) << made.error().text();
    // The answer isn't the bare code but the text to hand on: "@", the own handle, "::" and the
    // code.
    EXPECT_EQ(*made, "@me.fake.test::Xy-1");
    // The cases share one server, so the latest request is the one to look at. The body is
    // compared as exact text, which also pins the member order and the absence of blanks.
    EXPECT_EQ(server.requests_to("invites/create").back().body, k.body);
  }
  // 9007199254740992 is 2^53, the first whole number past the range in which a double holds every
  // integer exactly. Unlike -1 it isn't dropped but refused, and the unchanged request count shows
  // that this happens before sending.
  const size_t sent = server.requests().size();
  auto huge = create_invite_row(c, {{"uses", 9007199254740992ull}});
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(server.requests().size(), sent);
  // A reply without a code.
  FakeServer empty([](const FakeRequest&) { return json_reply(JsonValue::map()); });
  Client d = signed_in_client(empty.url());
  // A successful status isn't enough: a reply without its `code` becomes an error, not an invite
  // with an empty code.
  EXPECT_EQ(create_invite_row(d, {}).error().text(), "missing text field \"code\"");
  Client none(fresh_dir("none"));
  EXPECT_EQ(create_invite_row(none, {}).error().text(), "not signed in");
}

TEST(OwnRows, QrAndPresence) {
  Client none(fresh_dir("none"));
  EXPECT_EQ(verify_qr_row(none, {}).error().text(), "not signed in");
  EXPECT_EQ(my_presence_row(none, {}).error().text(), "not signed in");
  // No scripted server stands behind this address, so the rows below have to answer from the
  // account state alone.
  Client c = signed_in_client("http://127.0.0.1:9");
  auto qr = verify_qr_row(c, {});
  ASSERT_TRUE(qr.ok());
  ASSERT_TRUE((*qr)["qr"].is_string());
  // rfind with position 0 looks at the start only, so this is a starts-with test: the picture must
  // begin with the svg element itself, with nothing before it.
  EXPECT_EQ((*qr)["qr"].get<std::string>().rfind("<svg", 0), 0u) << (*qr)["qr"];
  // Beside the picture, the text it holds, for a computer without a camera.
  EXPECT_EQ((*qr)["text"], c.account_state->id);
  // Exactly the picture and its text: a further member would fail here.
  EXPECT_EQ(qr->size(), 2u);
  c.account_state->presence = Presence{"busy", "in a meeting"};
  EXPECT_EQ(*my_presence_row(c, {}), (json{{"state", "busy"}, {"status", "in a meeting"}}));
}

TEST(VerifyRows, StatusAndTheCodeCheck) {
  Client c = signed_in_client("http://127.0.0.1:9");
  // The rounds are put into the state by hand, which gives every stage of a verification without a
  // second account to talk to.
  auto& rounds = c.account_state->rounds;
  VerifyRound waiting;
  waiting.retry = true;
  VerifyRound code;
  code.outcome = VerifyRound::Outcome::code;
  code.outcome_text = "ABCD-1234";
  VerifyRound failed;
  failed.outcome = VerifyRound::Outcome::failure;
  failed.outcome_text = "the codes didn't match";
  rounds["d:w"] = waiting;
  rounds["d:c"] = code;
  rounds["d:f"] = failed;

  struct Case {
    std::string chat;
    json want;
  };
  // A round without an outcome reads as waiting. `retry` is part of the waiting and code answers
  // but not of the failed one, which has `why` instead. A chat without a round gives null, not an
  // error.
  const std::vector<Case> cases = {
      {"d:w", {{"state", "waiting"}, {"retry", true}}},
      {"d:c", {{"state", "code"}, {"code", "ABCD-1234"}, {"retry", false}}},
      {"d:f", {{"state", "failed"}, {"why", "the codes didn't match"}}},
      {"d:none", nullptr},
      {"w", nullptr},  // the text is the chat id itself, never resolved
  };
  for (const Case& k : cases)
    EXPECT_EQ(*verify_status_row(c, {{"chat", k.chat}}), k.want) << k.chat;

  // A confirmation may name the code the person compared. If the round's code isn't that one any
  // more, the confirmation is refused, so nobody confirms a code they haven't seen. Here the last
  // digit differs: 1235 was compared, 1234 is shown.
  const std::string changed = "The code changed. Compare the new one.";
  EXPECT_EQ(confirm_verify_row(c, {{"chat", "d:c"}, {"matches", true}, {"code", "ABCD-1235"}})
                .error()
                .text(),
            changed);
  // A round that is still waiting shows no code, so whatever code is passed counts as changed.
  EXPECT_EQ(confirm_verify_row(c, {{"chat", "d:w"}, {"matches", true}, {"code", "ABCD-1234"}})
                .error()
                .text(),
            changed);
  // `matches` has no default and must be a boolean. Neither leaving it out nor sending 1 can be
  // taken for a yes or a no.
  EXPECT_EQ(confirm_verify_row(c, {{"chat", "d:c"}}).error().text(),
            "missing argument \"matches\"");
  EXPECT_EQ(confirm_verify_row(c, {{"chat", "d:c"}, {"matches", 1}}).error().text(),
            "missing argument \"matches\"");
  // A code that is still the shown one passes the check, as does no code.
  for (const json& args : {json{{"chat", "d:c"}, {"matches", false}, {"code", "ABCD-1234"}},
                           json{{"chat", "d:w"}, {"matches", true}}}) {
    // This Client has no contacts, so getting as far as the contact lookup is the sign that the
    // code check was passed. The second case sends no code, which skips the comparison even though
    // the round is still waiting.
    auto r = confirm_verify_row(c, args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "no contact " + args["chat"].get<std::string>() + " (run sync first?)");
  }
  Client none(fresh_dir("none"));
  // The argument is checked before the account: signed out and without a chat, the missing
  // argument is what gets reported.
  EXPECT_EQ(verify_status_row(none, json::object()).error().text(), "missing argument \"chat\"");
  EXPECT_EQ(verify_status_row(none, {{"chat", "d:c"}}).error().text(), "not signed in");
}

TEST(AvatarRow, GroupChatsAnswerTheirOwnPicture) {
  // The server knows no profile. It is there to count requests and to give the last lookup its
  // 404.
  FakeServer server([](const FakeRequest&) { return testing::api_error_reply(404, "no-profile"); });
  Client c = signed_in_client(server.url());
  Chat with;
  with.kind = ChatKind::group;
  with.picture = ChatPicture{"image/png", lv::Bytes{1, 2, 3}};
  Chat without;
  without.kind = ChatKind::group;
  Chat svg;
  svg.kind = ChatKind::group;
  svg.picture = ChatPicture{"image/svg+xml", lv::Bytes{'<', 's'}};
  c.account_state->chats.emplace("g:with", std::move(with));
  c.account_state->chats.emplace("g:without", std::move(without));
  c.account_state->chats.emplace("g:svg", std::move(svg));
  // The bytes 1, 2, 3 make the six-bit groups 0, 16, 8, 3, which base64 writes as AQID.
  EXPECT_EQ(*avatar_row(c, {{"id", "g:with"}}), "data:image/png;base64,AQID");
  EXPECT_TRUE(avatar_row(c, {{"id", "g:without"}})->is_null());
  // A stored picture of type SVG is treated like no picture: null, and no data URL of that type is
  // handed out.
  EXPECT_TRUE(avatar_row(c, {{"id", "g:svg"}})->is_null());
  // Group pictures come from the chat state. This has to be checked before the "me" lookup below,
  // which does ask the server.
  EXPECT_TRUE(server.requests().empty());
  // No profile published: null, after asking.
  EXPECT_TRUE(avatar_row(c, {{"id", "me"}})->is_null());
  // "me" stands for the own account's id, whose colon travels as %3A in the path.
  EXPECT_EQ(server.requests_to("profile/gv%3Azzzzzzzzzzzzzzzzzzzzzzzz?home=").size(), 1u);
  EXPECT_EQ(avatar_row(c, json::object()).error().text(), "missing argument \"id\"");
}

// A homeserver that answers with an account whose chain names another
// handle, profiles that aren't the asked account's or aren't signed by its
// devices, and older versions of a profile.
TEST(HostileHomeserver, AddAndProfileRefuseWhatDoesntFit) {
  testing::TestAccount other("other.example");
  SigningKey stranger = SigningKey::generate();
  // The handler reads the variables below by reference and under this lock, and the test changes
  // them between requests under the same lock. They are declared before the server so that they
  // outlive it.
  std::mutex mu;
  JsonValue resolve_reply = json_object({{"id", json_text(other.id)}});
  const SigningKey* profile_signer = &stranger;
  std::string profile_id = "gv:bbbbbbbbbbbbbbbbbbbbbbbb";
  uint64_t profile_v = 5;
  FakeServer server([&](const FakeRequest& r) {
    std::lock_guard<std::mutex> l(mu);
    if (r.op().rfind("resolve/", 0) == 0) return json_reply(resolve_reply);
    if (r.op().rfind("chain/", 0) == 0) {
      JsonValue list = JsonValue::array();
      for (const auto& e : other.chain) list.push_element(envelope_to_json(e));
      return json_reply(json_object({{"entries", std::move(list)}}));
    }
    if (r.op().rfind("profile/", 0) == 0) {
      // The profile is signed anew for each request, so a change of id, version or signer takes
      // effect with the next fetch. The name repeats the version ("v5"), which lets a test tell
      // which one it got.
      auto env = sign_object("profile",
                             json_object({{"id", json_text(profile_id)},
                                          {"v", json_uint(profile_v)},
                                          {"name", json_text("v" + std::to_string(profile_v))}}),
                             *profile_signer);
      return json_reply(json_object({{"profile", envelope_to_json(*env)}}));
    }
    return testing::api_error_reply(404, "not-found");
  });
  Client c = signed_in_client(server.url());
  AccountState& a = *c.account_state;
  // The first reply to the lookup names an account but no home server, and adding stops there.
  auto add = add_row(c, {{"code", "@x.example::abc"}});
  ASSERT_FALSE(add.ok());
  EXPECT_EQ(add.error().text(), "missing text field \"home\"");
  {
    std::lock_guard<std::mutex> l(mu);
    resolve_reply = json_object({{"id", json_text(other.id)}, {"home", json_text("fake.test")}});
  }
  // The reply is complete now, but x.example leads to an account whose chain says other.example.
  // Both directions have to agree before a handle is believed.
  add = add_row(c, {{"code", "@x.example::abc"}});
  ASSERT_FALSE(add.ok());
  EXPECT_EQ(add.error().text(), "x.example doesn't point back at itself; refusing to add it");
  // The refusal comes before anything is sent or stored: no contact request went out and no peer
  // was added.
  EXPECT_TRUE(server.requests_to("contacts/request").empty());
  EXPECT_TRUE(a.peers.empty());

  // The profile is wrong twice at this point: a foreign id and a stranger's signature. The error
  // is about the id, so that is compared first.
  auto fetched = fetch_profile(a, other.id, true);
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().text(), "the server sent someone else's profile");
  {
    std::lock_guard<std::mutex> l(mu);
    profile_id = other.id;
  }
  // The id is right now and the signature still the stranger's, which leaves the second check to
  // refuse it.
  fetched = fetch_profile(a, other.id, true);
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().text(), "that profile isn't signed by one of their devices");
  // Refused profiles must not be cached, or the next lookup without a refresh would show them.
  EXPECT_TRUE(a.profiles.empty());
  // The profile row hides the errors: nothing cached, null.
  EXPECT_TRUE(profile_row(c, {{"id", other.id}, {"refresh", true}})->is_null());

  {
    std::lock_guard<std::mutex> l(mu);
    profile_signer = &other.device;
  }
  // The signer is now the device on the served chain, so the same version 5 that was refused above
  // is accepted.
  fetched = fetch_profile(a, other.id, true);
  ASSERT_TRUE(fetched.ok()) << fetched.error().text();
  EXPECT_EQ((*fetched)->name, "v5");
  // An older version served later never replaces the cached one.
  {
    std::lock_guard<std::mutex> l(mu);
    profile_v = 4;
  }
  // The server now offers version 4. That isn't an error for the caller: the fetch succeeds and
  // answers the cached version 5, so a server can't roll a profile back.
  fetched = fetch_profile(a, other.id, true);
  ASSERT_TRUE(fetched.ok());
  EXPECT_EQ((*fetched)->v, 5u);
  EXPECT_EQ(cached_profile(a, other.id)->name, "v5");
  const size_t asked = server.requests().size();
  // Without the refresh flag a cached profile is enough; the request count stays where it was.
  EXPECT_EQ(fetch_profile(a, other.id, false).value()->v, 5u);
  EXPECT_EQ(server.requests().size(), asked);
}

TEST(AvatarRow, ProfilePicturesAreCheckedAndCached) {
  testing::TestAccount other("pic.example");
  // A complete image isn't needed: the row answers these seven bytes once their hash fits the
  // profile.
  const lv::Bytes picture = {0x89, 'P', 'N', 'G', 1, 2, 3};
  std::mutex mu;
  lv::Bytes served = picture;
  FakeServer server([&](const FakeRequest& r) {
    std::lock_guard<std::mutex> l(mu);
    if (r.op().rfind("chain/", 0) == 0) {
      JsonValue list = JsonValue::array();
      for (const auto& e : other.chain) list.push_element(envelope_to_json(e));
      return json_reply(json_object({{"entries", std::move(list)}}));
    }
    if (r.op().rfind("profile/", 0) == 0) {
      // The hash in the signed profile is that of `picture`, whatever `served` holds. Changing
      // `served` alone is therefore what makes the media server's answer wrong.
      JsonValue ref = json_object({{"server", json_text("media.example/x")},
                                   {"id", JsonValue::bytes(lv::Bytes{9, 9})},
                                   {"sha256", JsonValue::bytes(lv::sha256(lv::view(picture)))},
                                   {"mime", json_text("image/png")}});
      auto env = sign_object(
          "profile",
          json_object(
              {{"id", json_text(other.id)}, {"v", json_uint(1)}, {"avatar", std::move(ref)}}),
          other.device);
      return json_reply(json_object({{"profile", envelope_to_json(*env)}}));
    }
    if (r.op().rfind("media/", 0) == 0)
      return FakeReply{200, std::string(served.begin(), served.end())};
    return testing::api_error_reply(404, "not-found");
  });
  const std::string url = "data:image/png;base64," + lv::base64_encode(lv::view(picture));

  // A media server that serves other bytes: refused, nothing kept.
  {
    std::lock_guard<std::mutex> l(mu);
    served = {1, 2, 3};
  }
  Client c = signed_in_client(server.url());
  // A mismatch is an error, unlike a missing profile, which gives null in the test of group
  // pictures.
  auto bad = avatar_row(c, {{"id", other.id}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "that profile picture doesn't match its profile");
  // Pictures are kept under the hex SHA-256 of their bytes. The name looked for is the one the
  // profile promised, and nothing may have been written there.
  EXPECT_FALSE(std::filesystem::exists(c.profile_dir / "avatars" /
                                       lv::hex_encode(lv::view(lv::sha256(lv::view(picture))))));
  {
    std::lock_guard<std::mutex> l(mu);
    served = picture;
  }
  // The same Client asks again: the failed attempt isn't remembered, so a server that recovers is
  // believed.
  auto good = avatar_row(c, {{"id", other.id}});
  ASSERT_TRUE(good.ok()) << good.error().text();
  EXPECT_EQ(*good, url);
  // The slash in "media.example/x" travels as %2F, which keeps the server's name in one path
  // segment. The id bytes 9, 9 are CQk in base64url.
  auto media = server.requests_to("media/media.example%2Fx/CQk");
  // One request for the refused bytes and one for the right ones.
  EXPECT_EQ(media.size(), 2u);
  // From memory, then (in a fresh Client on the same folder) from the file.
  EXPECT_EQ(*avatar_row(c, {{"id", other.id}}), url);
  Client again = signed_in_client(server.url());
  // This Client starts with nothing in memory. Pointing its account at the first one's folder is
  // what lets it find the saved picture.
  again.account_state->profile_dir = c.profile_dir;
  EXPECT_EQ(*avatar_row(again, {{"id", other.id}}), url);
  // Still two: neither the answer from memory nor the one from the file asked the media server
  // again.
  EXPECT_EQ(server.requests_to("media/media.example%2Fx/CQk").size(), 2u);
}

// The own account whose chain a scripted homeserver serves.
Client client_of(const testing::TestAccount& me, const std::string& url) {
  // The device key is rebuilt from its seed, once for the MLS identity and once for the account
  // state, because `me` is const and keeps its own key. The server script goes on signing with
  // that one, and since the seed is the same, its profiles count as coming from this very device.
  auto mls = new_mls_identity(me.id, SigningKey::from_seed(lv::view(me.device.seed())).value(),
                              std::nullopt);
  Client c(fresh_dir("publisher"));
  c.account_state =
      new_account_state(c.profile_dir, new_api_session(url), "fake.test", me.id, me.handle,
                        SigningKey::from_seed(lv::view(me.device.seed())).value(), std::move(*mls));
  return c;
}

// The record bodies of every POST "profile" so far.
std::vector<JsonValue> published(FakeServer& server) {
  // There are two layers to undo: the request body holds an envelope under "profile", and the
  // envelope's `b` is the signed record as JSON text, which is parsed in turn. The list covers the
  // server's whole life, so tests count from a `before` and not from zero.
  std::vector<JsonValue> out;
  for (const auto& r : server.requests_to("profile")) {
    JsonValue body = parse_json_bytes(std::string_view(r.body)).value();
    SignedEnvelope env = read_signed_envelope(*json_get(body, "profile")).value();
    out.push_back(parse_json_bytes(std::string_view(env.b)).value());
  }
  return out;
}

// publish_profile's checks before any request, then the answers it retries:
// another device's newer version (409) is passed, a public invite the
// server refuses (400) is replaced, and a third failure is the error.
TEST(PublishProfile, ChecksThenRetriesAsTheServerAnswers) {
  testing::TestAccount me("me.example");
  // As in the tests above, the script's variables come before the server and are read and changed
  // under this lock.
  std::mutex mu;
  uint64_t server_v = 0;     // 0: nothing published
  uint64_t bump_to = 0;      // what a 409 leaves on the server
  std::vector<int> answers;  // statuses for the next POSTs; then 200
  int invites = 0;
  FakeServer server([&](const FakeRequest& r) {
    std::lock_guard<std::mutex> l(mu);
    if (r.op().rfind("chain/", 0) == 0) {
      JsonValue list = JsonValue::array();
      for (const auto& e : me.chain) list.push_element(envelope_to_json(e));
      return json_reply(json_object({{"entries", std::move(list)}}));
    }
    // With the slash it is somebody fetching a profile; the bare "profile" further down is the
    // publishing. Keeping the two apart is what lets one script answer both.
    if (r.op().rfind("profile/", 0) == 0) {
      if (server_v == 0) return testing::api_error_reply(404, "no-profile");
      // Signed with the account's own device key, so the fetched version passes the signature
      // check and counts as a real newer one.
      auto env = sign_object("profile",
                             json_object({{"id", json_text(me.id)}, {"v", json_uint(server_v)}}),
                             me.device);
      return json_reply(json_object({{"profile", envelope_to_json(*env)}}));
    }
    if (r.op() == "invites/create")
      return json_reply(json_object({{"code", json_text("c" + std::to_string(++invites))}}));
    if (r.op() == "profile") {
      // An accepted publish doesn't change `server_v`. The steps below therefore set it themselves
      // to the version the server should hold.
      if (answers.empty()) return json_reply(JsonValue::map());
      const int status = answers.front();
      // One status is used up per POST, so the length of `answers` says how many attempts fail
      // before the next one succeeds.
      answers.erase(answers.begin());
      // Another device published meanwhile.
      if (status == 409) server_v = bump_to;
      return testing::api_error_reply(status, status == 409 ? "old-version" : "bad-invite");
    }
    return testing::api_error_reply(404, "not-found");
  });
  Client c = client_of(me, server.url());
  AccountState& a = *c.account_state;

  // One character of four UTF-8 bytes. Sixty-four of them are 256 bytes, so a limit that counted
  // bytes would wrongly refuse the longest allowed name.
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string name64;
  for (int i = 0; i < 64; ++i) name64 += emoji;
  // Each case sits just past its limit: 65 characters, 501 characters, six links, 1000001 bytes.
  // The others have a link scheme or a picture type that isn't accepted.
  struct Refusal {
    json args;
    std::string error;
  } refusals[] = {
      {{{"name", name64 + emoji}}, "a name is at most 64 characters"},
      {{{"bio", std::string(501, 'b')}}, "a bio is at most 500 characters"},
      {{{"links", {"ftp://x.example"}}}, "ftp://x.example isn't an https link"},
      {{{"links", {"a.example", "b.example", "c.example", "d.example", "e.example", "f.example"}}},
       "at most 5 links"},
      {{{"avatar", {{"mime", "image/svg+xml"}, {"data", "AAAA"}}}},
       "a profile picture is a PNG, JPEG, WebP, or GIF"},
      {{{"avatar", {{"mime", "image/png"}, {"data", lv::base64_encode(lv::Bytes(1'000'001))}}}},
       "a profile picture is at most 1 MB"},
  };
  for (const Refusal& r : refusals) {
    auto got = dispatch_command(c, "publish_profile", r.args);
    // The message is cut to 200 characters because the oversized picture alone is about 1.3
    // million characters of base64.
    ASSERT_FALSE(got.ok()) << r.args.dump().substr(0, 200);
    EXPECT_EQ(got.error().text(), r.error);
  }
  // The refusals came from the checks alone: nothing was posted, so the first accepted profile can
  // be version 1.
  EXPECT_TRUE(server.requests_to("profile").empty());

  // Six links of which one is empty, a name of 64 characters: v1.
  auto first = dispatch_command(
      c, "publish_profile",
      {{"name", " " + name64 + " "},
       {"links",
        {"a.example", " ", "https://b.example/x", "c.example", "d.example", "e.example"}}});
  ASSERT_TRUE(first.ok()) << first.error().text();
  // The server has no profile (404), so numbering starts at 1.
  EXPECT_EQ((*first)["v"], 1);
  // The name was sent with a blank on each side, 66 characters in all. It is trimmed before it is
  // counted, or it would have been refused.
  EXPECT_EQ((*first)["name"], name64);
  EXPECT_EQ((*first)["links"][0]["url"], "https://a.example");
  // Blank links are dropped before the limit of five is applied, so six with one blank pass.
  EXPECT_EQ((*first)["links"].size(), 5u);
  // The accepted version is also saved to the profile folder, not just kept in memory.
  EXPECT_EQ(load_profile_state(a.profile_dir).value().profiles.at(me.id).v, 1u);

  // The server holds v5: this device tries v6, hears 409, finds v7 and
  // publishes v8.
  {
    std::lock_guard<std::mutex> l(mu);
    server_v = 5, bump_to = 7, answers = {409};
  }
  // Taken before the command, so that the entries from here on are this step's own attempts.
  size_t before = published(server).size();
  auto bumped = dispatch_command(c, "publish_profile", {{"name", "Me"}});
  ASSERT_TRUE(bumped.ok()) << bumped.error().text();
  std::vector<JsonValue> sent = published(server);
  ASSERT_EQ(sent.size(), before + 2);
  // This device's own cached version was 1. The first attempt is 5 + 1, so the number comes from
  // the server's version and not from the cache.
  EXPECT_EQ(json_get_uint(sent[before], "v").value(), 6u);
  // The 409 moved the server to 7 and the version was looked up again: 7 + 1. Simply counting up
  // from the refused 6 would have sent 7 and collided once more.
  EXPECT_EQ(json_get_uint(sent[before + 1], "v").value(), 8u);
  EXPECT_EQ((*bumped)["v"], 8);
  // The version that ends up cached is the accepted 8, not the refused 6.
  EXPECT_EQ(a.profiles.at(me.id).v, 8u);

  // A refused public invite is replaced by a new one, once per refusal.
  {
    std::lock_guard<std::mutex> l(mu);
    server_v = 8, answers = {400};
  }
  before = published(server).size();
  auto invited = dispatch_command(c, "publish_profile", {{"public_invite", true}});
  ASSERT_TRUE(invited.ok()) << invited.error().text();
  sent = published(server);
  ASSERT_EQ(sent.size(), before + 2);
  // The invite is created before the profile that carries it. The first attempt has c1, and the
  // refusal makes the second one fetch c2.
  EXPECT_EQ(json_get_text(sent[before], "invite").value(), "c1");
  EXPECT_EQ(json_get_text(sent[before + 1], "invite").value(), "c2");
  // A 400 leaves the server's version at 8, so the repeated attempt is still version 9.
  EXPECT_EQ(json_get_uint(sent[before + 1], "v").value(), 9u);
  // The answer shows the invite in its shareable form with the own handle, while the record itself
  // holds the bare code c2.
  EXPECT_EQ((*invited)["invite"], "@me.example::c2");

  // Three refusals: the last one is the error; the attempt isn't cached.
  {
    std::lock_guard<std::mutex> l(mu);
    // With `bump_to` equal to the present version, a 409 changes nothing on the server, and the
    // three attempts fail alike.
    server_v = 9, bump_to = 9, answers = {409, 409, 409};
  }
  before = published(server).size();
  auto refused = dispatch_command(c, "publish_profile", {{"name", "never"}});
  ASSERT_FALSE(refused.ok());
  // The server's own error code has to survive into the text the caller sees.
  EXPECT_NE(refused.error().text().find("old-version"), std::string::npos)
      << refused.error().text();
  EXPECT_NE(a.profiles.at(me.id).name, "never");
  // Exactly three attempts: a fourth would have found `answers` empty and been accepted.
  EXPECT_EQ(published(server).size(), before + 3);
  // Without public_invite a 400 isn't retried.
  {
    std::lock_guard<std::mutex> l(mu);
    answers = {400};
  }
  before = published(server).size();
  // Just one 400 is queued, so a second attempt would succeed. A wrong retry would show twice: as
  // a success here and as one POST too many below.
  EXPECT_FALSE(dispatch_command(c, "publish_profile", {{"name", "x"}}).ok());
  EXPECT_EQ(published(server).size(), before + 1);
}

}  // namespace
}  // namespace lorvane
