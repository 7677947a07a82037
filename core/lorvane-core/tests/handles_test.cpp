// Handle text, the two records a domain publishes, and the DNS lookup against
// a loopback name server of our own.
#include "client/handles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "eventually.h"
#include "support/dns_responder.h"

namespace lorvane {
namespace {

using testing::DnsRecord;
using testing::DnsResponder;

// Tests the handle code a layer at a time: cleaning up and checking the text, reading the JSON
// file and the TXT texts into a HandleRecord, turning TXT bytes into text, and last the DNS lookup
// itself. The reading tests are plain tables in which an empty problem means success and any other
// text is the exact error expected. The HandleDns fixture starts a responder, points the lookup at
// it through set_dns_config and takes that setting back after each test.
TEST(HandleText, NormalisesAndChecksDomains) {
  EXPECT_EQ(normalize_handle("  @@Alice.Example.ORG.. \n"), "alice.example.org");
  // The no-break space in front is stripped like other white space though it isn't ASCII.
  // Normalising lets the accented letter through; refusing it is left to is_handle_domain.
  EXPECT_EQ(normalize_handle("\u00a0@b\u00c9.test"), "b\u00c9.test");  // only ASCII is lowered
  // 63 characters is the longest label DNS allows. The table tries it as it is and with one more.
  const std::string label63(63, 'a');
  struct Case {
    std::string domain;
    bool ok;
  } cases[] = {
      {"alice.example", true},     {"a-b.c0", true},
      {label63 + ".test", true},   {"nodot", false},
      {label63 + "a.test", false}, {"a..test", false},
      {"-a.test", false},          {"a-.test", false},
      {"a_b.test", false},         {"", false},
      {"b\u00c9.test", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_handle_domain(c.domain), c.ok) << c.domain;
  // Builds a name of 253 characters. Each round adds 64, so the loop stops at 256; the cut leaves
  // three full labels with their dots, 192 characters, and a last label of 61. One more character
  // makes that label 62, which is still allowed, so only the total of 254 can be what fails.
  std::string long_name;
  while (long_name.size() < 254) long_name += label63 + ".";
  long_name.resize(253);
  if (long_name.back() == '.') long_name.back() = 'a';
  EXPECT_TRUE(is_handle_domain(long_name));
  EXPECT_FALSE(is_handle_domain(long_name + "a"));
}

TEST(HandleRecords, TheFileNeedsStrictJsonWithIdAndHome) {
  const std::string url = "https://x.test/.well-known/gostavel/handle";
  // Three bodies that a lenient parser would take count as bad JSON here: a fraction, a repeated
  // id and 70 nested arrays. A number as id and a list at the top do parse, and fail only when the
  // two members are looked for.
  struct Case {
    std::string body, problem;
  } cases[] = {
      {R"({"id":"gv:a","home":"h.test","other":1})", ""},
      {R"({"id":"gv:a","home":"h.test","n":1.5})", url + " isn't JSON"},
      {R"({"id":"gv:a","id":"gv:b","home":"h.test"})", url + " isn't JSON"},
      {"not json", url + " isn't JSON"},
      {std::string(70, '[') + std::string(70, ']'), url + " isn't JSON"},
      {R"({"id":"gv:a"})", url + " needs both id and home"},
      {R"({"id":7,"home":"h.test"})", url + " needs both id and home"},
      {R"(["gv:a","h.test"])", url + " needs both id and home"},
  };
  for (const Case& c : cases) {
    auto r = read_handle_file(lv::view(c.body), url);
    if (c.problem.empty()) {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().text();
      EXPECT_EQ(*r, (HandleRecord{"gv:a", "h.test"}));
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().text(), c.problem) << c.body;
    }
  }
}

TEST(HandleRecords, TxtTextsAgreeOnOneRecord) {
  // A text without a filled id token is passed over, as "no id here" and "id=" show, so other TXT
  // records at the name do no harm. A text that has an id must be complete: "id=xx:abc" spoils the
  // answer even beside a good record. Token names are matched in lower case only.
  struct Case {
    std::vector<std::string> texts;
    std::string problem;
  } cases[] = {
      {{"v=1 id=gv:abc home=h.test"}, ""},
      {{"home=x id=gv:zzz id=gv:abc home=h.test"}, ""},  // later tokens win
      {{"no id here", "id=gv:abc home=h.test"}, ""},
      {{"id=gv:abc home=h.test", "id=gv:abc home=h.test"}, ""},
      {{"id=gv:abc home=h.test", "id="}, ""},
      {{"id=gv:abc home=h.test", "id=gv:abc home=other.test"}, "its DNS records disagree"},
      {{"id=xx:abc home=h.test", "id=gv:abc home=h.test"}, "its DNS record needs both id and home"},
      {{"id=gv home=h.test"}, "its DNS record needs both id and home"},
      {{"id=gv:abc"}, "its DNS record needs both id and home"},
      {{"ID=gv:abc HOME=h.test"}, "it has no DNS record with an id"},
      {{}, "it has no DNS record with an id"},
  };
  for (const Case& c : cases) {
    auto r = read_handle_txt(c.texts);
    if (c.problem.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, (HandleRecord{"gv:abc", "h.test"}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.problem);
    }
  }
}

TEST(HandleRecords, TxtBytesBecomeText) {
  EXPECT_EQ(txt_record_text(lv::view(std::string("plain"))), "plain");
  // Each byte that isn't valid UTF-8 becomes U+FFFD, the three bytes EF BF BD: here the lone ff,
  // and the c3 whose second byte is missing. The literal is split because \xff would otherwise
  // take the b as another hex digit.
  EXPECT_EQ(txt_record_text(lv::view(std::string("a\xff"
                                                 "b\xc3"))),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(txt_record_text(lv::view(std::string("\xc3\xa9"))), "\xc3\xa9");
  EXPECT_EQ(txt_record_text({}), "");
}

class HandleDns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cut in the middle of the identifier, so a separator between the strings would show up in the
    // result.
    dns_.add("_gostavel.split.test", {DnsRecord::Type::txt, {"id=gv:ab", "c home=h.test"}});
    dns_.add("_gostavel.two.test", {DnsRecord::Type::txt, {"first"}});
    dns_.add("_gostavel.two.test", {DnsRecord::Type::txt, {"sec", "ond"}});
    dns_.add("_gostavel.utf.test", {DnsRecord::Type::txt, {"id=gv:\xff"}});
    dns_.add("_gostavel.alias.test", {DnsRecord::Type::cname, {"_gostavel.split.test"}});
    dns_.add("_gostavel.addr.test", {DnsRecord::Type::a, {"127.0.0.9"}});
    // The responder gets this query and sends nothing back, which leaves the lookup to its own
    // time-out.
    dns_.ignore("_gostavel.silent.test");
    dns_.start();
    conf_ = std::filesystem::path(::testing::TempDir()) / "handles-resolv.conf";
    std::ofstream(conf_) << "nameserver 127.0.0.1\noptions ndots:1\n";
    set_dns_config(DnsConfig{conf_, dns_.servers()});
  }
  // Runs after a failed ASSERT too, and before dns_ is destroyed.
  void TearDown() override { set_dns_config(std::nullopt); }

