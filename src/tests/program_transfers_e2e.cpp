// A large file through the real programs: chosen in Ann's composer, handed
// to her shell in slices while a bar shows how far it got, uploaded, read
// back whole by Ben's program in slices, and saved from its card while the
// card's bar shows the download.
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

const char* const kPrelude = R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (fn, ms = 30000) => {
  const end = Date.now() + ms * TIME_SCALE;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out: ' + fn.toString().slice(0, 160));
    await sleep(20);
  }
};
const chat_row = (text) => [...document.querySelectorAll('ul[aria-label=Chats] .row')].find((r) => r.innerText.includes(text));
const field = () => document.querySelector('footer textarea');
const key = (k) => field().dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
// 30 MB of bytes of every value, and a checksum both pages compute (FNV-1a
// over 32-bit words).
const SIZE = 30000000;
const file_bytes = () => {
  const out = new Uint8Array(SIZE);
  let x = 2463534242;
  for (let i = 0; i < out.length; i += 1) {
    x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
    out[i] = i % 4096 < 64 ? 0 : x & 255;
  }
  return out;
};
const checksum = (bytes) => {
  let h = 0x811c9dc5;
  const words = new Uint32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength >> 2);
  for (let i = 0; i < words.length; i += 1) h = Math.imul(h ^ words[i], 16777619) >>> 0;
  return h.toString(16) + ':' + bytes.byteLength;
};
)JS";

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

std::string open_chat_with(const std::string& name) {
  return "(await until(() => chat_row(" + json(name).dump() +
         "))).click();"
         "await until(() => field() && !field().disabled);"
         "return true;";
}

TEST(ProgramTransfers, AThirtyMegabyteFileShowsItsProgressAndArrivesWhole) {
  ProgramPair pair("transfers");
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
    const bytes = file_bytes();
    const sum = checksum(bytes);
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], 'big.bin', { type: 'application/octet-stream' }));
    const input = document.querySelector('footer input[type=file]');
    input.files = dt.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    await until(() => document.querySelector('.file-chip'));
    key('Enter');
    const seen = [];
    const bar = () => document.querySelector('[aria-label=Messages] [role=progressbar]');
    await until(() => bar());
    const end = Date.now() + 240000 * TIME_SCALE;
    while (bar()) {
      if (Date.now() > end) return { stuck: seen };
      const at = bar().getAttribute('aria-valuenow') + ' ' + bar().getAttribute('aria-label');
      if (seen[seen.length - 1] !== at) seen.push(at);
      await sleep(10);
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

  // Saved from its card: the dialog's choice gets the file while the card's
  // bar tells the download, then says where it went.
  ASSERT_EQ(ui(ben, open_chat_with(ann.handle.substr(0, ann.handle.find('.')))), true);
  const pid_t program = ben.window->program_pid();
  const std::vector<std::string> before = visible_windows(program);
  ASSERT_EQ(ui(ben, R"JS(
    const save = await until(() => document.querySelector('[aria-label=Messages] button[aria-label="Save big.bin"]'));
    save.click();
    return true;
  )JS"),
            true);
  const fs::path chosen = ben.home / "kept" / "big copy.bin";
  fs::create_directories(chosen.parent_path());
  ASSERT_EQ(answer_save_dialog(program, before, chosen), "");
  json saved = ui(ben, R"JS(
    const seen = [];
    const bar = () => document.querySelector('[aria-label=Messages] .card [role=progressbar]');
    const end = Date.now() + 240000 * TIME_SCALE;
    while (!document.body.innerText.includes('Saved as big copy.bin')) {
      if (Date.now() > end) return { stuck: seen, text: document.body.innerText.slice(-400) };
      const b = bar();
      if (b) {
        const at = b.getAttribute('aria-valuenow') + ' ' + b.getAttribute('aria-valuetext');
        if (seen[seen.length - 1] !== at) seen.push(at);
      }
      await sleep(10);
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
  EXPECT_EQ(checksum(slurp(chosen)), sent["sum"]);
}

}  // namespace
}  // namespace lorvane::testing
