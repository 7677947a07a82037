#include "client/media.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "account.h"
#include "api.h"
#include "client/chats.h"
#include "client/contacts.h"
#include "client/content.h"
#include "client/messages.h"
#include "client/mod.h"
#include "client/session.h"
#include "client/store.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "platform.h"
#include "progress.h"
#include "text.h"

namespace lorvane {

namespace fs = std::filesystem;

namespace {

// The server name becomes a path segment of the download URL; one with a
// "/" (or nothing) would name some other resource.
bool valid_media_server(const std::string& server) {
  return !server.empty() && server.find('/') == std::string::npos;
}

constexpr size_t kMediaIdSize = 16;

}  // namespace

lv::Result<MediaRef> read_media_ref(const JsonValue& ref) {
  LV_CHECK(parse_media_ref(ref));
  MediaRef out;
  out.server = LV_TRY(json_get_text(ref, "server"));
  out.id = LV_TRY(json_get_bytes(ref, "id"));
  out.key = *bytes_to_key16(LV_TRY(json_get_bytes(ref, "key")));
  out.sha256 = *bytes_to_key32(LV_TRY(json_get_bytes(ref, "sha256")));
  out.size = LV_TRY(json_get_uint(ref, "size"));
  if (const JsonValue* v = json_get(ref, "name")) out.name = v->as_text();
  if (const JsonValue* v = json_get(ref, "mime")) out.mime = v->as_text();
  return out;
}

lv::Result<lv::Bytes> read_upload_reply(const JsonValue& reply, const Key32& sent) {
  const lv::Bytes stored = LV_TRY(json_get_bytes(reply, "sha256"));
  if (stored.size() != sent.size() || !lv::equal_ct(stored, lv::ByteView(sent.data(), sent.size())))
    return lv::err("the server stored something other than what was uploaded");
  lv::Bytes id = LV_TRY(json_get_bytes(reply, "id"));
  // Every reader refuses any other length: a message naming such a blob
  // would look sent here and be unreadable everywhere else.
  if (id.size() != kMediaIdSize) return lv::err("the server answered with a bad media id");
  return id;
}

namespace {

// Seals one chunk under a fresh key and stores it: its MediaRef.
lv::Result<JsonValue> upload_chunk(AccountIdentity& account, lv::ByteView chunk,
                                   const std::string& name, std::string_view mime) {
  Key16 key{};
  lv::random_fill(key);
  // The nonce is never sent; a key of its own per blob makes the zero nonce
  // safe. Sealed directly as ciphertext and tag, with no nonce in front to
  // strip off a 64 MiB buffer.
  const std::array<uint8_t, kSealNonceSize> nonce{};
  lv::Bytes body = LV_TRY(lv::aes_gcm_seal(lv::ByteView(key.data(), key.size()),
                                           lv::ByteView(nonce.data(), nonce.size()), {}, chunk));
  const lv::Bytes digest = lv::sha256(body);
  Key32 hash{};
  std::copy(digest.begin(), digest.end(), hash.begin());
  JsonValue reply =
      LV_TRY(post_raw(account.session, "media/upload", "application/octet-stream", body));
  lv::Bytes id = LV_TRY(read_upload_reply(reply, hash));

  JsonValue ref = JsonValue::map();
  ref.push_member("server", json_text(account.server));
  ref.push_member("id", JsonValue::bytes(std::move(id)));
  ref.push_member("key", JsonValue::bytes(lv::Bytes(key.begin(), key.end())));
  ref.push_member("sha256", JsonValue::bytes(digest));
  ref.push_member("size", json_uint(chunk.size()));
  ref.push_member("name", json_text(name));
  if (!mime.empty()) ref.push_member("mime", json_text(mime));
  lv::wipe(key.data(), key.size());
  return ref;
}

}  // namespace

lv::Result<std::vector<JsonValue>> upload_media(AccountIdentity& account, lv::ByteView data,
                                                std::string_view name, std::string_view mime) {
  std::vector<JsonValue> refs;
  const bool split = data.size() > kMaxMediaChunk;
  size_t number = 0;
  for (size_t at = 0; at < data.size(); at += kMaxMediaChunk) {
    ++number;
    const lv::ByteView chunk = data.subspan(at, std::min<size_t>(kMaxMediaChunk, data.size() - at));
    std::string chunk_name(name);
    if (split) chunk_name += "." + std::to_string(number);
    refs.push_back(LV_TRY(upload_chunk(account, chunk, chunk_name, mime)));
  }
  return refs;
}

lv::Result<lv::Bytes> fetch_media_file(AccountIdentity& account, const JsonValue& ref) {
  const std::string server = LV_TRY(json_get_text(ref, "server"));
  const lv::Bytes id = LV_TRY(json_get_bytes(ref, "id"));
  if (!valid_media_server(server)) return lv::err("bad media server");
  if (id.size() != kMediaIdSize) return lv::err("bad media id");
  const std::string path = "media/" + escape_url_component(server) + "/" + lv::base64url_encode(id);
  lv::Bytes blob;
  {
    TransferSpan span(0, 0);
    blob = LV_TRY(api_get_bytes(account.session, path));
  }

  const lv::Bytes want = LV_TRY(json_get_bytes(ref, "sha256"));
  const lv::Bytes got = lv::sha256(blob);
  if (want.size() != got.size() || !lv::equal_ct(want, got))
    return lv::err("the file doesn't match its hash");

  auto key = bytes_to_key16(LV_TRY(json_get_bytes(ref, "key")));
  if (!key) return lv::err("bad file key");

  // The nonce is never sent: every blob has a key of its own, so a zero
  // nonce is used once per key.
  lv::Bytes sealed(kSealNonceSize, 0);
  sealed.insert(sealed.end(), blob.begin(), blob.end());
  lv::Bytes plain = LV_TRY(open_account_data(*key, {}, sealed));

  const uint64_t size = LV_TRY(json_get_uint(ref, "size"));
  if (plain.size() != size) return lv::err("the file isn't the size its sender said");
  return plain;
}

// ---------------------------------------------------------------- cache

lv::Status store_profile_blob(const std::filesystem::path& path, lv::ByteView bytes) {
  return encrypt_profile_file(path, bytes);
}

void evict_files_cache(const std::filesystem::path& folder, uint64_t limit) {
  struct Entry {
    fs::path path;
    uint64_t size = 0;
    fs::file_time_type written;
  };
  std::vector<Entry> entries;
  uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    Entry e{it->path(), 0, {}};
    std::error_code size_ec, time_ec;
    // Leftover "tmp" files and anything else count too; what can't be sized
    // counts as nothing.
    if (it->is_regular_file(size_ec)) {
      const uintmax_t n = it->file_size(size_ec);
      if (!size_ec) e.size = n;
    }
    e.written = it->last_write_time(time_ec);
    total += e.size;
    entries.push_back(std::move(e));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.written < b.written; });
  for (const Entry& e : entries) {
    if (total <= limit) break;
    std::error_code rm;
    if (fs::remove(e.path, rm) && !rm) total -= e.size;
  }
}

