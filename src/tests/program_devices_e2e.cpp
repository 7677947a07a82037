// The real program's onboarding for an account that already exists: the
// link step shows the address and its QR code, takes the confirmation code
// and ends signed in once the account's device (another program) approves;
// the recover step takes the 12 words and brings the history back from the
// backup. Driven through WebKitWebDriver under Xvfb.
#include <gtest/gtest.h>

#include "support/program_pair.h"

namespace lorvane::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Goes in front of a script's own body, so signed_in is defined afresh in each script that uses
// it. It returns false rather than throwing when the onboarding is still there after 600 ticks, so
// the caller has to compare the result.
const std::string kDevicesPage = kOnboardingPage + R"JS(
  // Until onboarding gives way to the chats (about 30 s at most).
  const signed_in = async () => {
    for (let i = 0; i < 600 && document.querySelector('main.onboarding'); i++) await tick();
    return !document.querySelector('main.onboarding');
  };
)JS";

// A reply without a "value" reaches this as null and gives an empty list, so a poll can simply try
// again.
std::vector<std::string> bodies(const json& page) {
  std::vector<std::string> out;
  // The type is tested first because looking up a string key in a json that isn't an object
  // throws.
  if (page.is_object() && page["messages"].is_array())
    for (const json& m : page["messages"])
      if (m["body"].is_string()) out.push_back(m["body"]);
  return out;
}

// Tests for a subset: order, repeats and extra entries in `all` don't matter, and an empty
// `wanted` gives true.
bool holds(const std::vector<std::string>& all, const std::vector<std::string>& wanted) {
  for (const std::string& w : wanted)
    if (std::find(all.begin(), all.end(), w) == all.end()) return false;
  return true;
}

TEST(ProgramDevices, OnboardingLinksADeviceAndRecoversWithTheWords) {
  ProgramPair pair("devices");
  ASSERT_EQ(pair.start(), "");
  ASSERT_EQ(pair.befriend(), "");
  ProgramUser& ann = pair.ann();
  ASSERT_FALSE(ann.words.empty());
  const std::vector<std::string> said = {"the first thing", "the second thing"};
  // Sent before either new device exists, so finding them there later shows that history was
  // carried over.
  for (const std::string& text : said)
    ASSERT_TRUE(ann.call("send", {{"chat", ann.chat}, {"text", text}}).contains("value"));
  // Backup has to be on before the recover step below, which gives only server, handle and words;
  // the passphrase isn't entered again.
  json passphrase = ann.call("suggest_passphrase")["value"];
  json enabled = ann.call("enable_backup", {{"passphrase", passphrase}});
  ASSERT_TRUE(enabled.contains("value")) << enabled.dump();

  const std::string server = pair.first_server().url();
  {
    // The link step on a new device.
    const fs::path dir = temp_dir("program-linked");
    ProgramWindow linked(dir, {{"HOME", temp_dir("program-linked-home").string()}});
    ASSERT_EQ(linked.error(), "");
    // dump() turns each value into a quoted, escaped JavaScript literal, so it can be spliced into
    // the script.
    json shown = linked.run_async(kDevicesPage + R"JS(
      await onboard('Sign in with another device', { '#ob-server': )JS" +
                                  json(server).dump() + R"JS(, '#ob-handle': )JS" +
                                  json(ann.handle).dump() + R"JS( }, 'Continue');
      await shown('Link a new device');
      const qr = document.querySelector('img[alt="Link code as a QR code"]');
      return { code: document.querySelector('code.selectable').textContent, qr: !!qr && qr.src.startsWith('data:image/svg') };
    )JS");
    ASSERT_TRUE(shown["code"].is_string()) << shown.dump();
    EXPECT_EQ(shown["qr"], true);
    const std::string address = shown["code"];
    EXPECT_TRUE(address.starts_with("link-")) << address;

    json code = ann.call("start_approval", {{"code", address}, {"name", "Laptop"}});
    ASSERT_TRUE(code["value"].is_string()) << code.dump();
    // The new device hasn't confirmed the code yet, so the approval can't finish; it is expected
    // to turn true only after the next step enters the code there.
    EXPECT_EQ(ann.call("finish_approval")["value"], false);
    json confirmed = linked.run_async(
        kDevicesPage + "await fill('#ob-confirm', " + code["value"].dump() +
        "); await press('Confirm'); await shown('Waiting for your other device'); return true;");
    ASSERT_EQ(confirmed, json(true)) << confirmed.dump();
    ASSERT_TRUE(poll_until([&] { return ann.call("finish_approval")["value"] == true; },
                           std::chrono::seconds(30)));

    EXPECT_EQ(linked.run_async(kDevicesPage + "return await signed_in();"), json(true));
    EXPECT_EQ(linked.call("me")["value"]["handle"], ann.handle);
    // The bundle brings the chat's history along.
    std::vector<std::string> got;
    // The result is dropped because the check below tests the last page fetched and prints it on
    // failure.
    poll_until(
        [&] {
          got = bodies(linked.call("history_page", {{"chat", ann.chat}, {"limit", 100}})["value"]);
          return holds(got, said);
        },
        std::chrono::seconds(45));
    EXPECT_TRUE(holds(got, said)) << json(got).dump();
    EXPECT_FALSE(fs::exists(dir / "link.json"));
  }
  {
    // The recover step on another new device.
    ProgramWindow recovered(temp_dir("program-recovered"),
                            {{"HOME", temp_dir("program-recovered-home").string()}});
    ASSERT_EQ(recovered.error(), "");
    // The words get two spaces in front and a newline behind, as pasted text may have, and must
    // still be accepted.
    json done = recovered.run_async(kDevicesPage + R"JS(
      await onboard('Recover my account', { '#ob-server': )JS" +
                                    json(server).dump() + R"JS(, '#ob-handle': )JS" +
                                    json(ann.handle).dump() + R"JS(, '#ob-words': )JS" +
                                    json("  " + ann.words + "\n").dump() + R"JS( },
                    'Recover account');
      return await signed_in();
    )JS");
    ASSERT_EQ(done, json(true)) << done.dump();
    EXPECT_EQ(recovered.call("me")["value"]["id"], ann.id);
    // Asked once, without a poll: the history has to be there as soon as the onboarding is gone.
    EXPECT_TRUE(
        holds(bodies(recovered.call("history_page", {{"chat", ann.chat}, {"limit", 100}})["value"]),
              said));
  }
}

}  // namespace
}  // namespace lorvane::testing
