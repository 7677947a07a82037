// Updates against a release server of the test's own (https with a test CA),
// releases signed by Debian's minisign, and a package manager that records.
#include "updates.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "eventually.h"
#include "lv/codec.h"
#include "platform/packages.h"
#include "support/desktop.h"
#include "support/https_server.h"

namespace lorvane::testing {
namespace {

using shell::Json;
namespace fs = std::filesystem;

// Reads bytes as they are, whitespace and zeros included. A file that can't be opened gives an
// empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string b64(const std::string& s) { return lv::base64_encode(lv::view(s)); }

// A minisign key pair made by the minisign program, and its signatures.
struct Signer {
  // Holds k.pub, k.key, and the payload and signature of the latest sign() call. The paths and the
  // comment go into a shell command between single quotes, so they must not contain one.
  fs::path dir;
  explicit Signer(const fs::path& d) : dir(d) {
    fs::create_directories(dir);
    // -W makes a key without a password, so no prompt can stall the test, and -f overwrites an
    // existing pair.
    std::string cmd = "minisign -G -W -f -p '" + (dir / "k.pub").string() + "' -s '" +
                      (dir / "k.key").string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -G failed");
  }
  // The setting is the base64 of the whole public key file, its comment line included, not just of
  // the key line.
  std::string pubkey_setting() const { return b64(read_text(dir / "k.pub")); }
  // The signature file's text; `legacy` signs the file itself ("Ed").
  std::string sign(const std::string& content, const std::string& comment,
                   bool legacy = false) const {
    fs::path f = dir / "payload";
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // minisign reads it. Each call overwrites the payload of the one before.
    std::ofstream(f, std::ios::binary) << content;
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" +
                      (dir / "k.key").string() + "' -m '" + f.string() + "' -t '" + comment +
                      "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -S failed");
    // minisign writes the signature beside the signed file, under the same name with .minisig
    // added.
    return read_text(fs::path(f.string() + ".minisig"));
  }
};

class FakePackages final : public platform::PackageManager {
 public:
  std::string kind() override { return kind_; }
  lv::Status install(const fs::path& file) override {
    // Keeps the contents instead of the path, since the updater removes its file afterwards.
    // Recording comes before the failure check, so a failed attempt is counted too.
    installed.push_back(read_text(file));
    if (fail) return lv::err("apt-get ended with status 100");
    return {};
  }
  std::string kind_ = "deb";
  std::vector<std::string> installed;
  bool fail = false;
};

TEST(Versions, CompareAsSemanticVersionsAfterCleaning) {
  auto current = shell::parse_version("0.1.1-rc.6");
  struct Case {
    // Cleaning strips surrounding whitespace, also beyond ASCII, and leading small v's, so vv0.1.2
    // reads as 0.1.2. A capital V isn't stripped, and V1.0.0 is therefore not taken for version 1.
    // Missing parts count as zero, which makes 1.0 newer.
    const char* offered;
    // Numeric identifiers compare as numbers, so rc.10 beats rc.6, which a text comparison would
    // get wrong. A release beats its own pre-releases, and a longer list beats its prefix: rc.6.1
    // is above rc.6, and rc is below it. Letters compare by ASCII value, which puts RC below rc,
    // and build metadata doesn't count.
    bool newer;
  } cases[] = {
      {"0.1.1-rc.7", true},
      {"0.1.1-rc.10", true},
      {"0.1.1", true},
      {"v0.1.2", true},
      {" \t0.2.0\xe2\x80\x83 ", true},
      {"1.0", true},
      {"0.1.1-rc.6.1", true},
      {"0.1.1-rc.6", false},
      {"0.1.1-rc.6+build.9", false},
      {"0.1.1-rc", false},
      {"0.1.1-beta.9", false},
      {"0.1.1-RC.7", false},
      {"abc", false},
      {"vv0.1.2", true},
      {"V1.0.0", false},
      {"0.1.1-", false},
      {"0.1.1-rc.18446744073709551616", true},  // too big: alphanumeric
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::newer_than(shell::parse_version(c.offered), current), c.newer) << c.offered;
  // A fourth part is ignored rather than making the version invalid.
  auto v = shell::parse_version("1.2.3.4");
  EXPECT_EQ(std::tie(v.major, v.minor, v.patch),
            std::make_tuple(uint64_t(1), uint64_t(2), uint64_t(3)));
  // A part that isn't a number reads as 0 without failing the parse.
  EXPECT_EQ(shell::parse_version("1.x.99999999999999999999").minor, 0u);
  EXPECT_FALSE(shell::parse_version("1.2.3").pre.has_value());
  // A trailing dash gives one empty identifier, unlike no dash at all. That difference decides the
  // order above: 0.1.1 is newer than 0.1.1-rc.6, while 0.1.1- is not.
  EXPECT_EQ(*shell::parse_version("1.2.3-").pre, std::vector<std::string>{""});
  EXPECT_EQ(shell::platform_key("deb"), "linux-x86_64-deb");
  EXPECT_EQ(shell::platform_key("windows"), "windows-x86_64");
  EXPECT_EQ(shell::platform_key("unsupported"), "");
}

TEST(Minisign, DebiansSignaturesOfBothKindsVerifyAndEveryChangeIsRefused) {
  fs::path dir = temp_dir("minisign");
  Signer a(dir / "a"), b(dir / "b");
  auto key = shell::parse_release_key(a.pubkey_setting());
  ASSERT_TRUE(key.ok()) << key.error().text();
  const std::string file = "the installer\n";
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed" : "ED");
    auto sig =
        shell::parse_minisign_signature(a.sign(file, "lorvane 0.2.0 linux-x86_64-deb", legacy));
    ASSERT_TRUE(sig.ok()) << sig.error().text();
    // An "ED" signature covers a hash of the file and an "Ed" signature the file itself, so the
    // verifier has to know which one it was given.
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "lorvane 0.2.0 linux-x86_64-deb");
    EXPECT_TRUE(shell::minisign_verify(*key, *sig, lv::view(file)).ok());
    EXPECT_FALSE(shell::minisign_verify(*key, *sig, lv::view(file + "x")).ok());
    // A minisign signature names the id of its key, so one from another key can be told apart from
    // a damaged file and gets its own message.
    auto other =
        shell::parse_minisign_signature(b.sign(file, "lorvane 0.2.0 linux-x86_64-deb", legacy));
    EXPECT_EQ(shell::minisign_verify(*key, *other, lv::view(file)).error().text(),
              "the update is signed with another key");
    // The trusted comment has a second signature of its own. The file's signature is untouched and
    // still matches here, so the refusal comes from the comment alone.
    auto forged = *sig;
    forged.trusted_comment = "lorvane 9.9.9 linux-x86_64-deb";
    EXPECT_EQ(shell::minisign_verify(*key, forged, lv::view(file)).error().text(),
              "the update's trusted comment isn't signed");
  }
  for (const char* bad :
       {"", "untrusted comment: x\nRWQ\ntrusted comment: y\nAAAA\n", "a\nb\nc\nd\n"})
    EXPECT_FALSE(shell::parse_minisign_signature(bad).ok()) << bad;
  EXPECT_EQ(shell::parse_release_key("").error().text(), "this build has no release key");
  EXPECT_FALSE(shell::parse_release_key("!!").ok());
  fs::remove_all(dir);
}

