// A large file through the real programs: chosen in Ann's composer, handed
// to her shell in slices while a bar shows how far it got, uploaded, read
// back whole by Ben's program in slices, and saved from its card while the
// card's bar shows the download: once stopped there, once to its end.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "support/program_pair.h"
#include "support/save_dialog.h"

namespace lorvane::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;
namespace fs = std::filesystem;

const std::string kPrelude = kPagePrelude + kTestFilePage;

// The pages' checksum of a file's bytes.
std::string checksum(const std::string& bytes) {
  uint32_t h = 0x811c9dc5;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    uint32_t word = 0;
    for (int k = 3; k >= 0; --k) word = (word << 8) | static_cast<unsigned char>(bytes[i + k]);
    h = (h ^ word) * 16777619u;
  }
  char hex[9];
  std::snprintf(hex, sizeof hex, "%x", h);
  return std::string(hex) + ":" + std::to_string(bytes.size());
}

json ui(ProgramUser& u, const std::string& body) { return u.window->run_async(kPrelude + body); }

// Clicks the card's Save and picks `to` in the dialog that opens; empty on
// success.
std::string save_as(ProgramUser& u, const fs::path& to) {
  const pid_t program = u.window->program_pid();
  const std::vector<std::string> before = visible_windows(program);
  json clicked = ui(u, R"JS(
    const save = await until(() => document.querySelector('[aria-label=Messages] button[aria-label="Save big.bin"]:enabled'));
    save.click();
    return true;
  )JS");
  if (clicked != true) return "no Save: " + clicked.dump().substr(0, 2000);
  return answer_save_dialog(program, before, to);
}

