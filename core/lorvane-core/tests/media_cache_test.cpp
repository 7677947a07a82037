// The "files" cache and the file commands against a homeserver played by the
// test: what the cache keeps and evicts, cache files that must not be
// trusted, the download statuses the commands translate, blocking a contact,
// and where save_file writes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "api.h"
#include "app.h"
#include "client/chats.h"
#include "client/contacts.h"
#include "client/media.h"
#include "client/mod.h"
#include "client/store.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "platform.h"
#include "support/session_accounts.h"
#include "support/session_fake_server.h"

namespace lorvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeServer;
using testing::json_reply;

// Blobs sealed here and served by the fake homeserver under their ids.
struct BlobServer {
  // Guards blobs, which add fills from the test while answer reads it for a request.
  std::mutex mu;
  std::map<std::string, std::string> blobs;  // id text -> blob
  // Declared after mu and blobs because its handler uses both: members are destroyed in reverse
  // order, so the server goes first and can't answer from a map that is already gone.
  FakeServer server{[this](const FakeRequest& r) { return answer(r); }};

  // Serves a stored blob for a media request and a 404 for an id it doesn't hold. Any other
  // request gets status 200 with an empty map, so commands that also talk to other endpoints can
  // carry on.
  FakeReply answer(const FakeRequest& r) {
    const std::string op = r.op();
    if (op.starts_with("media/fake.test/")) {
      std::lock_guard<std::mutex> l(mu);
      // "media/fake.test/" is 16 characters long, so what remains is the id's text, the same
      // base64url form add uses as its key.
      auto it = blobs.find(op.substr(16));
      if (it == blobs.end()) return testing::api_error_reply(404, "not-found");
      return FakeReply{200, it->second};
    }
    return json_reply(JsonValue::map());
  }

  // Seals the bytes under a fresh key, stores the blob under a random id and returns the record a
  // message would carry. Adding the same bytes twice therefore gives two unrelated blobs, each
  // with its own id and hash.
  JsonValue add(const lv::Bytes& plain, std::string name = "f.bin", std::string mime = "") {
    lv::Bytes key = lv::random_bytes(16);
    // The nonce is 12 zero bytes each time, which works only because each key seals a single blob.
    lv::Bytes blob = lv::aes_gcm_seal(key, lv::Bytes(12, 0), {}, plain).value();
    lv::Bytes id = lv::random_bytes(16);
    {
      std::lock_guard<std::mutex> l(mu);
      blobs[lv::base64url_encode(id)] = std::string(blob.begin(), blob.end());
    }
    // The hash is taken over the sealed blob but the size counts the plaintext, so the two members
    // describe different bytes.
    JsonValue ref = json_object({{"server", json_text("fake.test")},
                                 {"id", JsonValue::bytes(id)},
                                 {"key", JsonValue::bytes(key)},
                                 {"sha256", JsonValue::bytes(lv::sha256(blob))},
                                 {"size", json_uint(plain.size())},
                                 {"name", json_text(name)}});
    // Without a type the member is left out altogether instead of being stored as empty text.
    if (!mime.empty()) ref.push_member("mime", json_text(mime));
    return ref;
  }
  // Counts media requests since the server started, refused ones included, so a test that runs
  // several steps compares against an earlier count.
  size_t downloads() {
    size_t n = 0;
    for (const auto& r : server.requests())
      if (r.op().starts_with("media/")) ++n;
    return n;
  }
};

// Builds a signed-in client without registering: a random device key, an MLS identity made from it
// and a session on the given URL. The account's server is "fake.test", the same name BlobServer
// puts in its records.
Client client_on(const std::string& url) {
  const std::string id = "gv:zzzzzzzzzzzzzzzzzzzzzzzz";
  SigningKey device = SigningKey::generate();
  // Has to come before the account state is built, since the device key is moved away there.
  auto mls = new_mls_identity(id, device, std::nullopt);
  Client c(testing::fresh_dir("files"));
  fs::create_directories(c.profile_dir);
  c.account_state = new_account_state(c.profile_dir, new_api_session(url), "fake.test", id,
                                      "me.fake.test", std::move(device), std::move(*mls));
  return c;
}