// A release server: paths to (status, body, with Content-Length).
class Updates : public ::testing::Test {
 protected:
  // The initialisers run in the order the members are declared: the signer needs dir, and the
  // server needs the certificates. The base URL is set in the body because the port is known only
  // once the server exists.
  Updates()
      : dir(temp_dir("updates")),
        certs(TestCertificates::make({"localhost"}, {"127.0.0.1"})),
        signer(dir / "keys"),
        server(certs, [this](const RawRequest& r) { return answer(r); }) {
    base = "https://127.0.0.1:" + std::to_string(server.port());
  }
  ~Updates() override {
    fs::remove_all(dir);
    fs::remove_all(certs.dir);
  }

  struct Reply {
    int status = 200;
    std::string body;
    // When false, the reply carries no Content-Length, and the client finds the end of the body by
    // the connection closing.
    bool length = true;
  };
  std::string answer(const RawRequest& r) {
    // The server calls this while the test's own thread may be replacing replies, and release()
    // takes the same mutex for that.
    std::lock_guard<std::mutex> l(m);
    // Unknown paths are counted as well, so a test can tell whether the updater asked for anything
    // at all.
    ++requests;
    auto it = files.find(r.path);
    if (it == files.end()) return http_reply(404, "");
    const Reply& rep = it->second;
    if (rep.length) return http_reply(rep.status, rep.body);
    return "HTTP/1.1 " + std::to_string(rep.status) + " X\r\nConnection: close\r\n\r\n" + rep.body;
  }

