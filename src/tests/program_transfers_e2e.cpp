// A large file through the real programs: chosen in Ann's composer, handed
// to her shell in slices while a bar shows how far it got, uploaded, and
// read back whole by Ben's program.
#include <gtest/gtest.h>

#include <set>

#include "support/program_pair.h"

namespace lorvane::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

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
  json remote = ui(
      ben, "const r = await window.__LORVANE__.invoke('call', { cmd: 'file_data', args: { chat: " +
               json(ben.chat).dump() + ", msg: " + arrived["id"].dump() +
               ", index: 0 } });"
               "const bin = atob(r.data); const bytes = new Uint8Array(bin.length);"
               "for (let i = 0; i < bin.length; i += 1) bytes[i] = bin.charCodeAt(i);"
               "return checksum(bytes);");
  EXPECT_EQ(remote, sent["sum"]);
  pair.screenshot("arrived");
}

}  // namespace
}  // namespace lorvane::testing