// A cached file is named by the hex of its record's sha256, the hash of the sealed blob, so equal
// plaintexts added twice have separate cache files.
fs::path cache_path(const AccountState& a, const JsonValue& ref) {
  return a.profile_dir / "files" / lv::hex_encode(json_get_bytes(ref, "sha256").value());
}

// A stored incoming message in chat "d:gv:peer" carrying the records.
const std::string kChat = "d:gv:peer";
std::string add_message(AccountState& a, std::vector<JsonValue> files,
                        std::vector<JsonValue> previews = {}) {
  // Only the first call creates the chat; later ones append to it, so a test can store several
  // messages and address each by its returned id.
  if (!find_chat(a.chats, kChat)) {
    Chat chat;
    chat.peer = "gv:peer";
    insert_chat(a.chats, kChat, std::move(chat));
  }
  StoredMessage m;
  m.id = lv::base64url_encode(lv::random_bytes(16));
  m.from = "gv:peer";
  m.ts = 1;
  m.extras.change().files = std::move(files);
  m.extras.change().previews = std::move(previews);
  push_message(*a.chats.change(kChat), m);
  return m.id.str();
}

TEST(FilesCache, KeepsSmallFilesAndOpensThemWithoutARequest) {
  BlobServer hs;
  Client c = client_on(hs.server.url());
  AccountState& a = *c.account_state;
  const lv::Bytes small = lv::random_bytes(1000);
  const JsonValue ref = hs.add(small);
  EXPECT_EQ(fetch_file_for_message(a, ref).value(), small);
  EXPECT_EQ(fetch_file_for_message(a, ref).value(), small);
  // Two uses but one request: the second was answered from the cache file.
  EXPECT_EQ(hs.downloads(), 1u);
  EXPECT_TRUE(fs::exists(cache_path(a, ref)));
  // The cache name has no extension, so this is the hash with ".tmp" added. No such temporary file
  // may stay behind after a finished write.
  EXPECT_FALSE(fs::exists(fs::path(cache_path(a, ref)).replace_extension("tmp")));

  // Above 16 MiB: downloaded on every use, never written.
  const lv::Bytes big = lv::random_bytes(kMaxCachedFile + 1);
  // One byte over the limit. Its two uses add two requests to the one made for the small file,
  // which gives the 3 below.
  const JsonValue big_ref = hs.add(big);
  EXPECT_EQ(fetch_file_for_message(a, big_ref).value(), big);
  EXPECT_EQ(fetch_file_for_message(a, big_ref).value(), big);
  EXPECT_EQ(hs.downloads(), 3u);
  EXPECT_FALSE(fs::exists(cache_path(a, big_ref)));
  // Exactly 16 MiB is still kept.
  const lv::Bytes edge = lv::random_bytes(kMaxCachedFile);
  const JsonValue edge_ref = hs.add(edge);
  EXPECT_EQ(fetch_file_for_message(a, edge_ref).value(), edge);
  EXPECT_TRUE(fs::exists(cache_path(a, edge_ref)));
}

