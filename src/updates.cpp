#include "updates.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "lv/codec.h"
#include "platform/download_buffer.h"

namespace lorvane::shell {

namespace fs = std::filesystem;

namespace {

// Hashes what a download has put into its buffer on a thread of its own, so
// the check of a large installer runs beside its transfer, not after it. The
// bytes at `base` are read only once `filled` published them; the caller
// keeps the buffer where it is until finish().
class HashBehind {
 public:
  HashBehind(MinisignVerifier& verifier, const uint8_t* base)
      : verifier_(verifier), base_(base), thread_([this] { run(); }) {}
  ~HashBehind() { finish(); }
  HashBehind(const HashBehind&) = delete;
  HashBehind& operator=(const HashBehind&) = delete;

  // The first `n` bytes are in place.
  void filled(size_t n) {
    {
      std::lock_guard<std::mutex> l(m_);
      filled_ = n;
    }
    cv_.notify_one();
  }
  // Returns once every byte filled so far is hashed; the verifier is the
  // caller's again.
  void finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> l(m_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  void run() {
    size_t hashed = 0;
    for (;;) {
      size_t upto;
      bool done;
      {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return filled_ > hashed || done_; });
        upto = filled_;
        done = done_;
      }
      if (upto > hashed) {
        verifier_.update(lv::ByteView(base_ + hashed, upto - hashed));
        hashed = upto;
      } else if (done) {
        return;
      }
    }
  }

  MinisignVerifier& verifier_;
  const uint8_t* base_;
  std::mutex m_;
  std::condition_variable cv_;
  size_t filled_ = 0;
  bool done_ = false;
  std::thread thread_;
};

// Unicode White_Space at both ends.
std::string_view trim(std::string_view s) {
  auto space_at = [&](size_t i, size_t& len) {
    UChar32 c;
    int32_t off = int32_t(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), off, int32_t(s.size()), c);
    len = size_t(off) - i;
    return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
  };
  size_t len = 0;
  while (!s.empty() && space_at(0, len)) s.remove_prefix(len);
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (uint8_t(s[start]) & 0xc0) == 0x80) --start;
    if (!space_at(start, len) || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

std::optional<uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

int compare_identifier(const std::string& a, const std::string& b) {
  auto na = number(a), nb = number(b);
  if (na && nb) return *na < *nb ? -1 : *na > *nb ? 1 : 0;
  if (na) return -1;
  if (nb) return 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool starts_with_allowed_scheme(const std::string& url, bool insecure) {
  return url.starts_with("https://") || (insecure && url.starts_with("http://"));
}

void log_update_error(const lv::Error& e) {
  std::fprintf(stderr, "update: %s\n", e.text().c_str());
}

}  // namespace

Version parse_version(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  text = text.substr(0, text.find('+'));
  Version v;
  size_t dash = text.find('-');
  std::string_view core = text.substr(0, dash);
  if (dash != std::string_view::npos) v.pre = split(text.substr(dash + 1), '.');
  auto parts = split(core, '.');
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3 && i < parts.size(); ++i) *fields[i] = number(parts[i]).value_or(0);
  return v;
}

bool newer_than(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major > b.major;
  if (a.minor != b.minor) return a.minor > b.minor;
  if (a.patch != b.patch) return a.patch > b.patch;
  if (!a.pre || !b.pre) return !a.pre && b.pre;
  size_t n = std::min(a.pre->size(), b.pre->size());
  for (size_t i = 0; i < n; ++i)
    if (int c = compare_identifier((*a.pre)[i], (*b.pre)[i]); c != 0) return c > 0;
  return a.pre->size() > b.pre->size();
}

std::string platform_key(const std::string& kind) {
  const std::string arch = "x86_64";
  if (kind == "windows") return "windows-" + arch;
  if (kind == "mac") return "darwin-" + arch;
  if (kind == "deb" || kind == "rpm" || kind == "arch") return "linux-" + arch + "-" + kind;
  return "";
}

ManifestView read_manifest(const Json& m, const std::string& key) {
  ManifestView v;
  v.notes = nullptr;
  if (!m.is_object()) return v;
  if (auto it = m.find("version"); it != m.end() && it->is_string())
    v.version = it->get<std::string>();
  if (auto it = m.find("notes"); it != m.end()) v.notes = *it;
  auto p = m.find("platforms");
  if (p != m.end() && p->is_object() && !key.empty()) {
    if (auto e = p->find(key); e != p->end()) v.entry = &*e;
  }
  return v;
}