TEST(ProgramTransfers, AThirtyMegabyteFileShowsItsProgressAndArrivesWhole) {
  // Ben's server hands media out at 6 MB a second, so his downloads last
  // long enough to be watched and stopped.
  ProgramPair pair("transfers", std::vector<std::string>{"--media-rate", "6000000"});
  ASSERT_EQ(pair.start(), "");
  ASSERT_EQ(pair.befriend(), "");
  ProgramUser& ann = pair.ann();
  ProgramUser& ben = pair.ben();
  const std::string ben_name = ben.handle.substr(0, ben.handle.find('.'));
  // The chat made by befriend() shows after the pages load again.
  ASSERT_TRUE(ann.window->reload());
  ASSERT_TRUE(ben.window->reload());
  ASSERT_EQ(ui(ann, open_chat_with(ben_name)), true);

  // Chosen and sent; every value the bar takes is noted until it goes.
  json sent = ui(ann, R"JS(
    const bytes = test_bytes(30000000);
    const sum = checksum(bytes);
    await attach(bytes, 'big.bin');
    key('Enter');
    const seen = [];
    const bar = () => document.querySelector('[aria-label=Messages] [role=progressbar]');
    await until(() => bar());
    const end = Date.now() + 480000 * TIME_SCALE;
    while (bar()) {
      if (Date.now() > end) return { stuck: seen };
      const at = bar().getAttribute('aria-valuenow') + ' ' + bar().getAttribute('aria-label');
      if (seen[seen.length - 1] !== at) seen.push(at);
      await sleep(100);  // pacing: the bar's values, read on the page's thread
      if (document.body.innerText.includes("Couldn't send")) return { failed: document.body.innerText };
    }
    return { sum, seen };
  )JS");
  ASSERT_TRUE(sent.is_object() && sent.contains("sum")) << sent.dump().substr(0, 2000);
  // The bar moved: it took several values between empty and full.
  std::set<std::string> between;
  for (const json& at : sent["seen"]) {
    const std::string text = at;
    const int value = std::stoi(text);
    if (value > 0 && value < 100) between.insert(text);
  }
  EXPECT_GE(between.size(), 2u) << sent["seen"].dump();
  pair.screenshot("sent");

  json page = pair.wait_for_history(
      ben,
      [](const json& p) {
        for (const json& m : p["messages"])
          if (!m["files"].empty()) return true;
        return false;
      },
      seconds(120));
  json arrived;
  for (const json& m : page["messages"])
    if (!m["files"].empty()) arrived = m;
  ASSERT_TRUE(arrived.is_object()) << page.dump().substr(0, 2000);
  EXPECT_EQ(arrived["files"][0]["name"], "big.bin");
  EXPECT_EQ(arrived["files"][0]["size"], 30000000);
  // Read as the page reads a file it shows: opened in Ben's shell, taken in
  // slices of 64 KiB, closed.
  json remote = ui(ben,
                   "const call = (cmd, args) => window.__LORVANE__.invoke('call', { cmd, args });"
                   "const f = await call('file_open', { chat: " +
                       json(ben.chat).dump() + ", msg: " + arrived["id"].dump() +
                       ", index: 0 });"
                       "const bytes = new Uint8Array(f.size);"
                       "for (let at = 0; at < f.size; at += 65536) {"
                       "  const r = await call('file_slice', { download: f.download, offset: "
                       "at, length: 65536 });"
                       "  const bin = atob(r.data);"
                       "  for (let i = 0; i < bin.length; i += 1) bytes[at + i] = "
                       "bin.charCodeAt(i);"
                       "}"
                       "await call('file_close', { download: f.download });"
                       "return checksum(bytes);");
  EXPECT_EQ(remote, sent["sum"]);
  pair.screenshot("arrived");

  // A save stopped from its card while its bar runs: no error, Save is
  // offered again, and nothing is written where the dialog pointed.
  ASSERT_EQ(ui(ben, open_chat_with(ann.handle.substr(0, ann.handle.find('.')))), true);
  const fs::path chosen = ben.home / "kept" / "big copy.bin";
  fs::create_directories(chosen.parent_path());
  ASSERT_EQ(save_as(ben, chosen), "");
  json stopped = ui(ben, R"JS(
    const card = [...document.querySelectorAll('[aria-label=Messages] .card')].find((c) => c.innerText.includes('big.bin'));
    const bar = await until(() => card.querySelector('[role=progressbar]'));
    const at = Number(bar.getAttribute('aria-valuenow'));
    card.querySelector('button[aria-label="Cancel saving"]').click();
    await until(() => card.querySelector('button[aria-label="Save big.bin"]:enabled'));
    return {
      at,
      bar: !!card.querySelector('[role=progressbar]'),
      state: card.querySelector('.state').innerText,
      danger: !!card.querySelector('.danger'),
      cancel: !!card.querySelector('button[aria-label="Cancel saving"]'),
      text: document.body.innerText.slice(-600),
    };
  )JS");
  ASSERT_TRUE(stopped.is_object() && stopped.contains("at")) << stopped.dump().substr(0, 2000);
  EXPECT_LT(stopped["at"], 100) << stopped.dump();
  EXPECT_EQ(stopped["bar"], false);
  EXPECT_EQ(stopped["cancel"], false);
  EXPECT_EQ(stopped["danger"], false) << stopped.dump();
  EXPECT_EQ(stopped["state"], "30 MB") << stopped.dump();
  EXPECT_EQ(stopped["text"].get<std::string>().find("Saved as"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(chosen.parent_path()));
  pair.screenshot("save-stopped");

  // Saved again: the dialog's choice gets the file while the card's bar
  // tells the download, then says where it went.
  ASSERT_EQ(save_as(ben, chosen), "");
  json saved = ui(ben, R"JS(
    const seen = [];
    const bar = () => document.querySelector('[aria-label=Messages] .card [role=progressbar]');
    const end = Date.now() + 480000 * TIME_SCALE;
    while (!document.body.innerText.includes('Saved as big copy.bin')) {
      if (Date.now() > end) return { stuck: seen, text: document.body.innerText.slice(-400) };
      const b = bar();
      if (b) {
        const at = b.getAttribute('aria-valuenow') + ' ' + b.getAttribute('aria-valuetext');
        if (seen[seen.length - 1] !== at) seen.push(at);
      }
      await sleep(100);  // pacing: the bar's values, read on the page's thread
    }
    return { seen, bar: !!bar() };
  )JS");
  ASSERT_TRUE(saved.is_object() && saved.contains("seen")) << saved.dump().substr(0, 2000);
  EXPECT_EQ(saved["bar"], false);
  between.clear();
  for (const json& at : saved["seen"]) {
    const std::string text = at;
    const int value = std::stoi(text);
    if (value > 0 && value < 100) between.insert(text);
  }
  EXPECT_GE(between.size(), 1u) << saved["seen"].dump();
  EXPECT_EQ(fs::file_size(chosen), 30000000u);
  EXPECT_EQ(checksum(slurp(chosen)), sent["sum"].get<std::string>());
}

}  // namespace
}  // namespace lorvane::testing
