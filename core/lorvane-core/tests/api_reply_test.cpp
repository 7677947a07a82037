// The pure parts of the homeserver layer: sessions, error forms, the clock
// offset, how replies turn into JSON or an ApiError, and how a "send" answer
// turns into one result per delivery.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "api.h"

namespace lorvane {
namespace {

TEST(ApiSession, TrailingSlashesGo) {
  EXPECT_EQ(new_api_session("https://hs.example//").server(), "https://hs.example");
  EXPECT_EQ(new_api_session("https://hs.example").server(), "https://hs.example");
  EXPECT_EQ(new_api_session("https://hs.example/a/").server(), "https://hs.example/a");
  ApiSession s = new_api_session("x");
  EXPECT_FALSE(s.token());
  EXPECT_FALSE(s.cached_client_base());
}

TEST(ApiError, DisplayAndDebug) {
  EXPECT_EQ((ApiError{404, "not-found", ""}).display(), "404 not-found");
  EXPECT_EQ((ApiError{409, "conflict", "try again"}).display(), "409 conflict: try again");
  EXPECT_EQ((ApiError{404, "not-found", "a\"b"}).debug(),
            "ApiError { status: 404, code: \"not-found\", msg: \"a\\\"b\" }");
  // Context goes in front of the text, yet the ApiError must still be found beneath it, so callers
  // can tell a clock skew apart after wrapping.
  lv::Error e = make_api_error({403, "clock-skew", ""}).wrap("register");
  ASSERT_NE(api_error_of(e), nullptr);
  EXPECT_TRUE(is_clock_skew_error(e));
  EXPECT_EQ(e.text(), "register: 403 clock-skew");
  // The code of the carried ApiError decides: neither the status 403 alone nor a plain error whose
  // text reads "clock-skew" is enough.
  EXPECT_FALSE(is_clock_skew_error(make_api_error({403, "forbidden", ""})));
  EXPECT_FALSE(is_clock_skew_error(lv::err("clock-skew")));
  EXPECT_EQ(default_error_code(), "unknown");
}

// The unit changes at one and a half of the next one: minutes from 90 seconds, hours from 5400,
// days from 129600. The number is rounded to the nearest, so 90 / 60 = 1.5 gives 2 minutes and
// 129599 / 3600 gives 36 hours. Zero reads as "behind". INT64_MIN has no positive int64_t
// counterpart, so its size can't be had by plain negation.
TEST(ClockSkew, Phrases) {
  struct Case {
    int64_t d;
    const char* want;
  } cases[] = {
      {1, "1 second ahead of"},
      {-1, "1 second behind"},
      {0, "0 seconds behind"},
      {89, "89 seconds ahead of"},
      {90, "2 minutes ahead of"},
      {5399, "90 minutes ahead of"},
      {5400, "2 hours ahead of"},
      {129599, "36 hours ahead of"},
      {129600, "2 days ahead of"},
      {-600, "10 minutes behind"},
      {INT64_MIN, "106751991167301 days behind"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_clock_skew(c.d), c.want) << c.d;
}

TEST(ClockSkew, ServerNow) {
  set_clock_offset(0);
  uint64_t local = unix_now();
  // The two clock reads happen at different moments, hence the tolerance of 2 seconds.
  EXPECT_NEAR(double(server_now()), double(local), 2);
  // The sum would be about minus three times the local time. It has to stop at 0, as wrapping
  // round in an unsigned type would give a huge time.
  set_clock_offset(-int64_t(local) * 4);
  EXPECT_EQ(server_now(), 0u);
  // The local time plus INT64_MAX doesn't fit in int64_t but does in uint64_t, so the addition
  // must not be a signed one.
  set_clock_offset(INT64_MAX);
  EXPECT_GT(server_now(), local);
  // The offset outlives the test, so it goes back to zero for whatever runs next in this process.
  set_clock_offset(0);
}

HttpReply reply(uint16_t status, std::string body) { return {status, lv::to_bytes(body)}; }

TEST(ReadApiReply, SuccessBodies) {
  auto empty = read_api_reply(reply(204, ""));
  ASSERT_TRUE(empty.ok());
  // A success without a body reads as an empty map, so callers can look up keys without a special
  // case.
  EXPECT_EQ(*empty, JsonValue::map());
  auto doc = read_api_reply(reply(200, "{\"a\":1}"));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(json_get_uint(*doc, "a").value(), 1u);
  auto bad = read_api_reply(reply(200, "<html>"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("json: ", 0), 0u) << bad.error().text();
  // The server reported success here, so the unreadable body is a parse error and carries no
  // ApiError.
  EXPECT_EQ(api_error_of(bad.error()), nullptr);
  // A request that failed before any reply came passes through with its text unchanged.
  auto transport = read_api_reply(lv::err("transport: refused"));
  EXPECT_EQ(transport.error().text(), "transport: refused");
}

TEST(ReadApiReply, Errors) {
  struct Case {
    uint16_t status;
    const char* body;
    const char* code;
    const char* msg;
  } cases[] = {
      {500, "<html>oops</html>", "unknown", ""},
      {409, "{\"error\":\"conflict\",\"msg\":\"stale\"}", "conflict", "stale"},
      {404, "{\"error\":7,\"msg\":[]}", "unknown", ""},
      {403, "[1,2]", "unknown", ""},
      {403, "{\"error\":\"clock-skew\",\"msg\":\"off\"}", "clock-skew", "off"},  // no "now"
      {403, "{\"error\":\"clock-skew\",\"msg\":\"off\",\"now\":-5}", "clock-skew", "off"},
  };
  // Starting from zero lets the check after the loop show that a clock-skew reply with a missing
  // or negative "now" leaves the clock alone.
  set_clock_offset(0);
  for (const Case& c : cases) {
    auto r = read_api_reply(reply(c.status, c.body));
    ASSERT_FALSE(r.ok());
    const ApiError* e = api_error_of(r.error());
    ASSERT_NE(e, nullptr) << c.body;
    EXPECT_EQ(e->status, c.status);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->msg, c.msg);
    EXPECT_EQ(r.error().text(), e->display());
  }
  EXPECT_EQ(clock_offset(), 0);
}

TEST(ReadApiReply, ClockSkewCorrectsTheClock) {
  set_clock_offset(0);
  // The offset is server time minus local time, here -600. The message speaks from the device's
  // side, so the same gap reads as "10 minutes ahead".
  uint64_t now = unix_now() - 600;
  auto r = read_api_reply(
      reply(403, "{\"error\":\"clock-skew\",\"msg\":\"x\",\"now\":" + std::to_string(now) + "}"));
  ASSERT_FALSE(r.ok());
  EXPECT_NEAR(double(clock_offset()), -600.0, 1.0);
  const ApiError* e = api_error_of(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(
      e->msg.rfind("this device's clock is 10 minutes ahead of the server's. Lorvane uses the "
                   "server's time from now on, so trying again should work, but set the date "
                   "and time in your system settings too",
                   0),
      0u)
      << e->msg;
  set_clock_offset(0);
}

TEST(Transport, WhichUrlsMayBeUsed) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://hs.example/x", true},
      {"http://127.0.0.1:8008/", true},
      {"http://127.9.9.9/", true},
      {"http://localhost:1/", true},
      {"http://LOCALHOST/", true},
      {"http://[::1]:80/", true},
      {"http://hs.example/", false},
      {"http://128.0.0.1/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://[::2]/", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(url_transport_allowed(c.url), c.ok) << c.url;
  auto r = http_request("GET", "http://hs.example/", {});
  ASSERT_FALSE(r.ok());
  // The longer prefix tells a refusal by the URL rule from a connection that was tried and failed.
  EXPECT_EQ(r.error().text().rfind("transport: refusing", 0), 0u) << r.error().text();
}

TEST(Transport, ConnectFailureIsTransportError) {
  // Port 1 on loopback has no listener here.
  auto r = http_request("GET", "http://127.0.0.1:1/", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("transport: ", 0), 0u) << r.error().text();
}

TEST(ClientApi, Helpers) {
  EXPECT_EQ(write_json_text(build_one_member_object("upto", json_text("c"))).value(),
            "{\"upto\":\"c\"}");
  // Escaping goes byte by byte over the UTF-8 text, so "é" becomes two escapes. A space turns into
  // %20 rather than a plus, and a slash is escaped too, which keeps the value within one path
  // component.
  EXPECT_EQ(escape_url_component("gv:ab c/&?=é"), "gv%3Aab%20c%2F%26%3F%3D%C3%A9");
  EXPECT_EQ(escape_url_component("A-z_0.~"), "A-z_0.~");
}

// Only the status "sent" counts as taken; another text, such as "queued", is a refusal. A
// malformed entry matters only if reading gets that far: the 5 after a single delivery's answer
// and the 7 after a refusal are ignored, but a bare "sent" as a walk's second entry makes the
// whole answer unconfirmed.
TEST(DeliveryResults, TheFirstResultAnswersOneDeliveryAndAWalkTakesEveryResultGiven) {
  const std::vector<DeliveryResult> sent_refused{{true, ""}, {false, "stale-epoch"}};
  const std::vector<DeliveryResult> sent{{true, ""}};
  struct Case {
    const char* reply;
    size_t count;
    bool every;
    std::optional<std::vector<DeliveryResult>> want;  // none: unconfirmed
  } cases[] = {
      {R"({"results":[{"status":"sent"}]})", 1, false, sent},
      // A refusal without a code still counts as a refusal.
      {R"({"results":[{"status":"refused"}]})", 1, false,
       std::vector<DeliveryResult>{{false, "unknown"}}},
      {R"({"results":[{"status":"queued","error":""}]})", 1, false,
       std::vector<DeliveryResult>{{false, "unknown"}}},
      // One delivery: the first result speaks for it, whatever follows.
      {R"({"results":[{"status":"sent"},{"status":"sent"}]})", 1, false, sent},
      {R"({"results":[{"status":"sent"},{"status":"refused"}]})", 1, false, sent},
      {R"({"results":[{"status":"sent"},5]})", 1, false, sent},
      // A walk: the results given, up to the first refusal and at most one
      // per delivery; none at all means every one was taken.
      {R"({"results":[{"status":"sent"},{"status":"refused","error":"stale-epoch"}]})", 2, true,
       sent_refused},
      {R"({"results":[{"status":"sent"}]})", 2, true, sent},
      {R"({"results":[]})", 2, true, std::vector<DeliveryResult>{}},
      {R"({"results":[]})", 1, true, std::vector<DeliveryResult>{}},
      {R"({"results":[{"status":"sent"},{"status":"refused"}]})", 1, true, sent},
      {R"({"results":[{"status":"refused","error":"stale-epoch"},7]})", 2, true,
       std::vector<DeliveryResult>{{false, "stale-epoch"}}},
      {R"({"results":[]})", 1, false, std::nullopt},
      {R"({})", 1, false, std::nullopt},
      {R"({})", 2, true, std::nullopt},
      {R"({"results":{"status":"sent"}})", 1, false, std::nullopt},
      {R"({"results":[{"status":1}]})", 1, false, std::nullopt},
      {R"({"results":["sent"]})", 1, false, std::nullopt},
      {R"({"results":[{"status":"sent"},"sent"]})", 2, true, std::nullopt},
  };
  for (const Case& c : cases) {
    JsonValue reply = parse_json_bytes(std::string_view(c.reply)).value();
    auto r = read_delivery_results(reply, c.count, c.every);
    // This tests the optional, not the list: an empty list is a confirmed answer, while nullopt
    // expects an error.
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.reply << ": " << r.error().text();
      EXPECT_EQ(*r, *c.want) << c.reply;
    } else {
      ASSERT_FALSE(r.ok()) << c.reply;
      EXPECT_TRUE(r.error().is(kDeliveryUnconfirmed)) << c.reply;
    }
  }
  JsonValue empty = parse_json_bytes(std::string_view(R"({"results":[]})")).value();
  // The third argument is left out and must act as false, since a walk would accept the empty
  // list.
  EXPECT_EQ(read_delivery_results(empty, 1).error().text(),
            "the homeserver answered without a result");
}

TEST(DeliveryResults, ARefusalCarriesTheHubsCode) {
  EXPECT_TRUE(all_sent({{true, ""}, {true, ""}}, "send rejected").ok());
  lv::Status r =
      all_sent({{true, ""}, {false, "not-member"}, {false, "stale-epoch"}}, "send rejected");
  ASSERT_FALSE(r.ok());
  // The first refusal in order gives the code; the later "stale-epoch" doesn't show.
  EXPECT_EQ(r.error().text(), "send rejected: not-member");
  // The code survives further context, and only a refusal has one: a text
  // that merely reads like a code is not a refusal.
  lv::Error outer = std::move(r).error().wrap("leave");
  ASSERT_NE(delivery_refusal_code(outer), nullptr);
  EXPECT_EQ(*delivery_refusal_code(outer), "not-member");
  EXPECT_EQ(delivery_refusal_code(lv::err("hub rejected the commit: stale-epoch")), nullptr);
  // An ApiError is a different kind of error, so even an equal code doesn't make it a delivery
  // refusal.
  EXPECT_EQ(delivery_refusal_code(make_api_error({409, "stale-epoch", ""})), nullptr);
}

}  // namespace
}  // namespace lorvane