lv::Result<lv::Bytes> fetch_file_for_message(AccountIdentity& account, const JsonValue& ref) {
  const uint64_t size = LV_TRY(json_get_uint(ref, "size"));
  const lv::Bytes hash = LV_TRY(json_get_bytes(ref, "sha256"));
  const fs::path folder = account.profile_dir / "files";
  // Only a real hash names a cache file; anything else fails the download's
  // hash check anyway.
  const bool cacheable = hash.size() == 32;
  const fs::path path = folder / lv::hex_encode(hash);
  if (cacheable) {
    // The copy is sealed under the profile's key with its name bound in, so
    // one that opens is the file of that hash; a plain copy in a keyed
    // profile doesn't open and is fetched again.
    auto cached = decrypt_profile_file(path);
    if (cached.ok() && cached->size() == size) return std::move(*cached);
  }
  lv::Bytes plain = LV_TRY(fetch_media_file(account, ref));
  if (!cacheable || plain.size() > kMaxCachedFile) return plain;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return plain;
  if (!store_profile_blob(path, plain).ok()) return plain;
  evict_files_cache(folder, kMaxFilesCache);
  return plain;
}

// ---------------------------------------------------------------- commands

namespace {

std::mutex downloads_mutex;
std::optional<fs::path> downloads_override;

lv::Result<fs::path> downloads_folder() {
  {
    std::lock_guard<std::mutex> lock(downloads_mutex);
    if (downloads_override) return *downloads_override;
  }
  if (const char* home = std::getenv("HOME")) return fs::path(home) / "Downloads";
  auto profile = user_profile_folder();
  if (!profile.ok()) return no_home_folder_error(profile.error());
  return fs::path(*profile) / "Downloads";
}

lv::Error io_failure(const std::error_code& ec) { return lv::err(ec.message()); }

lv::Error save_error_context(const fs::path& to, lv::Error e) {
  return std::move(e).wrap("couldn't save to " + to.string());
}

// Writes all of `bytes` to an open descriptor, retrying interrupted writes.
lv::Status write_all(int fd, lv::ByteView bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_failure(std::error_code(errno, std::generic_category()));
    done += size_t(n);
  }
  return {};
}

