// The real program on the real core against a loopback homeserver: an account
// made through onboarding opens again after a restart and moves into a second
// profile folder. Driven through WebKitWebDriver under Xvfb.
#include <gtest/gtest.h>

#include <regex>

#include "support/homeserver.h"
#include "support/program_driver.h"

namespace lorvane::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Goes in front of each script that calls onboard, press, shown or tick, as those helpers are not
// defined in the test's own snippets.
const std::string& kPage = kOnboardingPage;

class ProgramAccount : public ::testing::Test {
 protected:
  // Runs after the test body, when its windows are already gone. The error_code overloads keep a
  // folder that can't be deleted from throwing.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(first_, ec);
    fs::remove_all(second_, ec);
  }

  // Members are destroyed in reverse order, so the display declared first outlasts the server.
  Xvfb xvfb_;
  TestHomeserver server_{"local.test"};
  fs::path first_ = temp_dir("e2e-first"), second_ = temp_dir("e2e-second");
};

// Each stage keeps its window in a scope of its own, so one window is destroyed before the next
// opens. The order matters: the second stage needs the account the first one saved, and the third
// takes over that same folder.
TEST_F(ProgramAccount, OnboardingMakesAnAccountThatReopensAndMovesToAnotherProfile) {
  ASSERT_TRUE(server_.ok()) << server_.error();
  // The typed name in lower case plus the server's name: "Kat" on local.test becomes
  // kat.local.test.
  const std::string handle = "kat.local.test";

  {
    ProgramWindow w(first_);
    ASSERT_EQ(w.error(), "");
    // Dumping the URL through json quotes and escapes it, so it lands in the script as a valid
    // string literal.
    auto words = w.run_async(kPage + R"JS(
      await onboard('Create an account', { '#ob-server': )JS" +
                             json(server_.url()).dump() + R"JS(, '#ob-name': 'Kat' },
                    'Create account');
      await shown('Write down your recovery code');
      return [...document.querySelectorAll('ol.words .word')].map((e) => e.textContent);
    )JS");
    ASSERT_TRUE(words.is_array()) << words.dump();
    ASSERT_EQ(words.size(), 12u) << words.dump();
    for (const auto& word : words)
      EXPECT_TRUE(std::regex_match(word.get<std::string>(), std::regex("[a-z]+"))) << word;
    EXPECT_NE(w.wait_for_text("You're @" + handle).find("You're @" + handle), std::string::npos);

    auto main = w.run_async(
        kPage + "await press(\"I've written them down\"); return document.body.innerText;");
    // A failed script comes back as an object with a "thrown" key. On success the result is a
    // plain string, where find gives end().
    EXPECT_EQ(main.find("thrown"), main.end()) << main.dump();
    auto me = w.call("me");
    EXPECT_EQ(me["value"]["handle"], handle) << me.dump();
    EXPECT_TRUE(fs::exists(first_ / "state.json"));
  }

  {
    // Restarted, the program opens as that account.
    ProgramWindow w(first_);
    ASSERT_EQ(w.error(), "");
    auto me = w.call("me");
    EXPECT_EQ(me["value"]["handle"], handle) << me.dump();
    // The loop gives up after 300 ticks without throwing, so a page stuck on loading shows up in
    // the returned flags.
    auto screen = w.run_async(kPage + R"JS(
      for (let i = 0; i < 300 && (!document.querySelector('main') || document.querySelector('main.loading')); i++)
        await tick();
      return { onboarding: !!document.querySelector('main.onboarding'), loading: !!document.querySelector('main.loading') };
    )JS");
    EXPECT_EQ(screen, json({{"onboarding", false}, {"loading", false}})) << screen.dump();
    auto unknown = w.call("no_such_thing");
    EXPECT_EQ(unknown["error"], "unknown command \"no_such_thing\"") << unknown.dump();
  }

  {
    // A second profile takes the first one's folder over.
    ProgramWindow w(second_);
    ASSERT_EQ(w.error(), "");
    // Waits for the folder field to disappear, then returns any error shown, so a refused move
    // prints its reason when the comparison below fails.
    auto moved = w.run_async(kPage + R"JS(
      await onboard('Use a profile folder', { '#ob-folder': )JS" +
                             json(first_.string()).dump() + R"JS( },
                    'Use this account');
      for (let i = 0; i < 300 && document.querySelector('#ob-folder'); i++) await tick();
      const error = document.querySelector('.error');
      return { left: !document.querySelector('#ob-folder'), error: error ? error.innerText : null };
    )JS");
    EXPECT_EQ(moved, json({{"left", true}, {"error", nullptr}})) << moved.dump();
    auto me = w.call("me");
    EXPECT_EQ(me["value"]["handle"], handle) << me.dump();
    EXPECT_TRUE(fs::exists(second_ / "state.json"));
  }
}

}  // namespace
}  // namespace lorvane::testing
