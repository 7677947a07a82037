// Requests against the loopback homeserver, and against a raw HTTP server
// for what a well-behaved homeserver never does (redirects, oversized
// replies, odd server documents).
#include <gtest/gtest.h>
#include <unistd.h>

#include "account.h"
#include "api.h"
#include "client/account_keys.h"
#include "client/mod.h"
#include "client/store.h"
#include "support/homeserver.h"
#include "support/raw_http_server.h"

namespace lorvane {
namespace {

using testing::http_reply;
using testing::RawRequest;
using testing::RawServer;

TEST(Redirects, AuthorizationIsNeverCarriedOver) {
  // Two servers on separate ports: `start` redirects once to itself and then across to `end`, so
  // one request covers both kinds of hop.
  RawServer end([](const RawRequest&) { return http_reply(200, "{\"ok\":true}"); });
  std::string end_url = end.url();
  RawServer start([&](const RawRequest& r) {
    if (r.path == "/a") return http_reply(302, "", "Location: /b\r\n");  // same host
    if (r.path == "/b") return http_reply(307, "", "Location: " + end_url + "/c\r\n");
    return http_reply(404, "{}");
  });
  auto reply = http_request("POST", start.url() + "/a",
                            {{"Authorization", "Bearer secret"}, {"Content-Type", "text/plain"}},
                            lv::view(std::string_view("body")));
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->status, 200);
  auto first = start.requests();
  // `start` saw /a and /b. The request for /c went to `end`, which is checked on its own below.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].header("Authorization"), "Bearer secret");
  EXPECT_EQ(first[0].method, "POST");
  // A 302 after POST goes on as a GET without body; the token stays behind.
  EXPECT_EQ(first[1].method, "GET");
  EXPECT_FALSE(first[1].header("Authorization"));
  auto last = end.requests();
  ASSERT_EQ(last.size(), 1u);
  // A 307 keeps the method it is given, which by then is the GET that the 302 produced, not the
  // POST the caller asked for.
  EXPECT_EQ(last[0].method, "GET");
  EXPECT_FALSE(last[0].header("Authorization"));
}

TEST(Redirects, MethodKeptOn307AndAtMostFive) {
  // Counted inside the handler, so it tells how many loop requests reached the server and not just
  // what the client reports.
  int hops = 0;
  RawServer s([&](const RawRequest& r) {
    // Matches by prefix, because each reply points to a new path: /loop1, /loop2 and so on. A
    // client that only spotted repeated addresses would not stop here.
    if (r.path.rfind("/loop", 0) == 0)
      return http_reply(307, "", "Location: /loop" + std::to_string(++hops) + "\r\n");
    if (r.path == "/keep") return http_reply(307, "", "Location: /done\r\n");
    return http_reply(200, r.method + ":" + r.body);
  });
  auto kept = http_request("POST", s.url() + "/keep", {{"Authorization", "Bearer t"}},
                           lv::view(std::string_view("xyz")));
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  // The final reply echoes method and body, which proves that both survived the 307.
  EXPECT_EQ(lv::to_string(kept->body), "POST:xyz");
  // The token is dropped even though this redirect stays on the same server.
  EXPECT_FALSE(s.requests().back().header("Authorization"));

  // /loop is answered with /loop1, and the fifth redirect followed leads to /loop5. Its reply
  // names /loop6, which would be the sixth and is refused.
  auto loop = http_request("GET", s.url() + "/loop", {});
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().text(), "transport: more than 5 redirects");
  EXPECT_EQ(hops, 6);  // the first request and five redirects were followed
}