  // Builds a new Updater from the fixture's present fields and destroys the one before it. Fields
  // such as pubkey, endpoint and fetch must be set before the call, and a reference from an
  // earlier call must not be used after it.
  shell::Updater& updater(const std::string& endpoint_path = "/latest.json") {
    shell::UpdateSettings s;
    s.endpoint = base + endpoint_path;
    // An empty pubkey stands for the signer's key, so a build without any key can't be made
    // through this function.
    s.pubkey = pubkey.empty() ? signer.pubkey_setting() : pubkey;
    s.current = "0.1.1-rc.6";
    s.ca_file = certs.ca;
    s.insecure = insecure;
    if (!endpoint.empty()) s.endpoint = endpoint;
    shell::Updater::Hooks h;
    h.progress = [this](const Json& p) { progress.push_back(p); };
    h.restart = [this] { ++plain_restarts; };
    h.start_installed = [this] { ++started; };
    // The updater's files go into the fixture's folder, where a test can look for leftovers.
    h.scratch = dir;
    // The flag is read when the hook runs. The added byte changes the file on disk after the
    // updater has written it.
    h.written = [this](const fs::path& f) {
      if (tamper_file) std::ofstream(f, std::ios::app) << "!";
    };
    // The hook is left alone when fetch is empty, which keeps the updater's real transfer.
    if (fetch) h.fetch = fetch;
    up = std::make_unique<shell::Updater>(s, packages, h);
    return *up;
  }

  // A release: manifest offering `version`, an installer signed with `comment`.
  void release(const std::string& version, const std::string& installer, const std::string& comment,
               const std::string& signature = "") {
    // A signature passed in is used as it is and the comment is then ignored. Signing runs a
    // separate program, so it is done before the mutex is taken.
    std::string sig = signature.empty() ? signer.sign(installer, comment) : signature;
    Json manifest = {
        {"version", version},
        {"notes", "fixes"},
        {"platforms",
         {{"linux-x86_64-deb", {{"url", base + "/lorvane.deb"}, {"signature", b64(sig)}}}}}};
    std::lock_guard<std::mutex> l(m);
    // Whole replies are replaced, which also undoes any status, body or length an earlier case
    // changed. A test that alters a reply has to do so after calling release().
    files["/latest.json"] = {200, manifest.dump()};
    files["/lorvane.deb"] = {200, installer};
  }

  fs::path dir;
  TestCertificates certs;
  Signer signer;
  std::mutex m;
  std::map<std::string, Reply> files;
  int requests = 0;
  // Declared after the mutex, the replies and the counter that answer() uses, so they exist before
  // the first request and are destroyed only after the server.
  HttpsServer server;
  std::string base, endpoint, pubkey;
  bool insecure = false, tamper_file = false;
  FakePackages packages;
  std::vector<Json> progress;
  int plain_restarts = 0, started = 0;
  std::unique_ptr<shell::Updater> up;
  // In place of the real transfer when set.
  std::function<lv::Result<long>(const platform::HttpFetch&)> fetch;
};