  DnsResponder dns_;
  std::filesystem::path conf_;
};

TEST_F(HandleDns, ReadsTxtRecordsInAnswerOrder) {
  auto split = lookup_handle_txt("_gostavel.split.test");
  ASSERT_TRUE(split.ok()) << split.error().text();
  EXPECT_EQ(*split, (std::vector<std::string>{"id=gv:abc home=h.test"}));
  auto two = lookup_handle_txt("_gostavel.two.test");
  ASSERT_TRUE(two.ok()) << two.error().text();
  // Strings within one record are joined, while separate records stay separate texts.
  EXPECT_EQ(*two, (std::vector<std::string>{"first", "second"}));
  auto utf = lookup_handle_txt("_gostavel.utf.test");
  ASSERT_TRUE(utf.ok()) << utf.error().text();
  // The lookup only delivers text. Whether the identifier makes sense is for read_handle_txt to
  // say.
  EXPECT_EQ(*utf, (std::vector<std::string>{"id=gv:\xEF\xBF\xBD"}));
  // Behind an alias only the TXT records count.
  auto alias = lookup_handle_txt("_gostavel.alias.test");
  ASSERT_TRUE(alias.ok()) << alias.error().text();
  EXPECT_EQ(*alias, (std::vector<std::string>{"id=gv:abc home=h.test"}));
}

TEST_F(HandleDns, EveryFailureIsOneError) {
  EXPECT_FALSE(lookup_handle_txt("_gostavel.nowhere.test").ok());  // NXDOMAIN
  EXPECT_FALSE(lookup_handle_txt("_gostavel.addr.test").ok());     // no TXT data
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(lookup_handle_txt("_gostavel.silent.test").ok());  // no answer
  // The lookup's own time-out ends it; the bound only tells a hang from it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, lv_testing::scaled(std::chrono::seconds(60)));
  // conf_ is a plain file, so no path below it can exist, and the server list isn't an address.
  // The same name resolves in the test above, so the failure comes from this configuration.
  set_dns_config(DnsConfig{conf_ / "missing", "not a server list"});
  EXPECT_FALSE(lookup_handle_txt("_gostavel.split.test").ok());
}

}  // namespace
}  // namespace lorvane