// The target is plain http on a host that isn't loopback. The error has to quote the refused
// address, so the test can tell this refusal from a failed connection.
TEST(Redirects, NoWayOutOfLoopbackInClear) {
  RawServer s(
      [](const RawRequest&) { return http_reply(302, "", "Location: http://hs.example/x\r\n"); });
  auto r = http_request("GET", s.url() + "/", {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("refusing \"http://hs.example/x\""), std::string::npos)
      << r.error().text();
}

TEST(ReplySize, LargestBlobPassesAndOneByteMoreIsRefused) {
  // The replies are built before any request: building 64 MiB ones while the
  // client waits costs a starved machine seconds of the client's stall limit.
  const std::string ok_body(kMaxReplyBytes, 'a');
  // The limit is inclusive: a body of exactly kMaxReplyBytes, 67108880 bytes or 64 MiB plus 16,
  // must pass, and the other two replies carry one byte more.
  const std::string max_reply = http_reply(200, ok_body);
  const std::string over_reply = http_reply(200, ok_body + "b");
  // No length announced: the limit must hold while reading.
  const std::string unannounced_reply =
      "HTTP/1.1 200 X\r\nConnection: close\r\n\r\n" + ok_body + "b";
  // The handler captures the prepared replies by reference, so they are declared before the server
  // and outlive it.
  RawServer s([&](const RawRequest& r) {
    if (r.path == "/max") return max_reply;
    if (r.path == "/over") return over_reply;
    return unannounced_reply;
  });
  auto max = http_request("GET", s.url() + "/max", {});
  ASSERT_TRUE(max.ok()) << max.error().text();
  EXPECT_EQ(max->body.size(), kMaxReplyBytes);
  // The same error is expected whether the client learns the size beforehand or only finds out
  // while reading.
  for (const char* path : {"/over", "/unannounced"}) {
    auto over = http_request("GET", s.url() + path, {});
    ASSERT_FALSE(over.ok()) << path;
    EXPECT_EQ(over.error().text(), "the server's reply is larger than 67108880 bytes");
  }
  ApiSession session = new_api_session(s.url());
  // Setting the base by hand lets "over" resolve to /over without a server document. This server
  // would answer a request for that document with the oversized reply.
  session.set_client_base(s.url() + "/");
  auto bytes = api_get_bytes(session, "over");
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().text(), "the server's reply is larger than 67108880 bytes");
}

TEST(ServerDocument, Shapes) {
  std::string doc;
  // The handler reads `doc` by reference, so one server can serve every case once the loop has
  // assigned the next text.
  RawServer s([&](const RawRequest&) { return http_reply(200, doc); });
  std::string base = s.url() + "/api/";
  // The good case puts an entry without v and one with v 2 ahead of the v 1 entry, so choosing by
  // position would fail. The bad bases lack the final slash, use another scheme, or use plain http
  // to a host that isn't loopback.
  struct Case {
    std::string doc;
    std::string error;  // empty: success with `base`
  } cases[] = {
      {"{\"apis\":[{\"client\":\"x\"},{\"v\":2,\"client\":\"https://v2/\"},{\"v\":1,\"client\":\"" +
           base + "\"}]}",
       ""},
      {"{}",
       "the server document has no \"apis\"; is it a Gostavel v1 server?: missing array field "
       "\"apis\""},
      {"[]",
       "the server document has no \"apis\"; is it a Gostavel v1 server?: missing array field "
       "\"apis\""},
      {"{\"apis\":{}}",
       "the server document has no \"apis\"; is it a Gostavel v1 server?: missing array field "
       "\"apis\""},
      {"{\"apis\":[{\"v\":2,\"client\":\"https://x/\"}]}",
       "this server doesn't speak Gostavel wire version 1"},
      {"{\"apis\":[{\"v\":1,\"client\":5}]}", "missing text field \"client\""},
      {"{\"apis\":[{\"v\":1,\"client\":\"" + s.url() + "/api\"}]}",
       "the server publishes a bad client API base \"" + s.url() + "/api\""},
      {"{\"apis\":[{\"v\":1,\"client\":\"ftp://x/\"}]}",
       "the server publishes a bad client API base \"ftp://x/\""},
      {"{\"apis\":[{\"v\":1,\"client\":\"http://hs.example/\"}]}",
       "the server publishes a bad client API base \"http://hs.example/\""},
      {"not json", "json: "},
  };
  for (const Case& c : cases) {
    doc = c.doc;
    // A new session for each case keeps the base cached by the good one from hiding a later
    // failure.
    ApiSession session = new_api_session(s.url() + "/");
    auto r = fetch_server_document(session);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(session.cached_client_base(), base);
      EXPECT_EQ(client_api_base(session).value(), base);
    } else {
      ASSERT_FALSE(r.ok()) << c.doc;
      // Only the beginning is compared, so "json: " accepts whatever detail the parser adds.
      EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error) << c.doc;
      // A rejected document must leave nothing in the cache, or later calls would go to a base
      // that was refused.
      EXPECT_FALSE(session.cached_client_base());
    }
  }
  // The session address ends in a slash, and the path must still begin with a single one.
  EXPECT_EQ(s.requests().back().path, "/.well-known/gostavel/server");
}