TEST_F(Updates, CheckReadsTheManifestAndRefusesWhatItMust) {
  std::string big(size_t{1} << 20, ' ');
  // Trailing spaces keep this valid JSON while filling it to exactly 1 MiB, 1048576 bytes, which
  // is still accepted. The big replies have one byte more and are refused; the one without a
  // length shows that the limit also holds while the body is being read.
  std::string exact = R"({"version":"0.2.0"})";
  exact += std::string((size_t{1} << 20) - exact.size(), ' ');
  files = {{"/ok.json",
            {200, R"({"version":"0.2.0","notes":{"a":1},"platforms":{"linux-x86_64-deb":{}}})"}},
           {"/other.json", {200, R"({"version":"0.2.0","platforms":{"windows-x86_64":{}}})"}},
           {"/number.json", {200, R"({"version":2,"platforms":{"linux-x86_64-deb":{}}})"}},
           {"/array.json", {200, R"([1])"}},
           {"/old.json", {200, R"({"version":"0.1.0","platforms":{"linux-x86_64-deb":{}}})"}},
           {"/204.json", {204, ""}},
           {"/201.json", {201, "{}"}},
           {"/exact.json", {200, exact}},
           {"/big.json", {200, big + "x"}},
           {"/nolength.json", {200, big + "x", false}},
           {"/bad.json", {200, "{"}}};
  // A version that isn't a string, or a manifest that isn't an object, reads as an empty version
  // with nothing available rather than as an error. A newer version is available only if the
  // manifest has an entry for this platform: exact.json offers 0.2.0 without one. A status other
  // than 200 is an error, even 201 with a valid body.
  struct Case {
    std::string path;
    std::optional<Json> reply;  // else the error
    std::string error;
  } cases[] = {
      {"/ok.json", Json{{"current", "0.1.1-rc.6"},
                        {"version", "0.2.0"},
                        {"notes", {{"a", 1}}},
                        {"kind", "deb"},
                        {"available", true}}},
      {"/other.json", Json{{"current", "0.1.1-rc.6"},
                           {"version", "0.2.0"},
                           {"notes", nullptr},
                           {"kind", "deb"},
                           {"available", false}}},
      {"/number.json", Json{{"current", "0.1.1-rc.6"},
                            {"version", ""},
                            {"notes", nullptr},
                            {"kind", "deb"},
                            {"available", false}}},
      {"/array.json", Json{{"current", "0.1.1-rc.6"},
                           {"version", ""},
                           {"notes", nullptr},
                           {"kind", "deb"},
                           {"available", false}}},
      {"/old.json", Json{{"current", "0.1.1-rc.6"},
                         {"version", "0.1.0"},
                         {"notes", nullptr},
                         {"kind", "deb"},
                         {"available", false}}},
      {"/exact.json", Json{{"current", "0.1.1-rc.6"},
                           {"version", "0.2.0"},
                           {"notes", nullptr},
                           {"kind", "deb"},
                           {"available", false}}},
      {"/204.json", std::nullopt, base + "/204.json answered 204"},
      {"/201.json", std::nullopt, base + "/201.json answered 201"},
      {"/big.json", std::nullopt, "the download is too large"},
      {"/nolength.json", std::nullopt, "the download is too large"},
      {"/bad.json", std::nullopt, "the release manifest isn't JSON"},
  };
  for (const auto& c : cases) {
    auto r = updater(c.path).check();
    if (c.reply) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().text();
      EXPECT_EQ(*r, *c.reply) << c.path;
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().text(), c.error) << c.path;
      // The error kind must be set exactly when the text says too large.
      EXPECT_EQ(r.error().is(platform::kTooLargeKind), c.error == platform::kTooLarge) << c.path;
    }
  }
  packages.kind_ = "unsupported";
  int before = requests;
  EXPECT_EQ((*updater("/ok.json").check())["available"], false);
  EXPECT_EQ(requests, before + 1);  // the manifest is still fetched
  // The scheme is compared as written, so HTTPS in capitals is refused along with http and ftp.
  for (std::string e :
       {"http://127.0.0.1:1/latest.json", "HTTPS://127.0.0.1/latest.json", "ftp://x/latest.json"}) {
    endpoint = e;
    EXPECT_EQ(updater().check().error().text(), "updates come over https only") << e;
  }
  EXPECT_EQ(requests, before + 1);
  endpoint = "https://127.0.0.1:1/latest.json";
  EXPECT_TRUE(updater().check().error().text().starts_with(
      "couldn't reach https://127.0.0.1:1/latest.json: transport: "));
}

