/*
 * Reads the embedded table of brotli-compressed files and turns a request into a body with its
 * content type. from_blob checks the header and offsets once and keeps a view of the blob, not a
 * copy, so the blob has to outlive the table. serve then tries several keys through lookup, which
 * gets the slot from find and decompresses the entry into a fresh buffer. request_path prepares a
 * URL's raw path for such a search.
 */
#include "assets.h"

#include <brotli/decode.h>

#include <cstring>

#include "asset_format.h"

namespace lorvane::shell {

namespace af = assets_format;

// Takes a word index, not a byte offset, and does no range check of its own. Building the number
// byte by byte works at any alignment: 4c 56 41 31 gives 0x3141564c.
uint32_t AssetTable::word(size_t index) const {
  const uint8_t* p = blob_.data() + index * 4;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

lv::Result<AssetTable> AssetTable::from_blob(std::span<const uint8_t> blob) {
  AssetTable t;
  t.blob_ = blob;
  if (blob.size() < af::kHeaderWords * 4) {
    return lv::err("asset table: too short");
  }
  if (t.word(0) != af::kMagic) return lv::err("asset table: bad magic");
  t.count_ = t.word(1);
  // Each key takes one displacement and five entry words, so two keys need (4 + 2 * 6) * 4 = 64
  // bytes. The 64-bit sum keeps a huge count from wrapping to a small size.
  uint64_t need = (af::kHeaderWords + uint64_t(t.count_) * (1 + af::kEntryWords)) * 4;
  if (need > blob.size()) return lv::err("asset table: truncated index");
  uint64_t extra_off = t.word(2), extra_len = t.word(3);
  if (extra_off + extra_len > blob.size()) return lv::err("asset table: bad extra text");
  t.extra_.assign(reinterpret_cast<const char*>(blob.data() + extra_off), extra_len);
  size_t entries = af::kHeaderWords + t.count_;
  for (uint32_t i = 0; i < t.count_; ++i) {
    size_t e = entries + size_t(i) * af::kEntryWords;
    if (uint64_t(t.word(e)) + t.word(e + 1) > blob.size() ||
        uint64_t(t.word(e + 2)) + t.word(e + 3) > blob.size()) {
      return lv::err("asset table: entry out of range");
    }
  }
  return t;
}

std::optional<uint32_t> AssetTable::find(std::string_view key) const {
  if (count_ == 0) return std::nullopt;
  uint32_t bucket = uint32_t(af::hash(0, key) % count_);
  int32_t d = static_cast<int32_t>(word(af::kHeaderWords + bucket));
  // A negative value names the slot directly, -1 for slot 0 and -4 for slot 3; otherwise it is the
  // seed for a second hash.
  uint32_t slot =
      d < 0 ? uint32_t(-(int64_t(d) + 1)) : uint32_t(af::hash(uint32_t(d), key) % count_);
  if (slot >= count_) return std::nullopt;
  size_t e = af::kHeaderWords + count_ + size_t(slot) * af::kEntryWords;
  uint32_t key_off = word(e), key_len = word(e + 1);
  // An absent key can land on a slot too, so only comparing the stored key tells a hit from a
  // miss.
  if (key_len != key.size() || std::memcmp(blob_.data() + key_off, key.data(), key_len) != 0)
    return std::nullopt;
  return slot;
}

std::optional<lv::Bytes> AssetTable::lookup(std::string_view key) const {
  auto slot = find(key);
  if (!slot) return std::nullopt;
  size_t e = af::kHeaderWords + count_ + size_t(*slot) * af::kEntryWords;
  uint32_t data_off = word(e + 2), data_len = word(e + 3), plain_len = word(e + 4);
  lv::Bytes out(plain_len);
  size_t out_len = plain_len;
  // out_len goes in as the buffer's room and comes back as the bytes written, so a stream shorter
  // than plain_len is refused as well.
  auto rc = BrotliDecoderDecompress(data_len, blob_.data() + data_off, &out_len, out.data());
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_len != plain_len) return std::nullopt;
  return out;
}

std::optional<Asset> AssetTable::serve(std::string_view path) const {
  std::string p(path);
  for (const std::string& key : {p, p + ".html", p + "/index.html", std::string("/index.html")}) {
    if (auto body = lookup(key)) {
      // The type follows the key that matched, not the request: "/about" answered by "/about.html"
      // becomes text/html. It is worked out before the body is moved away.
      std::string mime = mime_type(key, lv::view(*body));
      return Asset{std::move(*body), std::move(mime)};
    }
  }
  return std::nullopt;
}

namespace {

bool starts(lv::ByteView b, std::string_view magic, size_t at = 0) {
  return b.size() >= at + magic.size() &&
         std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string mime_type(std::string_view path, lv::ByteView b) {
  if (starts(b, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts(b, "RIFF") && starts(b, "WEBP", 8)) return "image/webp";
  if (starts(b, "GIF87a") || starts(b, "GIF89a")) return "image/gif";
  if (starts(b, "\xff\xd8\xff")) return "image/jpeg";
  if (starts(b, "wOF2")) return "font/woff2";
  if (starts(b, "wOFF")) return "font/woff";
  static const std::pair<std::string_view, std::string_view> by_ext[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".png", "image/png"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
  };
  for (const auto& [ext, mime] : by_ext)
    if (ends_with(path, ext)) return std::string(mime);
  return "application/octet-stream";
}

std::optional<std::string> request_path(std::string_view uri_path) {
  // The query is cut before decoding, so an escaped %3F stays part of the path.
  size_t cut = uri_path.find_first_of("?#");
  if (cut != std::string_view::npos) uri_path = uri_path.substr(0, cut);
  std::string out;
  for (size_t i = 0; i < uri_path.size(); ++i) {
    char c = uri_path[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 2 >= uri_path.size()) return std::nullopt;
    auto hex = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    int hi = hex(uri_path[i + 1]), lo = hex(uri_path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%20" gives 2 * 16 + 0 = 32, a space.
    out += char(hi * 16 + lo);
    i += 2;
  }
  if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
  return out;
}

}  // namespace lorvane::shell