TEST(ClientApi, HeadersAndBody) {
  // The document has to name this server's own port, which the handler takes from the Host header,
  // as `s` is still being constructed when the lambda is written.
  RawServer s([&](const RawRequest& r) {
    if (r.path == "/.well-known/gostavel/server")
      return http_reply(200, "{\"apis\":[{\"v\":1,\"client\":\"http://127.0.0.1:" +
                                 r.header("Host")->substr(r.header("Host")->find(':') + 1) +
                                 "/api/\"}]}");
    if (r.path == "/api/conflict")
      return http_reply(409, "{\"error\":\"version-mismatch\",\"msg\":\"at 3\"}");
    return http_reply(200, "");
  });
  ApiSession session = new_api_session(s.url());
  // Runs before set_token and without a body, so the later checks can show that neither
  // Authorization nor Content-Type is sent.
  ASSERT_TRUE(call_client_api(session, "GET", "inbox").ok());
  session.set_token("tok");
  JsonValue body = JsonValue::map();
  // Added as b, then a, so that the body seen by the server shows the keys are sorted when
  // written.
  body.push_member("b", json_uint(1));
  body.push_member("a", json_uint(2));
  ASSERT_TRUE(call_client_api(session, "POST", "send", body).ok());
  auto conflict = call_client_api(session, "POST", "conflict", JsonValue::map());
  ASSERT_FALSE(conflict.ok());
  // The error carries the HTTP status as data, and its text joins status, error code and message
  // from the reply.
  EXPECT_EQ(api_error_of(conflict.error())->status, 409);
  EXPECT_EQ(conflict.error().text(), "409 version-mismatch: at 3");

  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 4u);  // the document once, then three calls
  EXPECT_EQ(seen[0].path, "/.well-known/gostavel/server");
  EXPECT_EQ(seen[1].path, "/api/inbox");
  EXPECT_FALSE(seen[1].header("Authorization"));
  EXPECT_FALSE(seen[1].header("Content-Type"));
  EXPECT_EQ(seen[2].body, "{\"a\":2,\"b\":1}");
  std::vector<std::string> names;
  // Names are compared with their exact case, so this also fixes the spelling in which the headers
  // go out.
  for (const auto& [k, v] : seen[2].headers)
    if (k == "Authorization" || k == "Content-Type") names.push_back(k + "=" + v);
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization=Bearer tok",
                                             "Content-Type=application/gostavel+json"}));
  // Some HTTP libraries add these two headers by themselves; neither may reach the server.
  EXPECT_FALSE(seen[2].header("User-Agent"));
  EXPECT_FALSE(seen[2].header("Expect"));
}

// ---- Against the loopback homeserver

class Homeserver : public ::testing::Test {
 protected:
  // One homeserver serves the whole suite, so accounts stay registered from test to test and each
  // test has to pick a handle of its own.
  static void SetUpTestSuite() { hs_ = new TestHomeserver("hs.test"); }
  static void TearDownTestSuite() { delete hs_; }
  // Repeated before each test, so a server that failed to start is reported with its error instead
  // of as a string of failed requests.
  void SetUp() override { ASSERT_TRUE(hs_->ok()) << hs_->error(); }
  static TestHomeserver* hs_;

  // Builds the first entry of an account's chain, sequence number 0, signed by the very device key
  // that it adds. The time is a parameter so that the clock test can pass a wrong one.
  JsonValue genesis(const SigningKey& dev, const RecoverySeed& seed, const std::string& handle,
                    uint64_t ts) {
    JsonValue ops = JsonValue::array(
        {json_object({{"op", json_text("add-device")},
                      {"key", json_bytes32(dev.public_key())},
                      {"name", json_text("test")}}),
         json_object({{"op", json_text("set-home")}, {"home", json_text(hs_->name())}}),
         json_object({{"op", json_text("set-handle")}, {"handle", json_text(handle)}}),
         json_object({{"op", json_text("set-recovery")},
                      {"next", json_bytes32(recovery_commitment(seed, 1))}})});
    JsonValue body =
        json_object({{"seq", json_uint(0)}, {"ts", json_uint(ts)}, {"ops", std::move(ops)}});
    return envelope_to_json(sign_object("chain-entry", body, dev).value());
  }