// A manifest beyond the limit is told by the transfer's error kind: a
// failure that only reads the same is a failure to reach the server.
TEST_F(Updates, ATooLargeManifestIsToldByItsKindNotItsText) {
  const std::string url = base + "/latest.json";
  // The second case has the kind but other words and keeps its text. The third has the words
  // without the kind, so it is reported as a failure to reach the server, with the URL in front.
  struct Case {
    const char* what;
    lv::Error given;
    std::string error;
    bool too_large;
  } cases[] = {
      {"too large", lv::Error::tagged(platform::kTooLargeKind, platform::kTooLarge),
       platform::kTooLarge, true},
      {"too large, said elsewhere", lv::Error::tagged(platform::kTooLargeKind, "body over 64 KiB"),
       "body over 64 KiB", true},
      {"the same words untagged", lv::err(platform::kTooLarge),
       "couldn't reach " + url + ": " + platform::kTooLarge, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stands in for the transfer and fails at once with the given error. It also checks that the
    // updater asks for a limit.
    fetch = [&](const platform::HttpFetch& req) -> lv::Result<long> {
      EXPECT_GT(req.limit, 0u);
      return c.given;
    };
    auto r = updater().check();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(r.error().is(platform::kTooLargeKind), c.too_large);
  }
}

TEST_F(Updates, AnInstallerIsKeptOnlyWhenItsSignatureNamesTheNewerVersionAndThisPlatform) {
  const std::string installer(300000, 'p');
  release("0.2.0", installer, "lorvane 0.2.0 linux-x86_64-deb");
  auto r = updater().install();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, (Json{{"installed", "0.2.0"}}));
  ASSERT_FALSE(progress.empty());
  // The last report must cover the whole file: 300000 of 300000 bytes.
  EXPECT_EQ(progress.back(), (Json{{"got", installer.size()}, {"total", installer.size()}}));
  EXPECT_TRUE(up->pending());

  Signer other(dir / "other");
  // For the older release and the other platform both signatures are genuine. What fails is the
  // comparison of the signed comment with the version the manifest offers and with this platform's
  // key, which keeps a correctly signed old installer from being passed off as a new one.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"a changed installer",
       [&] {
         release("0.2.0", installer, "lorvane 0.2.0 linux-x86_64-deb");
         // The length stays the same and the signature was made before the change, so only the
         // content can give it away.
         files["/lorvane.deb"].body[10] = 'q';
       },
       "the update's signature doesn't match"},
      {"another key",
       [&] {
         release("0.2.0", installer, "", other.sign(installer, "lorvane 0.2.0 linux-x86_64-deb"));
       },
       "the update is signed with another key"},
      {"a forged trusted comment",
       [&] {
         // The installer is signed under 0.1.0, and the comment is then edited to read 0.2.0. The
         // file's signature still matches and the comment now names the right version, so the
         // comment's own signature is what must fail.
         std::string sig = signer.sign(installer, "lorvane 0.1.0 linux-x86_64-deb");
         size_t at = sig.find("0.1.0");
         sig.replace(at, 5, "0.2.0");
         release("0.2.0", installer, "", sig);
       },
       "the update's trusted comment isn't signed"},
      {"an older release offered as newer",
       [&] { release("0.2.0", installer, "lorvane 0.1.0 linux-x86_64-deb"); },
       "the update is signed for another version or platform"},
      {"another platform's installer",
       [&] { release("0.2.0", installer, "lorvane 0.2.0 linux-x86_64-rpm"); },
       "the update is signed for another version or platform"},
      {"nothing newer",
       [&] { release("0.1.1-rc.6", installer, "lorvane 0.1.1-rc.6 linux-x86_64-deb"); },
       "you already have the newest Lorvane"},
      {"a build without a release key",
       [&] {
         release("0.2.0", installer, "lorvane 0.2.0 linux-x86_64-deb");
         pubkey = "";
       },
       "this build has no release key"},
      {"an installer server that fails",
       [&] {
         release("0.2.0", installer, "lorvane 0.2.0 linux-x86_64-deb");
         // The manifest still answers 200, so the error has to name the installer's URL.
         files["/lorvane.deb"].status = 500;
       },
       base + "/lorvane.deb answered 500"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    pubkey.clear();
    c.arrange();
    if (std::string(c.what) == "a build without a release key") {
      // updater() would put the signer's key in place of the empty one, so this case builds an
      // Updater directly, with no key and no hooks.
      shell::UpdateSettings s;
      s.endpoint = base + "/latest.json";
      s.current = "0.1.1-rc.6";
      s.ca_file = certs.ca;
      shell::Updater bare(s, packages, {});
      EXPECT_EQ(bare.install().error().text(), c.error);
      EXPECT_FALSE(bare.pending());
      continue;
    }
    auto got = updater().install();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.error);
    // Each case has a fresh Updater, so this shows that the failed install itself left nothing
    // pending.
    EXPECT_FALSE(up->pending());
  }
}