// Puts four kinds of bad bytes at the cache path in turn. Each time the caller must still get the
// right plaintext, at the cost of exactly one request, and the bad copy must be replaced.
TEST(FilesCache, AnUntrustedCopyIsFetchedAgain) {
  BlobServer hs;
  Client c = client_on(hs.server.url());
  AccountState& a = *c.account_state;
  set_profile_key(a.profile_dir, lv::random_secret(32));
  const lv::Bytes plain = lv::random_bytes(64);
  const JsonValue ref = hs.add(plain);
  ASSERT_EQ(fetch_file_for_message(a, ref).value(), plain);
  const fs::path path = cache_path(a, ref);
  // Sealed under the profile's key, so the bytes on disk aren't the file's.
  ASSERT_NE(lv::read_file(path).value(), plain);

  // The initializers run from top to bottom before the loop starts. The damaged case needs the
  // good copy still on disk, so it has to stay ahead of the last case, which overwrites that path.
  struct Case {
    const char* what;
    lv::Bytes on_disk;
  } cases[] = {
      {"damaged",
       [&] {
         lv::Bytes b = lv::read_file(path).value();
         // Flips a single bit, so the copy keeps its length and only a check of the content can
         // notice.
         b.back() ^= 1;
         return b;
       }()},
      // Of the right length, but plain in a keyed profile: anyone who can
      // write the folder could have put it there.
      {"plain", lv::random_bytes(64)},
      {"another file's copy",
       [&] {
         // Sealed under the same profile key and holding 64 bytes too, so neither the key nor the
         // length tells it from the right copy.
         const JsonValue other = hs.add(lv::random_bytes(64));
         EXPECT_TRUE(fetch_file_for_message(a, other).ok());
         return lv::read_file(cache_path(a, other)).value();
       }()},
      {"sealed, other size",
       [&] {
         // Properly sealed for this very path, but holding 63 bytes where the record says 64.
         EXPECT_TRUE(store_profile_blob(path, lv::random_bytes(63)).ok());
         return lv::read_file(path).value();
       }()},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(
        lv::write_file_replacing(path, fs::path(path).replace_extension("tmp"), k.on_disk).ok());
    // Read anew for each case, because the count also holds the downloads of earlier cases and of
    // the other file fetched above.
    const size_t before = hs.downloads();
    auto got = fetch_file_for_message(a, ref);
    ASSERT_TRUE(got.ok()) << k.what << ": " << got.error().text();
    EXPECT_EQ(*got, plain) << k.what;
    EXPECT_EQ(hs.downloads(), before + 1) << k.what;
    // Overwritten with a good copy: the next use needs no request.
    EXPECT_EQ(fetch_file_for_message(a, ref).value(), plain) << k.what;
    EXPECT_EQ(hs.downloads(), before + 1) << k.what;
  }
  // Takes the key back out, as it was set by folder and not through the client that ends with this
  // test.
  set_profile_key(a.profile_dir, std::nullopt);
}

// A sparse file of `size` bytes written `age` seconds ago.
void sparse(const fs::path& path, uint64_t size, int age) {
  { std::ofstream(path, std::ios::binary); }
  // Growing the file sets its length without writing the data, which keeps hundreds of MiB cheap.
  // The time is set afterwards because resizing would renew it.
  fs::resize_file(path, size);
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
}

TEST(FilesCache, EvictsTheOldestBeyond512MiB) {
  const lv::Bytes plain = lv::random_bytes(1000);
  // Tests both sides of the limit: with 0 the old files and the new one fill the cache exactly and
  // nothing goes, with 1 they are a single byte over and the oldest file goes.
  for (uint64_t extra : {uint64_t{0}, uint64_t{1}}) {
    SCOPED_TRACE(extra);
    BlobServer hs;
    Client c = client_on(hs.server.url());
    AccountState& a = *c.account_state;
    const fs::path files = a.profile_dir / "files";
    fs::create_directories(files);
    // Four old files filling the cache up to the new file's size (plus
    // `extra`), a leftover "tmp" among them.
    const uint64_t rest = kMaxFilesCache - plain.size() + extra;
    // Created before "a" but given a later time, so evicting in order of creation would remove the
    // wrong file.
    sparse(files / "b", rest / 4, 300);
    sparse(files / "a", rest / 4, 400);  // the oldest
    sparse(files / "c.tmp", rest / 4, 200);
    // Takes what the division by 4 leaves over, so the four sizes add up to exactly `rest`.
    sparse(files / "d", rest - 3 * (rest / 4), 100);
    const JsonValue ref = hs.add(plain);
    ASSERT_EQ(fetch_file_for_message(a, ref).value(), plain);
    // Removing "a" frees about 128 MiB for an excess of one byte, so eviction has to stop there
    // and keep the other three.
    EXPECT_EQ(fs::exists(files / "a"), extra == 0);
    for (const char* kept : {"b", "c.tmp", "d"}) EXPECT_TRUE(fs::exists(files / kept)) << kept;
    EXPECT_TRUE(fs::exists(cache_path(a, ref)));
  }
}

