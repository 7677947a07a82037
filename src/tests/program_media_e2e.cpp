// Files between two real programs on two federated loopback homeservers,
// saved where the user picks in the program's own save dialog, which the test
// answers through the X server as a user would.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "lv/codec.h"
#include "support/program_pair.h"
#include "support/save_dialog.h"

namespace lorvane::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::seconds;

// Only an error ending in exactly this text counts, so any other error goes on to fail the
// assertion after the check.
bool not_built(const json& reply) {
  return reply["error"].is_string() &&
         reply["error"].get<std::string>().ends_with(" isn't available yet");
}

// A missing or unreadable file gives -1, which keeps it apart from an empty file's 0. The
// error_code overload doesn't throw, so this can be used inside a failure message.
long long size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? -1 : static_cast<long long>(n);
}

// A folder that doesn't exist counts as not empty, because the error code is set. A true result
// therefore also proves that the folder is there.
bool folder_empty(const fs::path& dir) {
  std::error_code ec;
  return fs::is_empty(dir, ec) && !ec;
}

// Bytes of every value, zero runs included, in an order no text file has.
std::string file_bytes(size_t n) {
  std::string out(n, '\0');
  // The fixed seed gives the same bytes on each run. It must not be zero, since the shifts and
  // xors below would then yield zero for ever.
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    // The first 64 bytes of each 1024 are zero, the rest are the low byte of x. For n = 307207 the
    // last seven bytes, from index 307200, are zeros too, so a copy that dropped trailing zeros
    // would differ.
    out[i] = i % 1024 < 64 ? '\0' : char(x);
  }
  return out;
}