TEST_F(Updates, TheLegacySignatureAndADownloadWithoutLengthWorkToo) {
  const std::string installer = "small installer";
  release("0.2.0", installer, "",
          signer.sign(installer, "lorvane 0.2.0 linux-x86_64-deb", /*legacy=*/true));
  files["/lorvane.deb"].length = false;
  ASSERT_TRUE(updater().install().ok());
  // Without a Content-Length the total stays null, even in the last report: 15 bytes of an unknown
  // total.
  EXPECT_EQ(progress.back(), (Json{{"got", installer.size()}, {"total", nullptr}}));
}

// Several MiB come in many pieces, hashed beside the transfer when the
// length is announced and as they come when it isn't; a change in the last
// piece is found either way, and what is kept is the file as served.
TEST_F(Updates, ALargeInstallerIsCheckedWholeWhetherItsLengthIsKnownOrNot) {
  std::string installer(5 << 20, '\0');
  // The bytes vary along the file (the first is 0, the second 187), so pieces hashed twice or in
  // the wrong order change the result. With one repeated byte, two swapped pieces would go
  // unnoticed.
  for (size_t i = 0; i < installer.size(); ++i) installer[i] = char((i * 2654435761u) >> 13);
  for (bool length : {true, false}) {
    SCOPED_TRACE(length ? "with Content-Length" : "without");
    release("0.2.0", installer, "lorvane 0.2.0 linux-x86_64-deb");
    // Has to follow release(), which puts the length back.
    files["/lorvane.deb"].length = length;
    progress.clear();
    auto& u = updater();
    auto r = u.install();
    ASSERT_TRUE(r.ok()) << r.error().text();
    // More than two reports show that the file really came in several pieces.
    EXPECT_GT(progress.size(), 2u);
    ASSERT_TRUE(u.restart().ok());
    ASSERT_FALSE(packages.installed.empty());
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing two strings of 5 MiB.
    EXPECT_TRUE(packages.installed.back() == installer);

    // Flips one bit in the served copy, three bytes from the end, while the manifest keeps the
    // signature of the unchanged file. The next round's release() restores the body.
    files["/lorvane.deb"].body[installer.size() - 3] ^= 1;
    // This call destroys the Updater that u refers to, so from here on the test goes through up.
    auto changed = updater().install();
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().text(), "the update's signature doesn't match");
    EXPECT_FALSE(up->pending());
  }
}

