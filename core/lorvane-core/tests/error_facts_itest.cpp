// Failures people cause, as the public command entry gives them: beside the
// unchanged text, the facts of their kind the page picks its words by.
#include <gtest/gtest.h>

#include "client/mod.h"
#include "lorvane/core.h"
#include "support/homeserver.h"
#include "support/session_accounts.h"

namespace lorvane {
namespace {

using Json = nlohmann::json;
using testing::fresh_dir;

// A command of a fresh profile's, through the program's entry.
lv::Result<Json> run(const std::string& dir, const std::string& cmd, const Json& args) {
  static const std::unique_ptr<core::Core> entry = core::make_core(std::nullopt);
  core::ClientPtr client = entry->new_client(fresh_dir(dir));
  return core::value_of(entry->dispatch_command(*client, cmd, args));
}

const Json* facts_of(const lv::Error& e) { return e.payload<Json>(); }

TEST(ErrorFacts, FailuresPeopleCauseCarryTheirKind) {
  TestHomeserver home{"one.test"};
  ASSERT_TRUE(home.ok()) << home.error();
  const std::string port = home.url().substr(home.url().rfind(':') + 1);
  ASSERT_TRUE(
      run("facts-first", "register", {{"server", home.url()}, {"name", "dana"}, {"invite", ""}})
          .ok());
  const std::string twelve =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "about";
  struct Case {
    const char* what;
    const char* cmd;
    Json args;
    Json facts;
    const char* text_has;  // the text is unchanged
  } cases[] = {
      // A plain-http server answering the TLS handshake of an address typed
      // without http:// (the page puts https:// in front).
      {"plain http",
       "register",
       {{"server", "https://127.0.0.1:" + port}, {"name", "erin"}, {"invite", ""}},
       {{"kind", "transport.plain-http"}},
       "transport: OpenSSL"},
      {"plain http elsewhere",
       "register",
       {{"server", "http://192.0.2.1:" + port}, {"name", "erin"}, {"invite", ""}},
       {{"kind", "transport.insecure"}},
       "transport: refusing"},
      {"nothing listening",
       "register",
       {{"server", "http://127.0.0.1:1"}, {"name", "erin"}, {"invite", ""}},
       {{"kind", "transport.connect"}},
       ""},
      {"bad invite",
       "register",
       {{"server", home.url()}, {"name", "erin"}, {"invite", "not-an-invite"}},
       {{"kind", "api"}, {"status", 403}, {"code", "bad-invite"}},
       ""},
      {"name taken",
       "register",
       {{"server", home.url()}, {"name", "dana"}, {"invite", ""}},
       {{"kind", "api"}, {"status", 409}, {"code", "handle-taken"}},
       ""},
      // The text counts words from 0, as it always has; the facts as people count.
      {"unknown word",
       "recover",
       {{"server", home.url()},
        {"handle", "dana.one.test"},
        {"words", "abandon zzzz" + twelve.substr(15)}},
       {{"kind", "words.unknown"}, {"word", 2}},
       "those words aren't a valid recovery code: mnemonic contains an unknown word (word 1)"},
      {"too few words",
       "recover",
       {{"server", home.url()}, {"handle", "dana.one.test"}, {"words", "abandon about"}},
       {{"kind", "words.count"}},
       "those words aren't a valid recovery code: mnemonic has an invalid word count: 2"},
      {"bad checksum",
       "recover",
       {{"server", home.url()},
        {"handle", "dana.one.test"},
        {"words", twelve.substr(0, twelve.size() - 5) + "abandon"}},
       {{"kind", "words.checksum"}},
       "those words aren't a valid recovery code: the mnemonic has an invalid checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run("facts", c.cmd, c.args);
    ASSERT_FALSE(r.ok());
    const Json* facts = facts_of(r.error());
    ASSERT_NE(facts, nullptr) << r.error().text();
    EXPECT_EQ(*facts, c.facts) << r.error().text();
    EXPECT_NE(r.error().text().find(c.text_has), std::string::npos) << r.error().text();
  }
}

TEST(ErrorFacts, AnErrorOfNoKindHasNone) {
  auto r = run("facts-none", "no_such_command", Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(facts_of(r.error()), nullptr) << r.error().text();
}

}  // namespace
}  // namespace lorvane
