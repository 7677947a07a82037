// check_handle and set_handle on a real homeserver: handle files served over
// HTTPS by a loopback server with a test CA, and DNS TXT records from a
// loopback name server of our own behind them.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <vector>

#include "api.h"
#include "app.h"
#include "client/handles.h"
#include "support/dns_responder.h"
#include "support/homeserver.h"
#include "support/https_server.h"
#include "support/session_accounts.h"

namespace lorvane {
namespace {

using nlohmann::json;
using testing::DnsRecord;
using testing::DnsResponder;

// Both tests register an account on a loopback homeserver named own.test and send commands for it
// through dispatch_command. check_handle answers with a JSON object holding handle, points_to,
// home, source and problem; set_handle is then tried for real, and a resolve request to the
// homeserver confirms the move. The first test leaves HTTPS unreachable so that DNS has to answer,
// the second puts an HTTPS server in front of DNS. Name servers, the extra CA and the host map are
// set through free functions and not on the client, so they go in before the first lookup and are
// cleared at the end.
TEST(HandleCheck, FallsBackToDnsAndMovesTheHandle) {
  TestHomeserver hs("own.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  testing::Registered alice = testing::register_on(hs.url(), "alice");
  ASSERT_TRUE(alice.client.account_state);
  const std::string id = alice.account().id;
  // Has the shape of a real identifier, "gv:" and 24 characters, but differs from the registered
  // account's.
  const std::string other = "gv:" + std::string(24, 'b');

  DnsResponder dns;
  // The record is cut inside the identifier: the first string ends after 10 characters of it and
  // the second carries on. points_to can equal id only if the strings of one TXT record are joined
  // with nothing between them.
  dns.add("_gostavel.mine.test",
          {DnsRecord::Type::txt, {"v=1 id=" + id.substr(0, 10), id.substr(10) + " home=own.test"}});
  dns.add("_gostavel.theirs.test", {DnsRecord::Type::txt, {"id=" + other + " home=else.test"}});
  dns.add("_gostavel.split.test", {DnsRecord::Type::txt, {"id=" + id + " home=own.test"}});
  // A second record under the same name, with the same id and another home. That one difference is
  // enough to make the records disagree.
  dns.add("_gostavel.split.test", {DnsRecord::Type::txt, {"id=" + id + " home=else.test"}});
  dns.add("_gostavel.alias.test", {DnsRecord::Type::cname, {"_gostavel.mine.test"}});
  // The homeserver hands out handles under its own name only.
  dns.add("_gostavel.mine.own.test", {DnsRecord::Type::txt, {"id=" + id + " home=own.test"}});
  dns.start();
  const auto conf = std::filesystem::path(::testing::TempDir()) / "handles-itest-resolv.conf";
  // The file gives the address without a port. The responder's own server list goes in beside it
  // as the second member of DnsConfig, read after start().
  std::ofstream(conf) << "nameserver 127.0.0.1\n";
  set_dns_config(DnsConfig{conf, dns.servers()});

  // A failed command is recorded here and yields a null json, so *r is not read on an error.
  auto check = [&](const std::string& handle) {
    auto r = dispatch_command(alice.client, "check_handle", {{"handle", handle}});
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : json();
  };
  // No HTTPS file on these made-up domains: the DNS record answers.
  json mine = check("@Mine.Test.");
  // "@Mine.Test." comes back as "mine.test": the at sign and the final dot are dropped and the
  // letters lowered, which is also the form the DNS record is stored under.
  EXPECT_EQ(mine["handle"], "mine.test");
  EXPECT_EQ(mine["points_to"], id);
  EXPECT_EQ(mine["home"], "own.test");
  EXPECT_EQ(mine["source"], "dns");
  EXPECT_TRUE(mine["problem"].is_null()) << mine.dump();
  EXPECT_EQ(check("alias.test")["source"], "dns");

  json theirs = check("theirs.test");
  // A domain that points at someone else is still a successful check. The record is reported in
  // full, and only problem says that this account can't use the handle.
  EXPECT_EQ(theirs["points_to"], other);
  EXPECT_EQ(theirs["home"], "else.test");
  EXPECT_EQ(theirs["problem"], "theirs.test points at " + other + ", not at you (" + id + ")");

  // When neither source gives a record, problem joins both failures in one sentence. The reason in
  // brackets comes from the connection attempt and isn't pinned here, so only the start and the
  // end are compared.
  const std::string https = "couldn't reach ";
  json split = check("split.test");
  const std::string split_problem = split["problem"];
  EXPECT_EQ(split_problem.rfind(https + "split.test over HTTPS (", 0), 0u) << split_problem;
  EXPECT_TRUE(split_problem.ends_with("), and its DNS records disagree")) << split_problem;
  EXPECT_TRUE(split["points_to"].is_null());
  json none = check("nowhere.test");
  EXPECT_TRUE(none["problem"].get<std::string>().ends_with(
      "), and it has no DNS record. Publish one of the two first"))
      << none.dump();

  // A name that can't be a domain fails the command itself instead of giving a result with a
  // problem. This one has no dot and holds an underscore, and is_handle_domain refuses either.
  auto refused = dispatch_command(alice.client, "check_handle", {{"handle", "no_domain"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "no_domain isn't a domain name a handle can use");

  // set_handle: refused with the check's problem, then moved.
  auto wrong = dispatch_command(alice.client, "set_handle", {{"handle", "theirs.test"}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), theirs["problem"].get<std::string>());
  auto moved = dispatch_command(alice.client, "set_handle", {{"handle", "mine.own.test"}});
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  EXPECT_EQ((*moved)["handle"], "mine.own.test");
  EXPECT_EQ(alice.account().handle, "mine.own.test");
  // Asks the homeserver and not the local account, so the new handle must have been published and
  // not just stored.
  auto resolved = call_client_api(alice.account().session, "GET", "resolve/mine.own.test");
  ASSERT_TRUE(resolved.ok()) << resolved.error().text();
  EXPECT_EQ(json_get_text(*resolved, "id").value(), id);
  // The handle is normalised before it is compared with the current one, so another spelling of
  // mine.own.test counts as the same handle and is refused.
  auto again = dispatch_command(alice.client, "set_handle", {{"handle", "@MINE.own.test"}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "@mine.own.test is already your handle");

  auto records = dispatch_command(alice.client, "handle_records", {{"handle", "Mine.Test"}});
  ASSERT_TRUE(records.ok());
  // file is compared as a string, so its exact form counts: home before id and no spaces. The TXT
  // text has them the other way round.
  EXPECT_EQ(*records, (json{{"url", "https://mine.test/.well-known/gostavel/handle"},
                            {"file", "{\"home\":\"own.test\",\"id\":\"" + id + "\"}"},
                            {"txt", "_gostavel.mine.test. TXT \"id=" + id + " home=own.test\""}}));
  // Later tests in this process would otherwise send their lookups to a responder that is gone.
  set_dns_config(std::nullopt);
}

// The HTTPS handle file comes first: served by a loopback server with a
// test CA under the handles' own names, with DNS behind it only when the
// file gives a problem.
TEST(HandleCheck, ReadsTheHttpsFileBeforeDns) {
  TestHomeserver hs("own.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  testing::Registered alice = testing::register_on(hs.url(), "alice");
  ASSERT_TRUE(alice.client.account_state);
  const std::string id = alice.account().id;
  const std::string other = "gv:" + std::string(24, 'c');
  // The extra member with an array value must not spoil the file: unknown members are allowed as
  // long as the JSON is strict.
  const std::string good = "{\"id\":\"" + id + "\",\"home\":\"own.test\",\"extra\":[1]}";
  // Keyed by host name. gone.test sends a perfectly good file with status 404, so its case shows
  // that the status counts before the body. twice.test repeats id with the same value, which still
  // makes the file bad JSON.
  const std::map<std::string, std::string> replies = {
      {"file.test", testing::http_reply(200, good)},
      {"both.test", testing::http_reply(200, good)},
      {"theirs.test",
       testing::http_reply(200, "{\"id\":\"" + other + "\",\"home\":\"else.test\"}")},
      {"empty.test", testing::http_reply(204, "")},
      {"gone.test", testing::http_reply(404, good)},
      {"twice.test",
       testing::http_reply(200,
                           "{\"id\":\"" + id + "\",\"home\":\"own.test\",\"id\":\"" + id + "\"}")},
      {"fraction.test",
       testing::http_reply(200, "{\"id\":\"" + id + "\",\"home\":\"own.test\",\"n\":1.5}")},
      {"half.test", testing::http_reply(200, "{\"id\":\"" + id + "\"}")},
      {"list.test", testing::http_reply(200, "[]")},
      {"file.own.test", testing::http_reply(200, good)},
  };
  std::vector<std::string> names;
  std::map<std::string, uint16_t> hosts;
  for (const auto& [name, reply] : replies) names.push_back(name);
  testing::TestCertificates certs = testing::TestCertificates::make(names, {});
  // The handler holds replies by reference, so the map has to be declared before the server and
  // outlive it. The Host header is looked up as it comes: only a bare name without a port matches,
  // and anything else gets a 500.
  testing::HttpsServer site(certs, [&](const testing::RawRequest& r) {
    std::string host = r.header("Host").value_or("");
    auto it = replies.find(host);
    return it == replies.end() ? testing::http_reply(500, "") : it->second;
  });
  // Every name leads to the same port; the Host header is what tells them apart.
  for (const std::string& name : names) hosts[name] = site.port();
  set_http_extra_ca_file(certs.ca);
  set_http_test_hosts(hosts);

  DnsResponder dns;
  dns.add("_gostavel.empty.test", {DnsRecord::Type::txt, {"id=" + id + " home=own.test"}});
  // This record names another account on purpose. If DNS were asked first or merged in, both.test
  // would point at other instead of id.
  dns.add("_gostavel.both.test", {DnsRecord::Type::txt, {"id=" + other + " home=else.test"}});
  dns.start();
  const auto conf = std::filesystem::path(::testing::TempDir()) / "handles-https-resolv.conf";
  std::ofstream(conf) << "nameserver 127.0.0.1\n";
  set_dns_config(DnsConfig{conf, dns.servers()});

  auto url = [](const std::string& d) { return "https://" + d + "/.well-known/gostavel/handle"; };
  const std::string no_dns = ", and it has no DNS record. Publish one of the two first";
  const json null;
  struct Case {
    std::string handle;
    json points_to, source, problem;
  } cases[] = {
      {"file.test", id, "https", null},
      // DNS is read only when the file fails.
      {"both.test", id, "https", null},
      {"theirs.test", other, "https",
       "theirs.test points at " + other + ", not at you (" + id + ")"},
      {"empty.test", id, "dns", null},
      {"gone.test", null, null, url("gone.test") + " answered 404" + no_dns},
      {"twice.test", null, null, url("twice.test") + " isn't JSON" + no_dns},
      {"fraction.test", null, null, url("fraction.test") + " isn't JSON" + no_dns},
      {"half.test", null, null, url("half.test") + " needs both id and home" + no_dns},
      {"list.test", null, null, url("list.test") + " needs both id and home" + no_dns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle);
    auto r = dispatch_command(alice.client, "check_handle", {{"handle", c.handle}});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ((*r)["handle"], c.handle);
    EXPECT_EQ((*r)["points_to"], c.points_to);
    EXPECT_EQ((*r)["source"], c.source);
    EXPECT_EQ((*r)["problem"], c.problem);
  }
  // One request for each case: the file is fetched once, also where DNS gives the answer in the
  // end. The count is taken before set_handle below, which fetches again.
  EXPECT_EQ(site.requests().size(), std::size(cases));

  // The file moves the handle, and the homeserver resolves it.
  auto moved = dispatch_command(alice.client, "set_handle", {{"handle", "@File.Own.Test"}});
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  EXPECT_EQ((*moved)["handle"], "file.own.test");
  auto resolved = call_client_api(alice.account().session, "GET", "resolve/file.own.test");
  ASSERT_TRUE(resolved.ok()) << resolved.error().text();
  EXPECT_EQ(json_get_text(*resolved, "id").value(), id);

  set_http_test_hosts({});
  set_http_extra_ca_file(std::nullopt);
  set_dns_config(std::nullopt);
}

}  // namespace
}  // namespace lorvane