TEST_F(Updates, RestartInstallsTheCheckedFileOrKeepsTheUpdateForAnotherTry) {
  const std::string installer(5000, 'd');
  release("0.2.0", installer, "lorvane 0.2.0 linux-x86_64-deb");
  auto& u = updater();
  EXPECT_TRUE(u.restart().ok());  // nothing pending: a plain restart
  EXPECT_EQ(plain_restarts, 1);

  ASSERT_TRUE(u.install().ok());
  packages.fail = true;
  // A failed package run keeps the checked file, so the next restart() can try again without
  // another install().
  EXPECT_EQ(u.restart().error().text(), "apt-get ended with status 100");
  EXPECT_TRUE(u.pending());
  packages.fail = false;
  EXPECT_TRUE(u.restart().ok());
  // Two entries for one update: the failed attempt and the one that worked.
  EXPECT_EQ(packages.installed, (std::vector<std::string>{installer, installer}));
  EXPECT_EQ(started, 1);
  EXPECT_FALSE(u.pending());
  // Nothing of the update stays on disk.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with("lorvane-update-"));

  ASSERT_TRUE(u.install().ok());
  // Set before the new Updater is built and installs. install() still succeeds, because the change
  // is found when restart() checks the file again.
  tamper_file = true;
  auto& t = updater();
  ASSERT_TRUE(t.install().ok());
  auto r = t.restart();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().text(),
      "the update file changed before it was installed: the update's signature doesn't match");
  // Still the two entries from before: the changed file never reached the package manager. Unlike
  // after a failed package run, the update is dropped, since trying again with the same file
  // couldn't help.
  EXPECT_EQ(packages.installed.size(), 2u);
  EXPECT_FALSE(t.pending());
}

// The image exec_program starts in the test below (this same program, with
// the variable set): says which descriptors beyond 0-2 it holds and how many
// signals are blocked, before anything else of it runs, and ends.
[[maybe_unused]] const bool kExecProbe = [] {
  if (!std::getenv("LORVANE_EXEC_PROBE")) return false;
  std::string fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    for (dirent* e; (e = ::readdir(d));) {
      int fd = std::atoi(e->d_name);
      // Listing the folder opens a descriptor too, and dirfd leaves that one out of the result.
      if (e->d_name[0] != '.' && fd > 2 && fd != ::dirfd(d)) fds += std::string(" ") + e->d_name;
    }
    ::closedir(d);
  }
  sigset_t mask;
  // With a null new set the call changes nothing and only reads the current mask.
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  int blocked = 0;
  // sigismember gives -1 for a number it doesn't accept, so comparing with 1 counts just the
  // signals that are really blocked.
  for (int sig = 1; sig < NSIG; ++sig) blocked += sigismember(&mask, sig) == 1;
  std::printf("fds:%s blocked: %d\n", fds.c_str(), blocked);
  // _exit doesn't flush stdio, and output to a pipe is buffered, so without this the line would be
  // lost.
  std::fflush(stdout);
  ::_exit(0);
}();

// The updater starts the installed program from its worker thread, whose mask
// blocks every signal, while the libraries hold descriptors of every kind
// open without close-on-exec.
TEST(ExecProgram, TheNewImageHoldsOnlyTheStandardDescriptorsAndBlocksNoSignal) {
  // Both ends close on exec. The copy that dup2 makes at descriptor 1 doesn't inherit the flag, so
  // the new image can still write to the pipe as its standard output.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    int p[2];
    int sv[2];
    // These stay open across an exec unless something closes them: none has close-on-exec set.
    // Status 3 means that this preparation failed, and status 4 below that exec_program came back.
    if (::pipe(p) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0 ||
        ::open("/dev/null", O_RDONLY) < 0 || ::dup(sv[0]) < 0)
      ::_exit(3);
    ::setenv("LORVANE_EXEC_PROBE", "1", 1);
    // A signal mask belongs to a thread and survives exec, so unless exec_program clears it the
    // new image would start with these signals blocked.
    std::thread([] {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, nullptr);
      platform::exec_program("/proc/self/exe");
    }).join();
    ::_exit(4);
  }
  ::close(out[1]);
  std::string said;
  lv_testing::Deadline deadline(std::chrono::seconds(20));
  // Waits at most 200 ms a round, so the deadline is checked again even when nothing is written.
  // The read gives 0 once the last write end is closed, which is why the parent closes its own
  // before this loop.
  for (char buf[256]; !deadline.passed();) {
    pollfd pfd{out[0], POLLIN, 0};
    if (::poll(&pfd, 1, deadline.left_ms_capped(std::chrono::milliseconds(200))) <= 0) continue;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, size_t(n));
  }
  ::close(out[0]);
  // Without this, waitpid below would wait for a child that hangs.
  if (deadline.passed()) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // Nothing between the two labels means no descriptor above 2 was left open.
  EXPECT_EQ(said, "fds: blocked: 0\n");
}