// Calls the eviction directly on a folder made by hand, with small limits, to reach a delete that
// fails and two files of the same age.
TEST(FilesCache, EvictionSkipsWhatItCantDeleteAndKeepsTiesInOrder) {
  const fs::path dir = testing::fresh_dir("evict");
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "inside").put('x');  // a folder that won't go
  const auto t = fs::file_time_type::clock::now() - std::chrono::seconds(1000);
  // Ten seconds older than both files, so the folder comes first in order of age and eviction has
  // to get past it.
  fs::last_write_time(dir / "sub", t - std::chrono::seconds(10));
  for (const char* n : {"x", "y"}) {
    sparse(dir / n, 100, 0);
    // Sets one shared time over the one sparse gave, since two separate readings of the clock
    // could differ and there would be no tie.
    fs::last_write_time(dir / n, t);
  }
  // The two files hold 200 bytes against a limit of 150. Removing one leaves 100, which fits, so
  // the second must stay even though it is just as old.
  evict_files_cache(dir, 150);
  // Exactly one of the two equally old files goes; the folder stays.
  EXPECT_NE(fs::exists(dir / "x"), fs::exists(dir / "y"));
  EXPECT_TRUE(fs::exists(dir / "sub" / "inside"));
  // With no room at all both files have to go, and the folder that can't be deleted must not stop
  // that.
  evict_files_cache(dir, 0);
  EXPECT_FALSE(fs::exists(dir / "x") || fs::exists(dir / "y"));
}

// Runs both commands on the same record against a server that refuses everything: file_data turns
// the refusal into a sentence for the user, while preview_image passes on the API error.
TEST(FileCommands, DownloadStatusesReadAsTheirMeaning) {
  struct Case {
    int status;
    // Two rows share the status 410 and differ only here, so the wording can't be chosen by the
    // status alone.
    const char* code;
    const char* want;
  } cases[] = {
      {410, "removed", "this file was removed"},
      {410, "gone", "this file has expired"},
      {404, "not-found", "this file isn't on its server anymore"},
  };
  for (const Case& k : cases) {
    FakeServer hs([&](const FakeRequest&) { return testing::api_error_reply(k.status, k.code); });
    Client c = client_on(hs.url());
    AccountState& a = *c.account_state;
    // Used only to make a well-formed record. The client talks to `hs`, so the blob stored here is
    // never served.
    BlobServer refs;
    JsonValue ref = refs.add(lv::random_bytes(10), "x.png", "image/png");
    // The message carries the same record as a file and as a preview picture, so any difference
    // between the two results comes from the command.
    const std::string msg = add_message(
        a, {clone_json_value(ref)},
        {json_object({{"url", json_text("https://x.example")}, {"image", clone_json_value(ref)}})});
    auto got = dispatch_command(c, "file_data", {{"chat", kChat}, {"msg", msg}});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), k.want);
    // The preview picture's errors stay the server's own.
    auto picture = dispatch_command(c, "preview_image", {{"chat", kChat}, {"msg", msg}});
    ASSERT_FALSE(picture.ok());
    const ApiError* api = api_error_of(picture.error());
    ASSERT_NE(api, nullptr) << picture.error().text();
    EXPECT_EQ(api->status, k.status);
  }
}