lv::Result<ReleaseFile> read_release_entry(const Json& entry) {
  if (!entry.is_object()) return lv::err("the release manifest's entry isn't an object");
  auto url = entry.find("url");
  auto sig = entry.find("signature");
  if (url == entry.end() || !url->is_string()) return lv::err("missing text field url");
  if (sig == entry.end() || !sig->is_string()) return lv::err("missing text field signature");
  auto file = lv::base64_decode(sig->get<std::string>());
  if (!file) return lv::err("bad minisign signature");
  ReleaseFile r;
  r.url = url->get<std::string>();
  r.signature = LV_TRY(parse_minisign_signature(
      std::string_view(reinterpret_cast<const char*>(file->data()), file->size())));
  return r;
}

std::string release_comment(const std::string& version, const std::string& key) {
  return "lorvane " + version + " " + key;
}

Updater::Updater(UpdateSettings settings, platform::PackageManager& packages, Hooks hooks)
    : settings_(std::move(settings)), packages_(packages), hooks_(std::move(hooks)) {}

std::span<const ShellCommand<Updater>> Updater::commands() {
  static const ShellCommand<Updater> rows[] = {
      {"update_check", Runs::call_worker, [](Updater& u, const ShellCall&) { return u.check(); },
       ""},
      {"update_install", Runs::call_worker,
       [](Updater& u, const ShellCall&) { return u.install(); }, ""},
      {"restart", Runs::call_worker, [](Updater& u, const ShellCall&) { return u.restart(); }, ""},
  };
  return rows;
}

bool Updater::pending() {
  std::lock_guard<std::mutex> l(m_);
  return pending_.has_value();
}

lv::Result<Updater::Manifest> Updater::fetch_manifest() {
  const std::string& url = settings_.endpoint;
  if (!starts_with_allowed_scheme(url, settings_.insecure))
    return lv::err("updates come over https only");
  Manifest m;
  m.kind = packages_.kind();
  m.key = platform_key(m.kind);
  std::string body;
  platform::HttpFetch req;
  req.url = url;
  req.limit = kMaxManifestBytes;
  req.allow_http = settings_.insecure;
  req.ca_file = settings_.ca_file;
  req.on_piece = [&](lv::ByteView piece, std::optional<uint64_t>) {
    body.append(piece.begin(), piece.end());
  };
  auto status = hooks_.fetch(req);
  if (!status) {
    if (status.error().is(platform::kTooLargeKind)) return std::move(status).error();
    return lv::err("couldn't reach " + url + ": " + status.error().text());
  }
  if (*status != 200) return lv::err(url + " answered " + std::to_string(*status));
  m.doc = Json::parse(body, nullptr, false);
  if (m.doc.is_discarded()) return lv::err("the release manifest isn't JSON");
  return m;
}

lv::Result<Json> Updater::check() {
  Manifest m = LV_TRY(fetch_manifest());
  ManifestView v = read_manifest(m.doc, m.key);
  bool available = !v.version.empty() && v.entry &&
                   newer_than(parse_version(v.version), parse_version(settings_.current));
  return Json{{"current", settings_.current},
              {"version", v.version},
              {"notes", v.notes},
              {"kind", m.kind},
              {"available", available}};
}

lv::Result<Json> Updater::install() {
  auto r = install_inner();
  if (!r) log_update_error(r.error());
  return r;
}