TEST(InstallationKind, IsDebOnlyWhenDpkgListsTheProgramInItsPackage) {
  fs::path root = temp_dir("dpkg-root");
  fs::create_directories(root / "var/lib/dpkg/info");
  fs::create_directories(root / "usr/bin");
  std::ofstream(root / "usr/bin/lorvane") << "x";
  std::ofstream(root / "usr/bin/other") << "x";
  // dpkg's list names paths from the root of the installation, one a line, while the program is
  // asked about by its full path under the test's root. The answer therefore depends on finding
  // the dpkg folder that belongs to the same root.
  std::ofstream(root / "var/lib/dpkg/info/lorvane.list")
      << "/.\n/usr\n/usr/bin\n/usr/bin/lorvane\n";
  EXPECT_EQ(platform::installation_kind(root / "usr/bin/lorvane"), "deb");
  EXPECT_EQ(platform::installation_kind(root / "usr/bin/other"), "unsupported");
  // The program is listed, but not under the package name given here, so it doesn't count.
  EXPECT_EQ(platform::installation_kind(root / "usr/bin/lorvane", "something-else"), "unsupported");
  EXPECT_EQ(platform::installation_kind("/nonexistent/lorvane"), "unsupported");
  fs::remove_all(root);
}

}  // namespace
}  // namespace lorvane::testing

namespace lorvane::testing {
namespace {

// The package scripts/release makes (the package test names it in
// LORVANE_TEST_DEB), installed with dpkg --root into a folder of its own.
TEST(InstallationKind, TheBuiltPackageInstalledWithDpkgIsDeb) {
  const char* named = std::getenv("LORVANE_TEST_DEB");
  fs::path deb =
      named ? fs::path(named) : fs::path(LORVANE_BINARY_DIR "/lorvane_0.1.1~rc.6_amd64.deb");
  // The package is built by another step, so its absence skips the test instead of failing it.
  if (!fs::exists(deb)) GTEST_SKIP() << "no package built (the package-deb test builds one)";
  fs::path root = temp_dir("dpkg-install");
  fs::create_directories(root / "var/lib/dpkg/info");
  fs::create_directories(root / "var/lib/dpkg/updates");
  // dpkg wants a status file in its database even when nothing is installed yet.
  ASSERT_TRUE(std::ofstream(root / "var/lib/dpkg/status")) << "dpkg's status file, empty";
  // The empty database has none of the package's dependencies, hence --force-depends.
  // --force-not-root lets an ordinary user run the installation, and the log is sent away from the
  // system's own.
  std::string cmd = "dpkg --root='" + root.string() +
                    "' --force-depends --force-not-root --log=/dev/null -i '" + deb.string() +
                    "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(platform::installation_kind(root / "usr/bin/lorvane"), "deb");
  // The program in the build folder was put there by no package, so it is unsupported even though
  // the same program installed by dpkg is deb.
  EXPECT_EQ(platform::installation_kind(LORVANE_BINARY_DIR "/src/lorvane"), "unsupported");
  fs::remove_all(root);
}

}  // namespace
}  // namespace lorvane::testing