  // Registers and signs in by hand; returns the account state.
  AccountState signed_in(const std::string& name, const RecoverySeed& seed) {
    // Order matters: registering yields the account id, the challenge for that id and key yields a
    // nonce, and only a signed reply holding the nonce yields the token. EXPECT is used throughout
    // because ASSERT needs a function that returns void.
    SigningKey dev = SigningKey::generate();
    ApiSession session = new_api_session(hs_->url());
    JsonValue g = genesis(dev, seed, name + "." + hs_->name(), unix_now());
    auto reg = call_client_api(
        session, "POST", "register",
        json_object({{"genesis", clone_json_value(g)}, {"invite", json_text("welcome")}}));
    EXPECT_TRUE(reg.ok()) << reg.error().text();
    std::string id = json_get_text(*reg, "id").value();
    auto ch = call_client_api(
        session, "POST", "auth/challenge",
        json_object({{"id", json_text(id)}, {"key", json_bytes32(dev.public_key())}}));
    EXPECT_TRUE(ch.ok()) << ch.error().text();
    // The signed reply names the account, the nonce, the server and the time, which ties the
    // signature to this one sign-in.
    JsonValue auth = json_object({{"id", json_text(id)},
                                  {"nonce", JsonValue::bytes(json_get_bytes(*ch, "nonce").value())},
                                  {"server", json_text(hs_->name())},
                                  {"ts", json_uint(unix_now())},
                                  {"name", json_text("test")}});
    auto tok = call_client_api(
        session, "POST", "auth/session",
        build_one_member_object("auth", envelope_to_json(sign_object("auth", auth, dev).value())));
    EXPECT_TRUE(tok.ok()) << tok.error().text();
    session.set_token(json_get_text(*tok, "token").value());
    // Must come before the return, which moves `dev` into the account state.
    auto mls = new_mls_identity(id, dev, std::nullopt).value();
    return new_account_state(dir_, std::move(session), hs_->name(), id, name, std::move(dev),
                             std::move(mls));
  }

  // The process id keeps test runs going on at the same time out of each other's profile
  // directory. Tests within one process share the path.
  std::filesystem::path dir_ = std::filesystem::path(::testing::TempDir()) /
                               ("api-itest-profile-" + std::to_string(getpid()));
};
TestHomeserver* Homeserver::hs_ = nullptr;

TEST_F(Homeserver, ServerDocumentAndErrors) {
  ApiSession session = new_api_session(hs_->url() + "/");
  auto doc = fetch_server_document(session);
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  EXPECT_EQ(json_get_text(*doc, "name").value(), hs_->name());
  EXPECT_EQ(client_api_base(session).value(), hs_->api());

  // No token has been set, so the server has to answer 401, and it must arrive as an API error
  // with a status and not as a transport failure.
  auto unauth = call_client_api(session, "GET", "inbox");
  ASSERT_FALSE(unauth.ok());
  ASSERT_NE(api_error_of(unauth.error()), nullptr) << unauth.error().text();
  EXPECT_EQ(api_error_of(unauth.error())->status, 401);
  // Only the kind of error matters here: the server answered, and its refusal came through
  // api_get_bytes as an API error.
  auto missing = api_get_bytes(session, "media/hs.test/nothing-here");
  ASSERT_FALSE(missing.ok());
  ASSERT_NE(api_error_of(missing.error()), nullptr) << missing.error().text();
}