lv::Error translate_download_error(lv::Error e) {
  const ApiError* api = api_error_of(e);
  if (!api) return e;
  if (api->status == 410 && api->code == "removed")
    return lv::Error::tagged(kFileGone, "this file was removed");
  if (api->status == 410) return lv::Error::tagged(kFileGone, "this file has expired");
  if (api->status == 404)
    return lv::Error::tagged(kFileGone, "this file isn't on its server anymore");
  return e;
}

// The message a file command names: "no such message", "that message was
// deleted".
lv::Result<const StoredMessage*> live_message(AccountState& account, std::string_view chat,
                                              std::string_view msg) {
  const std::string id = LV_TRY(resolve_chat_id(account, chat));
  const Chat* found = find_chat(account.chats, id);
  // The first message with the id, as everywhere: a later one may be anyone's.
  const StoredMessage* m = found ? find_message(found->messages, msg) : nullptr;
  if (!m) return lv::err("no such message");
  if (m->deleted) return lv::err("that message was deleted");
  return m;
}

}  // namespace

lv::Status send_file_message(AccountState& account, std::string_view chat,
                             std::vector<FileInput> files, std::string_view caption) {
  auto [chat_id, group] = LV_TRY(chat_by_id(account, chat));
  if (files.empty()) return lv::err("no files");
  if (files.size() > kMaxFilesPerMessage)
    return lv::err("at most " + std::to_string(kMaxFilesPerMessage) + " files at a time");
  for (const FileInput& f : files)
    if (f.data.size() > kMaxMediaChunk)
      return lv::err(f.name + " is over 64 MiB, the most a file can be");

  // Progress counts the stored blobs, each its file and a tag.
  uint64_t total = 0, base = 0;
  for (const FileInput& f : files) total += f.data.size() + kMediaTagSize;
  std::vector<JsonValue> refs;
  for (FileInput& f : files) {
    TransferSpan span(base, total);
    base += f.data.size() + kMediaTagSize;
    // An empty file is still one blob (the bare tag), so every file has its
    // record and an empty one arrives as what it is.
    if (f.data.empty()) {
      refs.push_back(LV_TRY(upload_chunk(account, {}, f.name, f.mime)));
    } else {
      std::vector<JsonValue> one = LV_TRY(upload_media(account, f.data, f.name, f.mime));
      for (JsonValue& r : one) refs.push_back(std::move(r));
    }
    lv::Bytes().swap(f.data);
  }
  // A stop that came after the last byte went up still keeps the message
  // from going; once it is sent, nothing stops it.
  if (work_cancelled()) return transfer_cancelled();

  const uint64_t ts = server_now();
  const lv::Bytes id = lv::random_bytes(16);
  const std::string body(trim_white_space(caption));
  JsonValue content = JsonValue::map();
  content.push_member("id", JsonValue::bytes(id));
  content.push_member("ts", json_uint(ts));
  if (refs.size() > 1 || !body.empty()) {
    content.push_member("t", json_text("text"));
    content.push_member("body", json_text(body));
    content.push_member("files", JsonValue::array(clone_json_values(refs)));
  } else {
    content.push_member("t", json_text("file"));
    content.push_member("ref", clone_json_value(refs.front()));
  }
  LV_CHECK(send_app_message(account, group, content));

  StoredMessage m = sent_message(account, id, ts, body);
  m.extras.change().files = std::move(refs);
  return keep_sent_message(account, chat_id, std::move(m));
}

