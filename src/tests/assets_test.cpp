// The packed asset table: every file back byte for byte, the serving order,
// content types, and a blob that isn't ours refused.
#include "assets.h"

#include <gtest/gtest.h>

#include <random>

#include "lv/codec.h"
#include "lv/crypto.h"
#include "support/desktop.h"
#include "support/shell_fixture.h"
#include "tools/asset_pack.h"

namespace lorvane::testing {
namespace {

using shell::AssetTable;

// The fixture is built anew for each test: it writes the sample files to a temporary folder and
// packs them. Tests then compare what the table returns with files, which is keyed by request path
// with its leading slash.
class Assets : public ::testing::Test {
 protected:
  Assets() : dir(temp_dir("assets")) {
    // The fixed seed gives the same bodies on every run, so a failure can be repeated.
    std::mt19937 rng(11);
    // Enough keys that buckets collide and the displacement search matters.
    for (int i = 0; i < 3000; ++i) {
      std::string body(rng() % 300, '\0');
      for (char& c : body) c = char(rng());
      // The explicit length of 12 keeps the four zero bytes, where a plain literal would end after
      // RIFF. Names are decimal: 0x1f600 gives /emoji/128512.webp, which the request test asks
      // for.
      files["/emoji/" + std::to_string(0x1f600 + i) + ".webp"] =
          std::string("RIFF\0\0\0\0WEBP", 12) + body;
    }
    files["/index.html"] =
        "<!doctype html><title>Lorvane</title><script>start()</script><script "
        "src=\"/a.js\"></script>";
    files["/_app/version.json"] = R"({"version":"1794352333520"})";
    files["/_app/immutable/assets/inter-latin-400-normal.AbCd-_12.woff2"] = "wOF2 font";
    files["/emoji/CREDITS.txt"] = "credits";
    files["/emoji/LICENSE.md"] = "# licence";
    // An empty file must be found with no bytes, which differs from not being found.
    files["/empty.txt"] = "";
    files["/dir/index.html"] = "<p>dir</p>";
    // The leading slash has to go: joining dir with an absolute path would discard dir and write
    // at the filesystem root.
    for (const auto& [k, v] : files) spit(dir / k.substr(1), v);
    blob = *tools::pack_assets(dir);
  }
  ~Assets() override { fs::remove_all(dir); }