TEST_F(Homeserver, ClockSkewReplyCorrectsTheClock) {
  set_clock_offset(86400 * 3);  // as if an earlier server had said so
  ApiSession session = new_api_session(hs_->url());
  SigningKey dev = SigningKey::generate();
  RecoverySeed seed = derive_recovery_seed(lv::Bytes(16, 7));
  auto r = call_client_api(
      session, "POST", "register",
      json_object({{"genesis", genesis(dev, seed, "skew." + hs_->name(), unix_now() - 100000)},
                   {"invite", json_text("welcome")}}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_clock_skew_error(r.error())) << r.error().text();
  // The server runs on this machine's clock.
  EXPECT_LE(std::abs(clock_offset()), 2);
  EXPECT_NE(api_error_of(r.error())->msg.find("this device's clock is"), std::string::npos);
  // The offset is shared by the whole process and would carry over into the tests that follow.
  set_clock_offset(0);
}

TEST_F(Homeserver, AccountKeyAndData) {
  // Each account test derives its seed from a different fill byte, so no two accounts share
  // recovery keys.
  RecoverySeed seed = derive_recovery_seed(lv::Bytes(16, 9));
  AccountState a = signed_in("keys", seed);
  ASSERT_TRUE(create_account_key(a, seed).ok());
  ASSERT_TRUE(a.account_key);

  // The stored copy opens with the recovery code's wrap key, and only under this account.
  auto listed = call_client_api(a.session, "GET", "account/keys").value();
  const JsonArray& items = *json_get_array(listed, "items").value();
  ASSERT_EQ(items.size(), 1u);
  KeyWrap w = parse_key_wrap(items[0]).value();
  EXPECT_EQ(w.via, "recovery");
  // The wrap names the same commitment, number 1, that the genesis entry published in
  // set-recovery.
  EXPECT_EQ(w.commit, recovery_commitment(seed, 1));
  // 44 is the 16-byte account key plus the 28 bytes that sealing adds.
  EXPECT_EQ(w.ct.size(), 44u);
  EXPECT_EQ(unwrap_account_key(w, a.id, recovery_wrap_key(seed)).value(), *a.account_key);
  EXPECT_EQ(unwrap_account_key(w, "gv:someoneelse", recovery_wrap_key(seed)).error().text(),
            "couldn't decrypt: wrong key, or the server changed or swapped it");

  // A held key is returned without asking; a device without one is told where it is.
  EXPECT_EQ(fetch_account_keys(a).value(), *a.account_key);
  // Kept aside because the next step clears it, while the sealing further down still needs it.
  Key16 held = *a.account_key;
  a.account_key.reset();
  // The server already lists a wrapped key for this account, so the call must refuse and not
  // create a second one. FirstDeviceMakesTheKeyAndSaves covers an account with none.
  EXPECT_EQ(
      fetch_account_keys(a).error().text(),
      "your account key is on your other devices. Link this device from one of them, or enter "
      "your recovery code.");
  a.account_key = held;

  // Nothing stored yet: nothing changes.
  a.account.nicknames["gv:x"] = "local";
  ASSERT_TRUE(fetch_account_data(a).ok());
  EXPECT_EQ(a.account.nicknames.at("gv:x"), "local");

  AccountData record;
  record.nicknames["gv:y"] = "from server";
  lv::Bytes plain = account_data_to_json(record).value();
  std::array<uint8_t, kSealNonceSize> nonce{};
  // Sealed for version 1 because the upload below replaces version 0; the number in the associated
  // data has to match the version the server will assign.
  lv::Bytes ct =
      seal_account_data(held, nonce, lv::view(account_data_aad(a.id, 1)), lv::view(plain)).value();
  ASSERT_TRUE(
      call_client_api(a.session, "POST", "account/data",
                      json_object({{"ct", JsonValue::bytes(ct)}, {"replaces", json_uint(0)}}))
          .ok());
  ASSERT_TRUE(fetch_account_data(a).ok());
  // Equality with the whole record also shows that the local "gv:x" is gone: server data replaces
  // the local data and isn't merged with it.
  EXPECT_EQ(a.account, record);
  EXPECT_EQ(a.account_version, 1u);

  // Sealed for another version (or by someone without the key): refused.
  lv::Bytes wrong =
      seal_account_data(held, nonce, lv::view(account_data_aad(a.id, 7)), lv::view(plain)).value();
  // The upload itself succeeds, since the server holds no key and can't tell what the data was
  // sealed for. The refusal has to come from the client when it fetches.
  ASSERT_TRUE(
      call_client_api(a.session, "POST", "account/data",
                      json_object({{"ct", JsonValue::bytes(wrong)}, {"replaces", json_uint(1)}}))
          .ok());
  EXPECT_EQ(
      fetch_account_data(a).error().text(),
      "your homeserver served account data that doesn't decrypt: couldn't decrypt: wrong key, "
      "or the server changed or swapped it");
}

TEST_F(Homeserver, FirstDeviceMakesTheKeyAndSaves) {
  RecoverySeed seed = derive_recovery_seed(lv::Bytes(16, 3));
  AccountState a = signed_in("first", seed);
  // Clears the directory, so the profile loaded below can only have been written by
  // fetch_account_keys.
  std::filesystem::remove_all(dir_);
  // No key exists for this account yet, so the call makes one and saves the profile without a
  // separate save by the caller.
  auto key = fetch_account_keys(a);
  ASSERT_TRUE(key.ok()) << key.error().text();
  auto loaded = load_profile_state(dir_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->account_key, *key);
  // The token and the client base must be on disk too, so that a restart can go on without signing
  // in or fetching the server document again.
  EXPECT_EQ(loaded->session.token(), a.session.token());
  EXPECT_EQ(loaded->session.cached_client_base(), hs_->api());
  std::filesystem::remove_all(dir_);
}

TEST_F(Homeserver, FailedWrapKeepsNoKey) {
  RecoverySeed seed = derive_recovery_seed(lv::Bytes(16, 4));
  AccountState a = signed_in("nowrap", seed);
  // Spoils the token after a normal sign-in, so the only step that can fail is storing the wrapped
  // key.
  a.session.set_token("not-a-token");
  auto r = create_account_key(a, seed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(api_error_of(r.error())->status, 401);
  // A key kept after this failure would have no copy that the recovery code opens, and data sealed
  // with it could be lost along with the device.
  EXPECT_FALSE(a.account_key);
}

}  // namespace
}  // namespace lorvane