std::string base64(const std::string& bytes) {
  // The length is passed along with the pointer, so zero bytes inside the string don't end it.
  return lv::base64_encode(
      lv::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

TEST(ProgramMedia, AFileTravelsAndIsSavedOnlyWhereTheDialogSays) {
  ProgramPair pair("media");
  ASSERT_EQ(pair.start(), "");
  ASSERT_EQ(pair.befriend(), "");
  ProgramUser& ann = pair.ann();
  ProgramUser& ben = pair.ben();

  const std::string bytes = file_bytes(300 * 1024 + 7);
  json sent = ann.call(
      "send_files",
      {{"chat", ann.chat},
       {"caption", ""},
       {"files",
        {{{"name", "notes.bin"}, {"mime", "application/octet-stream"}, {"data", base64(bytes)}}}}});
  // Has to come before the assertion below, which would turn a skip into a failure.
  if (not_built(sent)) GTEST_SKIP() << "send_files isn't built yet: " << sent.dump();
  ASSERT_EQ(sent, kDone);
  json page = pair.wait_for_history(ben, [](const json& p) {
    for (const json& m : p["messages"])
      if (!m["files"].empty()) return true;
    return false;
  });
  json message;
  // If the wait ran out without a match, message stays null and the assertion after the loop
  // prints the page.
  for (const json& m : page["messages"])
    if (!m["files"].empty()) message = m;
  ASSERT_TRUE(message.is_object()) << page.dump();
  // The whole array is compared, so an extra file or an extra field fails as well. The size is
  // that of the raw bytes, 307207, not of their longer base64 text.
  EXPECT_EQ(
      message["files"],
      json::parse(R"([{"index":0,"name":"notes.bin","mime":"application/octet-stream","size":)" +
                  std::to_string(bytes.size()) + "}]"));
  EXPECT_EQ(message["from"], ann.id);
  const std::string msg = message["id"];
  pair.screenshot("file-arrived");

  json data = ben.call("file_data", {{"chat", ben.chat}, {"msg", msg}, {"index", 0}});
  if (not_built(data)) GTEST_SKIP() << "file_data isn't built yet: " << data.dump();
  EXPECT_EQ(data["value"]["name"], "notes.bin") << data.dump().substr(0, 400);
  EXPECT_EQ(data["value"]["mime"], "application/octet-stream");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, about 410,000
  // characters each.
  EXPECT_TRUE(data["value"]["data"] == base64(bytes)) << "file_data gave other bytes";

  // The dialog's choice is where the file goes, a folder of the user's own
  // outside Downloads, whatever path the page names itself.
  const pid_t program = ben.window->program_pid();
  ASSERT_GT(program, 0);
  // Taken before the save starts, so that the dialog is not among these windows when it has to be
  // told apart from them.
  const std::vector<std::string> before = visible_windows(program);
  ASSERT_FALSE(before.empty()) << "the program shows no window";
  const fs::path chosen = ben.home / "picked" / "kept copy.bin";
  // Its folder, ben.home, exists, so a missing file here later can't be put down to a missing
  // folder.
  const fs::path named = ben.home / "named by the page.bin";
  fs::create_directories(chosen.parent_path());
  // Started without waiting for the result: the reply depends on the dialog, which this same
  // thread has to answer first. The ticket fetches the reply afterwards.
  std::string ticket = ben.window->start_call("save_file", {{"chat", ben.chat},
                                                            {"msg", msg},
                                                            {"index", 0},
                                                            {"name", "notes.bin"},
                                                            {"to", named.string()}});
  ASSERT_EQ(answer_save_dialog(program, before, chosen), "");
  auto saved = ben.window->call_result(ticket, seconds(60));
  ASSERT_TRUE(saved) << "save_file never answered";
  if (not_built(*saved)) GTEST_SKIP() << "save_file isn't built yet: " << saved->dump();
  EXPECT_EQ(*saved, json({{"value", chosen.string()}}));
  EXPECT_TRUE(slurp(chosen) == bytes) << "saved " << size_of(chosen) << " bytes";
  EXPECT_FALSE(fs::exists(named));
  EXPECT_TRUE(folder_empty(ben.downloads()));
  pair.screenshot("saved");

  // Cancelled, nothing is written, nor at the page's own path.
  ASSERT_TRUE(poll_until([&] { return visible_windows(program) == before; }, seconds(30)))
      << "the first dialog stayed open";
  ticket = ben.window->start_call(
      "save_file", {{"chat", ben.chat}, {"msg", msg}, {"index", 0}, {"to", named.string()}});
  ASSERT_EQ(answer_save_dialog(program, before, std::nullopt), "");
  auto cancelled = ben.window->call_result(ticket, seconds(60));
  ASSERT_TRUE(cancelled) << "save_file never answered";
  // Cancelling is reported as a plain success without a path, not as an error.
  EXPECT_EQ(*cancelled, kDone);
  EXPECT_FALSE(fs::exists(named));
  EXPECT_TRUE(folder_empty(ben.downloads()));
  // The copy saved earlier must still have its full size after the cancelled save.
  EXPECT_EQ(size_of(chosen), static_cast<long long>(bytes.size()));
  pair.screenshot("cancelled");

  // A link preview's picture goes up with the text and comes back to the
  // other program through preview_image.
  const std::string dot =  // a 1x1 PNG
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJg"
      "gg==";
  const std::string link = "https://example.org/dot";
  ASSERT_EQ(
      ann.call(
          "send",
          {{"chat", ann.chat},
           {"text", "a dot: " + link},
           {"preview",
            {{"url", link}, {"title", "Dot"}, {"image", {{"mime", "image/png"}, {"data", dot}}}}}}),
      kDone);
  // The preview belongs to the newest message, hence back(), which must not be called on an empty
  // array; the first condition guards that.
  page = pair.wait_for_history(ben, [](const json& p) {
    return !p["messages"].empty() && !p["messages"].back()["previews"].empty();
  });
  const json with_preview = page["messages"].back();
  ASSERT_EQ(with_preview["previews"].size(), 1u) << page.dump();
  EXPECT_EQ(with_preview["previews"][0]["title"], "Dot");
  // History only flags that there is a picture; its bytes are fetched separately through
  // preview_image.
  EXPECT_EQ(with_preview["previews"][0]["image"], true);
  json picture =
      ben.call("preview_image", {{"chat", ben.chat}, {"msg", with_preview["id"]}, {"index", 0}});
  EXPECT_EQ(picture, json({{"value", {{"mime", "image/png"}, {"data", dot}}}}))
      << picture.dump().substr(0, 400);
}

}  // namespace
}  // namespace lorvane::testing
