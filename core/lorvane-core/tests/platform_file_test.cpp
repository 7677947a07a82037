// Profile-file sealing and the profile-key registry.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lv/crypto.h"
#include "platform.h"

using namespace lorvane;
namespace fs = std::filesystem;

namespace {

// These tests drive sealed writes and reads of profile files, and the registry that maps a folder
// to its key. The fixture makes a temporary folder, a test registers a key for it (or none),
// writes through encrypt_profile_file, and then checks the result either through
// decrypt_profile_file or as raw bytes on disk. The registry is shared by the whole process, so a
// key left behind by one test would be seen by the next, and each test has to forget what it
// registered. The path and registry tests at the end work on strings alone and touch no files.
lv::Secret secret_of(uint8_t fill) { return lv::Secret(32, fill); }

// Goes around the sealing code, so a test can plant plain, shortened or altered bytes exactly as
// given.
void write_raw(const fs::path& p, lv::ByteView bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Returns the bytes as stored, without opening the seal. A file that can't be opened reads as
// empty.
lv::Bytes read_raw(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return lv::Bytes(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a fresh folder and leaves the registry as it found it.
class ProfileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/lv-platform-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // The list may name a folder twice, or one whose key the test already forgot, as in
  // ReadFailures; clearing it once more changes nothing.
  void TearDown() override {
    for (auto& f : registered_) set_profile_key(f, std::nullopt);
    fs::remove_all(dir_);
  }
  // Tests register through this helper rather than set_profile_key so that TearDown knows what to
  // forget. Unless told otherwise, the folder refuses plain files.
  void key(const fs::path& folder, uint8_t fill, PlainFiles plain = PlainFiles::refuse) {
    set_profile_key(folder, secret_of(fill), plain);
    registered_.push_back(folder);
  }
  // Gives "(ok)" for a successful read, so comparing with an expected message fails with readable
  // text instead of touching a missing error.
  std::string error_of(const fs::path& p) {
    auto r = decrypt_profile_file(p);
    return r.ok() ? "(ok)" : r.error().text();
  }
  fs::path dir_;
  std::vector<fs::path> registered_;
};

TEST_F(ProfileFiles, SealedRoundTripAndLayout) {
  key(dir_, 7);
  // Each content replaces the one before in the same file. The last one, 100,000 bytes long, is
  // what the layout check after the loop opens.
  for (std::string content : {std::string(), std::string("{\"a\":1}"), std::string(100000, 'x')}) {
    fs::path p = dir_ / "state.json";
    ASSERT_TRUE(encrypt_profile_file(p, lv::view(content)).ok());
    lv::Bytes raw = read_raw(p);
    // The 32 extra bytes are 4 of magic, 12 of nonce and 16 of GCM tag, so empty content still
    // makes a 32-byte file.
    ASSERT_EQ(raw.size(), content.size() + 32);
    EXPECT_EQ(std::string(raw.begin(), raw.begin() + 4), "LVP1");
    auto back = decrypt_profile_file(p);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(lv::to_string(*back), content);
  }
  // The layout is AES-256-GCM with the file name as associated data.
  lv::Bytes raw = read_raw(dir_ / "state.json");
  lv::Secret k = secret_of(7);
  // Opens the file without the profile code: bytes 4 to 15 are the nonce, and everything from 16
  // on is ciphertext with its tag. The associated data is the bare file name, not the path.
  auto opened = lv::aes_gcm_open(view(k), lv::ByteView(raw).subspan(4, 12), lv::view("state.json"),
                                 lv::ByteView(raw).subspan(16));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->size(), 100000u);
}

// Content given in parts is written as their concatenation, sealed or
// plain, at sizes around those where a large file is sealed alongside its
// writing in pieces (and the tag falls at a piece's end or after it).
TEST_F(ProfileFiles, PartsAreWrittenAsOneContent) {
  constexpr size_t kPiece = size_t{256} << 10;
  // Only "sealed" gets a key. Its sibling "plain" has none, so the same writes go there unsealed.
  key(dir_ / "sealed", 9);
  fs::create_directories(dir_ / "sealed");
  // Four pieces are 1,048,576 bytes. With 16 bytes fewer, content and 16-byte tag fill them
  // exactly; with 15 fewer, the tag runs one byte over.
  for (size_t size : {size_t{0}, size_t{1} << 20, (size_t{1} << 20) - 1, 4 * kPiece - 16,
                      4 * kPiece - 15, 9 * kPiece + 77}) {
    std::string content(size, 'a');
    // The i / 1000 term shifts the letters every 1,000 bytes, so the content isn't one short
    // repeating cycle that could hide misplaced pieces.
    for (size_t i = 0; i < size; ++i) content[i] = char('a' + (i * 7 + i / 1000) % 26);
    // Uneven parts, an empty one among them.
    std::vector<lv::ByteView> parts;
    const lv::ByteView all = lv::view(content);
    // Part sizes grow as 1, 1003, 4009, 13027 and so on, with the last cut to what remains. For
    // size 0 the loop adds nothing.
    for (size_t at = 0, n = 1; at < size; at += n, n = n * 3 + 1000)
      parts.push_back(all.subspan(at, std::min(n, size - at)));
    // For size 0 this empty view is the only part.
    parts.insert(parts.begin() + long(parts.size() / 2), lv::ByteView());
    for (const char* folder : {"sealed", "plain"}) {
      SCOPED_TRACE(std::string(folder) + " " + std::to_string(size));
      fs::create_directories(dir_ / folder);
      const fs::path p = dir_ / folder / "chats.json";
      ASSERT_TRUE(encrypt_profile_file(p, parts).ok());
      EXPECT_EQ(fs::file_size(p), size + (std::string(folder) == "sealed" ? 32 : 0));
      auto back = decrypt_profile_file(p);
      ASSERT_TRUE(back.ok()) << back.error().text();
      // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of text.
      EXPECT_TRUE(lv::to_string(*back) == content);
      EXPECT_FALSE(fs::exists(dir_ / folder / "chats.tmp"));
    }
  }
}

// A large sealed file whose writing fails half-way (here: over the size
// limit of the process) leaves the old file and no sibling, and the sealing
// thread stops with it.
TEST_F(ProfileFiles, AWriteFailingHalfWayKeepsTheOldFile) {
  key(dir_, 4);
  const fs::path p = dir_ / "chats.json";
  ASSERT_TRUE(encrypt_profile_file(p, lv::view("kept")).ok());
  const std::string big(size_t{8} << 20, 'b');
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Passing the file size limit raises SIGXFSZ, which by default ends the process. Ignored, the
  // write returns an error instead, so this has to come before the limit is lowered.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // Only the soft limit drops, to 2 MiB against 8 MiB of content. The hard limit stays, which lets
  // the process raise the soft one again afterwards.
  small.rlim_cur = size_t{2} << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  lv::Status written = encrypt_profile_file(p, lv::view(big));
  ::setrlimit(RLIMIT_FSIZE, &before);
  // The limit is lifted before the handler returns, and both before the checks, which read files
  // and may print.
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(written.ok());
  EXPECT_EQ(lv::to_string(decrypt_profile_file(p).value()), "kept");
  EXPECT_FALSE(fs::exists(dir_ / "chats.tmp"));
}

TEST_F(ProfileFiles, FreshNonceEveryWrite) {
  key(dir_, 1);
  fs::path a = dir_ / "a.json", b = dir_ / "b.json";
  ASSERT_TRUE(encrypt_profile_file(a, lv::view("same")).ok());
  ASSERT_TRUE(encrypt_profile_file(b, lv::view("same")).ok());
  lv::Bytes ra = read_raw(a), rb = read_raw(b);
  // Bytes 4 to 15 are the nonces. Both files share one key, and GCM loses its protection when a
  // nonce repeats under the same key.
  EXPECT_NE(lv::Bytes(ra.begin() + 4, ra.begin() + 16), lv::Bytes(rb.begin() + 4, rb.begin() + 16));
  EXPECT_EQ(lv::to_string(decrypt_profile_file(a).value()), "same");
  EXPECT_EQ(lv::to_string(decrypt_profile_file(b).value()), "same");
}

TEST_F(ProfileFiles, PlainFilesWithoutKey) {
  struct Case {
    const char* name;
    // "LVP" is one byte short of the magic "LVP1", so it still counts as plain, as does an empty
    // file.
    std::string bytes;
  } cases[] = {{"empty.json", ""}, {"three.json", "LVP"}, {"plain.json", "{\"x\":2}"}};
  for (auto& c : cases) {
    write_raw(dir_ / c.name, lv::view(c.bytes));
    auto r = decrypt_profile_file(dir_ / c.name);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(lv::to_string(*r), c.bytes) << c.name;
  }
  ASSERT_TRUE(encrypt_profile_file(dir_ / "w.json", lv::view("plain")).ok());
  EXPECT_EQ(lv::to_string(read_raw(dir_ / "w.json")), "plain");
}

TEST_F(ProfileFiles, ReadFailures) {
  lv::Bytes short_sealed = lv::to_bytes("LVP1");
  // 31 bytes is one less than the smallest sealed file, which has 32.
  short_sealed.resize(31, 0xaa);
  write_raw(dir_ / "short.json", short_sealed);
  // Without a key the magic alone decides the message; the length is only reported once a key is
  // there.
  EXPECT_EQ(error_of(dir_ / "short.json"),
            "this profile is encrypted, and its key isn't available");

  key(dir_, 3);
  EXPECT_EQ(error_of(dir_ / "short.json"), "a profile file is truncated");

  ASSERT_TRUE(encrypt_profile_file(dir_ / "chats.json", lv::view("[1,2,3]")).ok());
  lv::Bytes sealed = read_raw(dir_ / "chats.json");
  const char* bad = "a profile file doesn't decrypt with this profile's key";

  // Another name, a flipped bit anywhere past the magic, a cut-off tag.
  write_raw(dir_ / "state.json", sealed);
  EXPECT_EQ(error_of(dir_ / "state.json"), bad);
  // The sealed file has 7 + 32 = 39 bytes, so i takes 4, 9 and 14 in the nonce, 19 in the
  // ciphertext, and 24, 29 and 34 in the tag.
  for (size_t i = 4; i < sealed.size(); i += 5) {
    lv::Bytes t = sealed;
    t[i] ^= 0x01;
    write_raw(dir_ / "chats.json", t);
    EXPECT_EQ(error_of(dir_ / "chats.json"), bad) << i;
  }
  // 38 bytes are still above the 32-byte minimum, so this fails on the tag and not as a truncated
  // file.
  write_raw(dir_ / "chats.json", lv::ByteView(sealed).first(sealed.size() - 1));
  EXPECT_EQ(error_of(dir_ / "chats.json"), bad);

  // Another key.
  write_raw(dir_ / "chats.json", sealed);
  key(dir_, 4);
  EXPECT_EQ(error_of(dir_ / "chats.json"), bad);

  // Forgetting the key: sealed files no longer open, writes go plain.
  set_profile_key(dir_, std::nullopt);
  EXPECT_EQ(error_of(dir_ / "chats.json"),
            "this profile is encrypted, and its key isn't available");

  auto missing = decrypt_profile_file(dir_ / "nothing.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(is_not_found(missing.error()));
  // Reading a folder as a file fails too, but must stay distinct from a file that doesn't exist.
  EXPECT_FALSE(is_not_found(decrypt_profile_file(dir_).error()));
}

// A keyed folder refuses plain files, unless the key was only just made for
// a folder that still holds them; every write then seals.
TEST_F(ProfileFiles, PlainFilesInKeyedFolder) {
  write_raw(dir_ / "state.json", lv::view("{\"old\":1}"));
  write_raw(dir_ / "empty.json", {});
  key(dir_, 9);
  EXPECT_EQ(error_of(dir_ / "state.json"), "this profile is encrypted, but one of its files isn't");
  EXPECT_EQ(error_of(dir_ / "empty.json"), "this profile is encrypted, but one of its files isn't");

  // Registering the same key again changes the folder's policy on plain files.
  key(dir_, 9, PlainFiles::accept);
  EXPECT_EQ(lv::to_string(decrypt_profile_file(dir_ / "state.json").value()), "{\"old\":1}");
  ASSERT_TRUE(encrypt_profile_file(dir_ / "state.json", lv::view("{\"new\":1}")).ok());
  // The new content has 9 bytes, so the plain file has become a sealed one of 41.
  EXPECT_EQ(read_raw(dir_ / "state.json").size(), 9u + 32);
  // Back to refusing plain files; the read below works only because the write sealed the file.
  key(dir_, 9);
  EXPECT_EQ(lv::to_string(decrypt_profile_file(dir_ / "state.json").value()), "{\"new\":1}");
}

TEST_F(ProfileFiles, WriteLeavesNoSiblingAndReplaces) {
  key(dir_, 5);
  fs::path p = dir_ / "drafts.json";
  // A leftover at the temporary path must neither block the next write nor survive it.
  write_raw(dir_ / "drafts.tmp", lv::view("stale leftover"));
  ASSERT_TRUE(encrypt_profile_file(p, lv::view("one")).ok());
  ASSERT_TRUE(encrypt_profile_file(p, lv::view("two")).ok());
  EXPECT_FALSE(fs::exists(dir_ / "drafts.tmp"));
  EXPECT_EQ(lv::to_string(decrypt_profile_file(p).value()), "two");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"drafts.json"});
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A failed write keeps the old file as it was.
TEST_F(ProfileFiles, FailedWriteKeepsOldFile) {
  // No key is registered here, so the content can be compared as raw bytes.
  fs::path p = dir_ / "log.json";
  ASSERT_TRUE(encrypt_profile_file(p, lv::view("kept")).ok());
  fs::create_directory(dir_ / "log.tmp");  // the sibling cannot be opened as a file
  EXPECT_FALSE(encrypt_profile_file(p, lv::view("lost")).ok());
  EXPECT_EQ(lv::to_string(read_raw(p)), "kept");
  // A write doesn't create the folder it is meant for.
  EXPECT_FALSE(encrypt_profile_file(dir_ / "missing-folder" / "x.json", lv::view("x")).ok());
}

// A writer killed at any moment leaves a file that reads as one whole
// version, never a torn one.
TEST_F(ProfileFiles, KilledWriterLeavesWholeFile) {
  key(dir_, 6);
  fs::path p = dir_ / "state.json";
  // The two versions differ in letter and in length, so a mixture or a cut would match neither.
  std::string a(200000, 'a'), b(150000, 'b');
  ASSERT_TRUE(encrypt_profile_file(p, lv::view(a)).ok());
  // The pause before the kill grows from 2 ms to 18.5 ms over the twelve rounds. The file was
  // written once beforehand, so a child killed before its first write still leaves something to
  // read.
  for (int round = 0; round < 12; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop, so it can't run the rest of the test or the fixture's
      // clean-up on the shared folder.
      for (int i = 0;; ++i) (void)encrypt_profile_file(p, lv::view(i % 2 ? a : b));
    }
    ::usleep(2000 + 1500 * round);  // pacing: a kill at a different point each round
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto r = decrypt_profile_file(p);
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::string got = lv::to_string(*r);
    EXPECT_TRUE(got == a || got == b) << "round " << round << ": " << got.size() << " bytes";
  }
}

// Only the last extension is replaced. Names without one, including those that merely start with a
// dot, get .tmp added, and so does a .tmp file, which keeps the temporary path different from the
// file's own.
TEST(ProfileTempPath, ExtensionBecomesTmp) {
  struct Case {
    const char* path;
    const char* tmp;
  } cases[] = {
      {"/p/state.json", "/p/state.tmp"}, {"/p/chats.json", "/p/chats.tmp"},
      {"/p/README", "/p/README.tmp"},    {"/p/.hidden", "/p/.hidden.tmp"},
      {"/p/a.b.json", "/p/a.b.tmp"},     {"/p/photo.tmp", "/p/photo.tmp.tmp"},
  };
  for (auto& c : cases) EXPECT_EQ(profile_temp_path(c.path).native(), c.tmp) << c.path;
}

TEST(ProfileKeyRegistry, LongestComponentPrefixWins) {
  set_profile_key("C:\\p", secret_of(1));
  set_profile_key("C:/p/a/", secret_of(2));
  set_profile_key("C:\\pro", secret_of(3));
  struct Case {
    const char* file;
    // The first byte of the expected key, or 0 when no key applies.
    int want;
  } cases[] = {
      {"C:\\p\\a\\x.json", 2},
      {"C:\\p\\b.json", 1},
      {"C:/p//a\\x.json", 2},
      {"C:\\profile\\x.json", 0},
      {"C:\\P\\b.json", 0} /* case-sensitive */,
      {"C:\\p", 1},
      {"D:\\p\\b.json", 0},
      {"\\p\\b.json", 0},
      {"C:\\pro\\a", 3},
  };
  // Whole components are compared, so C:\pro doesn't cover C:\profile, while either slash, doubled
  // or trailing, counts as the same separator.
  for (auto& c : cases) {
    auto k = profile_key_for(c.file);
    EXPECT_EQ(k ? (*k)[0] : 0, c.want) << c.file;
  }
  // Registering again replaces; no key forgets.
  set_profile_key("C:\\p\\", secret_of(4));
  EXPECT_EQ((*profile_key_for("C:\\p\\b.json"))[0], 4);
  // Forgetting C:/p leaves the longer entry C:/p/a in force for its own files.
  set_profile_key("C:/p", std::nullopt);
  EXPECT_FALSE(profile_key_for("C:\\p\\b.json"));
  EXPECT_EQ((*profile_key_for("C:\\p\\a\\x.json"))[0], 2);
  set_profile_key("C:/p/a", std::nullopt);
  set_profile_key("C:/pro", std::nullopt);
  EXPECT_FALSE(profile_key_for("C:\\p\\a\\x.json"));
}

TEST(ProfileKeyRegistry, PathComponents) {
  using V = std::vector<std::string>;
  // The root is a component of its own, and a trailing slash adds none.
  EXPECT_EQ(path_components("/home/u/p/"), (V{"/", "home", "u", "p"}));
  EXPECT_EQ(path_components("C:\\a\\\\b"), (V{"C:", "/", "a", "b"}));
  // Two leading separators stay apart from a single root as "//", so a network path never matches
  // a rooted one.
  EXPECT_EQ(path_components("\\\\srv\\share\\x"), (V{"//", "srv", "share", "x"}));
  EXPECT_EQ(path_components("rel/x"), (V{"rel", "x"}));
}

}  // namespace