lv::Result<Json> Updater::install_inner() {
  MinisignKey key = LV_TRY(parse_release_key(settings_.pubkey));
  Manifest m = LV_TRY(fetch_manifest());
  ManifestView v = read_manifest(m.doc, m.key);
  if (v.version.empty() || !v.entry ||
      !newer_than(parse_version(v.version), parse_version(settings_.current)))
    return lv::err("you already have the newest Lorvane");
  ReleaseFile file = LV_TRY(read_release_entry(*v.entry));
  if (!starts_with_allowed_scheme(file.url, settings_.insecure))
    return lv::err("updates come over https only");
  MinisignVerifier verifier(key, file.signature);
  // Key, global signature and the comment's version and platform are known
  // before a byte is fetched.
  LV_CHECK(verifier.check_header());
  if (file.signature.trusted_comment != release_comment(v.version, m.key))
    return lv::err("the update is signed for another version or platform");

  lv::Bytes bytes;
  // Declared after the buffer and the verifier it reads: it ends first.
  std::optional<HashBehind> hasher;
  uint64_t got = 0;
  platform::HttpFetch req;
  req.url = file.url;
  req.limit = kMaxInstallerBytes;
  req.allow_http = settings_.insecure;
  req.ca_file = settings_.ca_file;
  req.on_piece = [&](lv::ByteView piece, std::optional<uint64_t> total) {
    // One buffer of the announced size: the installer is held once.
    if (bytes.empty() && total && *total <= kMaxInstallerBytes) {
      platform::reserve_download(bytes, size_t(*total));
      // A prehashed signature's hash runs beside the transfer.
      if (file.signature.prehashed && bytes.capacity() > 0) hasher.emplace(verifier, bytes.data());
    }
    got += piece.size();
    if (hooks_.progress)
      hooks_.progress(Json{{"got", got}, {"total", total ? Json(*total) : Json(nullptr)}});
    // More than was announced would move the buffer: the rest is hashed here.
    if (hasher && bytes.size() + piece.size() > bytes.capacity()) hasher.reset();
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    if (hasher)
      hasher->filled(bytes.size());
    else
      verifier.update(piece);
  };
  auto status = hooks_.fetch(req);
  hasher.reset();
  if (!status) return lv::err("download: " + status.error().text());
  if (*status != 200) return lv::err(file.url + " answered " + std::to_string(*status));
  LV_CHECK(verifier.finish(bytes));
  {
    std::lock_guard<std::mutex> l(m_);
    pending_ = Pending{v.version, std::move(bytes), file.signature};
  }
  return Json{{"installed", v.version}};
}

lv::Result<Json> Updater::restart() {
  auto r = restart_inner();
  if (!r) log_update_error(r.error());
  return r;
}

lv::Result<Json> Updater::restart_inner() {
  std::optional<Pending> p;
  {
    std::lock_guard<std::mutex> l(m_);
    p.swap(pending_);
  }
  if (!p) {
    if (hooks_.restart) hooks_.restart();
    return Json(nullptr);
  }
  auto put_back = [&] {
    std::lock_guard<std::mutex> l(m_);
    pending_ = std::move(p);
  };
  MinisignKey key = LV_TRY(parse_release_key(settings_.pubkey));

  // An owner-only folder and file: nobody else can swap the package between
  // its check and the install.
  std::string tmpl = (hooks_.scratch / "lorvane-update-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    put_back();
    return lv::err("couldn't make a folder for the update: " +
                   std::error_code(errno, std::generic_category()).message());
  }
  fs::path dir = tmpl;
  fs::path file = dir / ("lorvane_" + p->version + "_amd64.deb");
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0;
  for (size_t off = 0; written && off < p->bytes.size();) {
    ssize_t n = ::write(fd, p->bytes.data() + off, p->bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      written = false;
    else
      off += size_t(n);
  }
  if (fd >= 0 && (::fsync(fd) != 0 || ::close(fd) != 0)) written = false;
  if (!written) {
    cleanup();
    put_back();
    return lv::err("couldn't write the update: " +
                   std::error_code(errno, std::generic_category()).message());
  }
  if (hooks_.written) hooks_.written(file);

  // What goes to the package manager is the file, so the file is checked.
  lv::Status checked = [&]() -> lv::Status {
    int in = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return lv::err("couldn't read the update back");
    lv::Bytes whole;
    MinisignVerifier v(key, p->signature);
    uint8_t buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(in);
        return lv::err("couldn't read the update back");
      }
      if (n == 0) break;
      v.update(lv::ByteView(buf, size_t(n)));
      if (!p->signature.prehashed) whole.insert(whole.end(), buf, buf + n);
    }
    ::close(in);
    return v.finish(whole);
  }();
  if (!checked) {
    // The file changed after it was written: the update is dropped.
    cleanup();
    return lv::err("the update file changed before it was installed: " + checked.error().text());
  }
  if (auto st = packages_.install(file); !st) {
    cleanup();
    put_back();
    return std::move(st).error();
  }
  cleanup();
  if (hooks_.start_installed) hooks_.start_installed();
  return Json(nullptr);
}

}  // namespace lorvane::shell