lv::Result<MessageFile> get_message_file(AccountState& account, std::string_view chat,
                                         std::string_view msg, uint64_t index) {
  const StoredMessage* m = LV_TRY(live_message(account, chat, msg));
  if (index >= m->files().size()) return lv::err("no such file");
  const JsonValue ref = clone_json_value(m->files()[index]);
  auto data = fetch_file_for_message(account, ref);
  if (!data.ok()) return translate_download_error(std::move(data).error());
  MessageFile out;
  out.name = read_attachment(ref);
  // A sender with no type for the file leaves "mime" out; that file is
  // still the sender's file, of no particular type.
  if (const JsonValue* mime = json_get(ref, "mime")) {
    if (!mime->is_text()) return lv::err("missing text field " + json_quoted("mime"));
    out.mime = mime->as_text();
  }
  out.data = std::move(*data);
  return out;
}

void set_downloads_folder(std::optional<fs::path> folder) {
  std::lock_guard<std::mutex> lock(downloads_mutex);
  downloads_override = std::move(folder);
}

lv::Result<fs::path> save_to_downloads(std::string_view name, lv::ByteView bytes) {
  const fs::path folder = LV_TRY(downloads_folder());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return io_failure(ec);

  const std::string text(name);
  const size_t dot = text.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? text.substr(0, dot) : text;
  const std::string ext = has_ext ? text.substr(dot) : std::string();
  for (int n = 0; n < 1000; ++n) {
    const std::string candidate = n == 0 ? text : stem + " (" + std::to_string(n) + ")" + ext;
    const fs::path path = folder / candidate;
    // Created only when nothing (not even a link) has that name yet.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return io_failure(std::error_code(errno, std::generic_category()));
    }
    lv::Status written = write_all(fd, bytes);
    const int closed = ::close(fd);
    LV_CHECK(std::move(written));
    if (closed != 0) return io_failure(std::error_code(errno, std::generic_category()));
    return path;
  }
  return lv::err("too many files called " + text + " in Downloads");
}

lv::Status save_file_to(const fs::path& to, lv::ByteView bytes) {
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return save_error_context(to, io_failure(std::error_code(errno, std::generic_category())));
  lv::Status written = write_all(fd, bytes);
  const int closed = ::close(fd);
  if (!written.ok()) return save_error_context(to, std::move(written).error());
  if (closed != 0)
    return save_error_context(to, io_failure(std::error_code(errno, std::generic_category())));
  return {};
}

lv::Result<PreviewPicture> get_preview_image(AccountState& account, std::string_view chat,
                                             std::string_view msg, uint64_t index) {
  const StoredMessage* m = LV_TRY(live_message(account, chat, msg));
  if (index >= m->previews().size()) return lv::err("no such picture");
  const JsonValue* image = json_get(m->previews()[index], "image");
  if (!m->previews()[index].is_map() || !image) return lv::err("no such picture");
  const JsonValue ref = clone_json_value(*image);
  lv::Bytes data = LV_TRY(fetch_file_for_message(account, ref));
  const JsonValue* mime = json_get(ref, "mime");
  if (!mime || !mime->is_text() || !is_picture_type(mime->as_text()) || data.size() > 1'000'000)
    return lv::err("not a picture");
  return PreviewPicture{mime->as_text(), std::move(data)};
}

}  // namespace lorvane