  fs::path dir;
  std::map<std::string, std::string> files;
  lv::Bytes blob;
};

TEST_F(Assets, EveryFileComesBackByteForByte) {
  auto table = AssetTable::from_blob(blob);
  ASSERT_TRUE(table.ok()) << table.error().text();
  // The loop below looks up known keys only, so the count is what would show an extra entry.
  EXPECT_EQ(table->size(), files.size());
  for (const auto& [key, body] : files) {
    auto got = table->lookup(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(std::string(got->begin(), got->end()), body) << key;
  }
  // Lookup is exact about case, the leading slash and the full name. Falling back to a page is
  // left to serve.
  for (const char* absent : {"/index.htm", "index.html", "/INDEX.HTML", "/emoji/", ""})
    EXPECT_FALSE(table->lookup(absent)) << absent;
}

TEST_F(Assets, RequestsFallBackToThePage) {
  auto table = *AssetTable::from_blob(blob);
  struct Case {
    std::string path, body, mime;
  } cases[] = {
      {"/", files["/index.html"], "text/html; charset=utf-8"},
      {"/settings/devices", files["/index.html"], "text/html; charset=utf-8"},
      {"/emoji/zzz.webp", files["/index.html"], "text/html; charset=utf-8"},
      {"/emoji/128512.webp", files["/emoji/128512.webp"], "image/webp"},
      {"/_app/version.json", files["/_app/version.json"], "application/json"},
      {"/_app/immutable/assets/inter-latin-400-normal.AbCd-_12.woff2", "wOF2 font", "font/woff2"},
      {"/emoji/LICENSE.md", "# licence", "text/markdown; charset=utf-8"},
      {"/dir", "<p>dir</p>", "text/html; charset=utf-8"},
      {"/empty.txt", "", "text/plain; charset=utf-8"},
  };
  // The type follows the file served, not the path asked for: /emoji/zzz.webp gets the page as
  // HTML. A folder's own index comes before the root page, as /dir shows.
  for (const auto& c : cases) {
    auto a = table.serve(c.path);
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(std::string(a->body.begin(), a->body.end()), c.body) << c.path;
    EXPECT_EQ(a->mime, c.mime) << c.path;
  }
}

TEST_F(Assets, InlineScriptsOfThePageAreHashedForThePolicy) {
  auto table = *AssetTable::from_blob(blob);
  // The hash covers exactly the text between the tags. The page's other script has a src and adds
  // nothing.
  std::string expected =
      "'sha256-" + lv::base64_encode(lv::sha256(lv::view(std::string("start()")))) + "'";
  EXPECT_EQ(table.inline_script_hashes(), expected);
  EXPECT_EQ(tools::inline_script_hashes("<script type=module src=x></script>"), "");
  // The opening quote and sha256- take 8 characters and a 32-byte digest takes 44 in base64, so
  // the first closing quote is at 52.
  EXPECT_EQ(tools::inline_script_hashes("<script>a</script><script>b</script>").find("' 'sha256-"),
            8u + 44u);
}

TEST_F(Assets, ABrokenBlobIsRefused) {
  EXPECT_FALSE(AssetTable::from_blob({}).ok());
  lv::Bytes bad = blob;
  bad[0] ^= 1;
  EXPECT_FALSE(AssetTable::from_blob(bad).ok());
  // A shortened blob may be refused or accepted; if accepted, lookups must survive offsets that
  // now point past its end.
  for (size_t cut : {size_t(15), size_t(100), blob.size() / 2}) {
    lv::Bytes shorter(blob.begin(), blob.begin() + std::ptrdiff_t(cut));
    auto t = AssetTable::from_blob(shorter);
    if (t) {
      for (const auto& [key, body] : files) (void)t->lookup(key);  // may miss, must not crash
    }
  }
  EXPECT_FALSE(tools::pack_assets(dir / "missing").ok());
  EXPECT_NE(tools::pack_assets(dir / "missing").error().text().find("run scripts/build"),
            std::string::npos);
}

TEST(RequestPath, DecodesEscapesAndDropsQueries) {
  EXPECT_EQ(*shell::request_path("/a%20b.txt?x=1#f"), "/a b.txt");
  EXPECT_EQ(*shell::request_path(""), "/");
  EXPECT_EQ(*shell::request_path("emoji/1f642.webp"), "/emoji/1f642.webp");
  // A malformed escape, with bad digits or too few, yields no path instead of being kept as
  // literal text.
  EXPECT_FALSE(shell::request_path("/%zz"));
  EXPECT_FALSE(shell::request_path("/%4"));
}

TEST(MimeType, ContentBeatsTheExtension) {
  // A PNG signature outweighs the .txt name; the script and style texts below have no signature,
  // so their extension decides.
  EXPECT_EQ(shell::mime_type("/x.txt", lv::view(std::string("\x89PNG\r\n\x1a\nrest"))),
            "image/png");
  EXPECT_EQ(shell::mime_type("/a.js", lv::view(std::string("let a"))),
            "text/javascript; charset=utf-8");
  EXPECT_EQ(shell::mime_type("/a.css", lv::view(std::string("a{}"))), "text/css; charset=utf-8");
  EXPECT_EQ(shell::mime_type("/a.woff", lv::view(std::string("wOFF"))), "font/woff");
  EXPECT_EQ(shell::mime_type("/a.bin", lv::view(std::string("?"))), "application/octet-stream");
}

}  // namespace
}  // namespace lorvane::testing