TEST(FileCommands, FileDataAndPreviewImage) {
  BlobServer hs;
  Client c = client_on(hs.server.url());
  AccountState& a = *c.account_state;
  const lv::Bytes png = lv::random_bytes(2000);
  const lv::Bytes doc = lv::random_bytes(30);
  JsonValue pic = hs.add(png, "p.png", "image/png");
  // Its type starts with "image/" as well, yet it is refused below, so that prefix alone doesn't
  // make a picture.
  JsonValue svg = hs.add(lv::random_bytes(20), "p.svg", "image/svg+xml");
  // Has the same type as the picture that is accepted, so only its 1,000,001 bytes can be what
  // gets it refused.
  JsonValue huge = hs.add(lv::random_bytes(1'000'001), "big.png", "image/png");
  auto preview = [](const JsonValue& image) {
    return json_object(
        {{"url", json_text("https://x.example")}, {"image", clone_json_value(image)}});
  };
  // Two files, at indexes 0 and 1, and four previews, at 0 to 3, the last of which has no image.
  const std::string msg =
      add_message(a, {hs.add(doc, "../../notes/.hidden.txt", "text/plain"), hs.add(doc, "untyped")},
                  {preview(pic), preview(svg), preview(huge),
                   json_object({{"url", json_text("https://y.example")}})});

  // A negative index reads as the first file.
  auto first = dispatch_command(c, "file_data", {{"chat", kChat}, {"msg", msg}, {"index", -1}});
  ASSERT_TRUE(first.ok()) << first.error().text();
  // The sender's "../../notes/.hidden.txt" loses its folders, which leaves ".hidden.txt", and then
  // its leading dot.
  EXPECT_EQ((*first)["name"], "hidden.txt");
  EXPECT_EQ((*first)["mime"], "text/plain");
  EXPECT_EQ(lv::base64_decode((*first)["data"].get<std::string>()).value(), doc);
  // A file its sender gave no type is still a file.
  auto untyped = dispatch_command(c, "file_data", {{"chat", kChat}, {"msg", msg}, {"index", 1}});
  ASSERT_TRUE(untyped.ok()) << untyped.error().text();
  EXPECT_EQ((*untyped)["name"], "untyped");
  EXPECT_EQ((*untyped)["mime"], "");
  // The message has files 0 and 1, so 2 is the first index past the end.
  auto none = dispatch_command(c, "file_data", {{"chat", kChat}, {"msg", msg}, {"index", 2}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "no such file");

  // Without an index the command takes preview 0, the png of 2,000 bytes.
  auto image = dispatch_command(c, "preview_image", {{"chat", kChat}, {"msg", msg}});
  ASSERT_TRUE(image.ok()) << image.error().text();
  EXPECT_EQ((*image)["mime"], "image/png");
  EXPECT_EQ(lv::base64_decode((*image)["data"].get<std::string>()).value(), png);
  // The svg and the oversized png get the same answer, so the caller isn't told which of the two
  // rules refused it.
  for (int index : {1, 2}) {
    auto refused =
        dispatch_command(c, "preview_image", {{"chat", kChat}, {"msg", msg}, {"index", index}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "not a picture");
  }
  // Preview 3 exists but carries no image and 4 is past the end; both read as a picture that isn't
  // there.
  for (int index : {3, 4}) {
    auto refused =
        dispatch_command(c, "preview_image", {{"chat", kChat}, {"msg", msg}, {"index", index}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "no such picture");
  }
  auto unknown = dispatch_command(c, "file_data", {{"chat", kChat}, {"msg", "nope"}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "no such message");
  // Only the flag changes and the records stay in the message, so the refusal below must come from
  // the flag: the same request was answered above.
  a.chats.change(kChat)->messages.back().deleted = true;
  auto deleted = dispatch_command(c, "preview_image", {{"chat", kChat}, {"msg", msg}});
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().text(), "that message was deleted");
}

// Saves files under awkward names and checks three things: the name chosen, the path returned and
// that nothing lands outside the downloads folder. Then it covers a link in the way and a path
// chosen by the user.
TEST(FileCommands, SaveFileNumbersNamesInsideDownloads) {
  BlobServer hs;
  Client c = client_on(hs.server.url());
  AccountState& a = *c.account_state;
  const fs::path downloads = testing::fresh_dir("downloads");
  fs::create_directories(downloads);
  // This setting isn't tied to a client, so it is put back at the end of the test.
  set_downloads_folder(downloads);
  const lv::Bytes data = lv::random_bytes(10);
  struct Case {
    const char* name;
    // Names that already exist when the file is saved. The number goes before the last extension
    // only, so "archive.tar.gz" becomes "archive.tar (1).gz", and at the end of a name that has
    // none, as in "profile (1)".
    std::vector<std::string> taken;
    // The cleaned name is what gets compared with the taken ones: "x/.profile" becomes "profile",
    // which exists, so it is saved as "profile (1)". A name with nothing usable in it, such as
    // "..", becomes "file".
    std::string want;
  } cases[] = {
      {"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
      {"x/.profile", {"profile"}, "profile (1)"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {"fresh.txt", {}, "fresh.txt"},
      // Nothing of a sender's name leads out of the folder.
      {"../../../../etc/passwd", {}, "passwd"},
      {"..", {}, "file"},
      {"a\\..\\..\\b.txt", {}, "b.txt"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const std::string& t : k.taken) std::ofstream(downloads / t) << "old";
    const std::string msg = add_message(a, {hs.add(data, k.name)});
    auto saved = dispatch_command(c, "save_file", {{"chat", kChat}, {"msg", msg}});
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    EXPECT_EQ(saved->get<std::string>(), (downloads / k.want).string());
    EXPECT_EQ(lv::read_file(downloads / k.want).value(), data);
  }
  // Counts through subfolders too, so a folder made from part of a sender's name would show up as
  // an extra entry.
  size_t entries = 0;
  for (auto it = fs::recursive_directory_iterator(downloads);
       it != fs::recursive_directory_iterator(); ++it)
    ++entries;
  EXPECT_EQ(entries, 11u);  // 4 taken before, 7 saved, and nothing elsewhere
  // A link under the wanted name is a taken name, never followed.
  fs::create_symlink("/nonexistent-target", downloads / "link.txt");
  // The link's target doesn't exist, so a check that follows links would call the name free. The
  // link itself has to count as taken, which gives "link (1).txt".
  const std::string msg = add_message(a, {hs.add(data, "link.txt")});
  auto saved = dispatch_command(c, "save_file", {{"chat", kChat}, {"msg", msg}});
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(saved->get<std::string>(), (downloads / "link (1).txt").string());

  // The chosen path (the save dialog's) is written as it is.
  const fs::path chosen = downloads / "chosen.bin";
  // With "to" the command neither numbers the name nor uses the downloads folder.
  auto to =
      dispatch_command(c, "save_file", {{"chat", kChat}, {"msg", msg}, {"to", chosen.string()}});
  ASSERT_TRUE(to.ok()) << to.error().text();
  EXPECT_EQ(lv::read_file(chosen).value(), data);
  // The parent folder doesn't exist. The error names the path and then gives a reason, of which
  // only the presence is relied on here, as its wording depends on the system.
  auto bad = dispatch_command(c, "save_file",
                              {{"chat", kChat}, {"msg", msg}, {"to", "/nonexistent/dir/x"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().text().starts_with("couldn't save to /nonexistent/dir/x: "))
      << bad.error().text();
  set_downloads_folder(std::nullopt);
}

// Covers the limits on number and size, which must be checked over the whole list before the first
// upload, so a refused message leaves no blobs on the server.
TEST(FileCommands, TooManyOrTooLargeFilesUploadNothing) {
  BlobServer hs;
  Client c = client_on(hs.server.url());
  AccountState& a = *c.account_state;
  Chat chat;
  chat.peer = "gv:peer";
  chat.group = lv::random_bytes(32);
  insert_chat(a.chats, kChat, std::move(chat));
  nlohmann::json eleven = nlohmann::json::array();
  // "AAAA" is valid base64 for three zero bytes, so each file would be fine by itself and only
  // their number, 11, is refused.
  for (int i = 0; i < 11; ++i) eleven.push_back({{"name", "f"}, {"data", "AAAA"}});
  auto many = dispatch_command(c, "send_files", {{"chat", kChat}, {"files", eleven}});
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().text(), "at most 10 files at a time");
  auto none =
      dispatch_command(c, "send_files", {{"chat", kChat}, {"files", nlohmann::json::array()}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "no files");
  // Goes past the command to the function below it, which takes raw bytes, so 64 MiB needn't be
  // passed as base64 in JSON.
  std::vector<FileInput> big;
  // An acceptable file placed first: uploading file by file would send this one before reaching
  // the one that is too large.
  big.push_back({"small.txt", "", lv::Bytes(3)});
  big.push_back({"big.iso", "", lv::Bytes(kMaxMediaChunk + 1)});
  auto over = send_file_message(a, kChat, std::move(big), "");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "big.iso is over 64 MiB, the most a file can be");
  // Holds for all three attempts above, as they share this server.
  EXPECT_TRUE(hs.server.requests_to("media/upload").empty());
}

// A block that succeeds has to show in four places: the contact in memory, the chat list, the
// requests sent and the profile on disk.
TEST(Block, BlocksTheContactAndUnregistersItsGroup) {
  FakeServer hs([](const FakeRequest&) { return json_reply(JsonValue::map()); });
  Client c = client_on(hs.url());
  AccountState& a = *c.account_state;
  a.peers["gv:peer"] = Contact{"peer.fake.test", lv::Bytes(32, 1), ContactState::contact};
  Chat chat;
  chat.peer = "gv:peer";
  chat.group = lv::Bytes(32, 7);
  insert_chat(a.chats, kChat, std::move(chat));
  auto got = dispatch_command(c, "block", {{"chat", kChat}});
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Compares the whole contact: the address stays, the 32 bytes stored beside it are dropped and
  // the state changes.
  EXPECT_EQ(a.peers.at("gv:peer"),
            (Contact{"peer.fake.test", std::nullopt, ContactState::blocked}));
  EXPECT_FALSE(find_chat(a.chats, kChat));
  auto blocked = hs.requests_to("contacts/block");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(json_get_text(blocked[0].json(), "id").value(), "gv:peer");
  // The chat is already gone from the list here, yet the request must still have carried its
  // group, the 32 bytes of 7 set above.
  auto unregistered = hs.requests_to("groups/unregister");
  ASSERT_EQ(unregistered.size(), 1u);
  EXPECT_EQ(json_get_bytes(unregistered[0].json(), "group").value(), lv::Bytes(32, 7));
  // Saved: a fresh load sees the block.
  EXPECT_EQ(load_profile_state(a.profile_dir).value().peers.at("gv:peer").state,
            ContactState::blocked);
}

// The server refuses every request, so the contact must keep its state and the chat must stay in
// the list. Otherwise this device would show a block that the server never made.
TEST(Block, ARefusedBlockChangesNothing) {
  FakeServer hs([](const FakeRequest&) { return testing::api_error_reply(500, "internal"); });
  Client c = client_on(hs.url());
  AccountState& a = *c.account_state;
  a.peers["gv:peer"] = Contact{"peer.fake.test", std::nullopt, ContactState::contact};
  Chat chat;
  chat.peer = "gv:peer";
  insert_chat(a.chats, kChat, std::move(chat));
  ASSERT_FALSE(dispatch_command(c, "block", {{"chat", kChat}}).ok());
  EXPECT_EQ(a.peers.at("gv:peer").state, ContactState::contact);
  EXPECT_TRUE(find_chat(a.chats, kChat));
}

}  // namespace
}  // namespace lorvane
