/*
 * Packs a folder of files into one blob whose keys can be looked up without a search. Each file is
 * read, compressed and keyed by its path, the keys get slots through a displacement table, and
 * then header, table, slot entries, keys, script hashes and file bodies are written in that order.
 * The file list must be sorted before slots are chosen, since buckets and slots refer to files by
 * index. A failure returns an error and no partial blob.
 */
#include "tools/asset_pack.h"

#include <brotli/encode.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <vector>

#include "asset_format.h"
#include "lv/codec.h"
#include "lv/crypto.h"

namespace lorvane::tools {

namespace fs = std::filesystem;
namespace af = assets_format;

namespace {

struct File {
  std::string key;
  lv::Bytes packed;
  size_t plain = 0;
};

// Endings are matched case-sensitively, so "/a.HTML" isn't text. The length test comes first
// because the subtraction would wrap for a shorter key.
bool is_text_kind(const std::string& key) {
  for (const char* ext : {".html", ".js", ".mjs", ".css", ".json", ".txt", ".md", ".svg", ".map"}) {
    std::string e(ext);
    if (key.size() >= e.size() && key.compare(key.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

lv::Result<lv::Bytes> compress(const std::string& data, int quality) {
  size_t cap = BrotliEncoderMaxCompressedSize(data.size());
  // Brotli gives 0 when it has no bound for this size; the encoder then fails if the guessed room
  // is too small.
  if (cap == 0) cap = data.size() + 1024;
  lv::Bytes out(cap);
  size_t len = cap;
  if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &len, out.data()))
    return lv::err("brotli failed");
  out.resize(len);
  return out;
}

// Least significant byte first on every machine: 0x01020304 is stored as 04 03 02 01. It writes in
// place, so b must already reach at + 4.
void put32(lv::Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

}  // namespace

// Hashes the exact bytes between the tags, as a browser does, so one changed space gives another
// hash. For a one-byte script at the very start, the tag ends at 7 and the closing tag starts at
// 9: the body is the byte at 8 and the search goes on from 18.
std::string inline_script_hashes(const std::string& html) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t open = html.find("<script", pos);
    if (open == std::string::npos) break;
    size_t tag_end = html.find('>', open);
    if (tag_end == std::string::npos) break;
    std::string tag = html.substr(open, tag_end - open);
    size_t close = html.find("</script>", tag_end);
    if (close == std::string::npos) break;
    pos = close + 9;
    if (tag.find(" src=") != std::string::npos || tag.find(" src =") != std::string::npos) continue;
    std::string body = html.substr(tag_end + 1, close - tag_end - 1);
    if (body.empty()) continue;
    if (!out.empty()) out += ' ';
    out += "'sha256-" + lv::base64_encode(lv::sha256(lv::view(body))) + "'";
  }
  return out;
}

lv::Result<lv::Bytes> pack_assets(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    return lv::err("the web interface's build folder " + dir.string() +
                   " is missing: run scripts/build (it builds web/dist first)");
  std::vector<File> files;
  std::string extra;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string key = "/" + fs::relative(it->path(), dir).generic_string();
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) return lv::err("can't read " + it->path().string());
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Text compresses well and is small; pictures and fonts are compressed
    // already, so a fast setting loses almost nothing there.
    auto packed = compress(data, is_text_kind(key) ? 11 : 5);
    if (!packed) return std::move(packed).error().wrap(key);
    // Only the root page's inline scripts are recorded.
    if (key == "/index.html") extra = inline_script_hashes(data);
    files.push_back(File{key, std::move(*packed), data.size()});
  }
  if (ec) return lv::err("can't list " + dir.string() + ": " + ec.message());
  if (files.empty()) return lv::err(dir.string() + " holds no files: run scripts/build");
  // Directory order is unspecified; sorting gives the same files the same layout.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  // Hash and displace: buckets by first hash, biggest first, each given the
  // first seed that lands all its keys on free slots.
  const uint32_t n = uint32_t(files.size());
  std::vector<std::vector<uint32_t>> buckets(n);
  for (uint32_t i = 0; i < n; ++i) buckets[af::hash(0, files[i].key) % n].push_back(i);
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });
  std::vector<int32_t> disp(n, 0);
  std::vector<int64_t> slot_of(n, -1);  // slot -> file
  for (uint32_t b : order) {
    auto& keys = buckets[b];
    // Buckets come by falling size, so all from here on are empty and keep 0.
    if (keys.empty()) break;
    if (keys.size() == 1) {
      // A lone key stores its slot itself, as -slot - 1: slot 0 becomes -1 and slot 3 becomes -4,
      // distinct from seeds, which start at 1. There are as many slots as files, so a free one
      // exists.
      uint32_t free = 0;
      while (slot_of[free] >= 0) ++free;
      slot_of[free] = keys[0];
      disp[b] = -int32_t(free) - 1;
      continue;
    }
    for (uint32_t seed = 1;; ++seed) {
      std::vector<uint32_t> slots;
      bool ok = true;
      for (uint32_t k : keys) {
        uint32_t s = uint32_t(af::hash(seed, files[k].key) % n);
        // A slot is refused if an earlier bucket holds it or a key of this bucket just claimed it.
        // Nothing is recorded until the whole bucket fits.
        if (slot_of[s] >= 0 || std::find(slots.begin(), slots.end(), s) != slots.end()) {
          ok = false;
          break;
        }
        slots.push_back(s);
      }
      if (!ok) {
        if (seed > 10'000'000) return lv::err("no perfect hash found");
        continue;
      }
      for (size_t j = 0; j < keys.size(); ++j) slot_of[slots[j]] = keys[j];
      disp[b] = int32_t(seed);
      break;
    }
  }

  size_t index_bytes = (af::kHeaderWords + n + size_t(n) * af::kEntryWords) * 4;
  lv::Bytes blob(index_bytes);
  put32(blob, 0, af::kMagic);
  put32(blob, 4, n);
  for (uint32_t b = 0; b < n; ++b) put32(blob, (af::kHeaderWords + b) * 4, uint32_t(disp[b]));
  auto append = [&](const void* p, size_t len) {
    size_t at = blob.size();
    blob.insert(blob.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + len);
    return uint32_t(at);
  };
  std::vector<uint32_t> key_off(n), data_off(n);
  for (uint32_t i = 0; i < n; ++i) key_off[i] = append(files[i].key.data(), files[i].key.size());
  uint32_t extra_off = append(extra.data(), extra.size());
  for (uint32_t i = 0; i < n; ++i)
    data_off[i] = append(files[i].packed.data(), files[i].packed.size());
  // append cuts offsets to 32 bits; a total within this limit proves that none lost bits.
  if (blob.size() > 0xffffffffull) return lv::err("assets over 4 GiB");
  put32(blob, 8, extra_off);
  put32(blob, 12, uint32_t(extra.size()));
  for (uint32_t s = 0; s < n; ++s) {
    // Entries stand in slot order, but the offsets are kept by file index. Every slot is filled by
    // now, so no -1 is left.
    const File& f = files[size_t(slot_of[s])];
    size_t e = (af::kHeaderWords + n + size_t(s) * af::kEntryWords) * 4;
    uint32_t fi = uint32_t(slot_of[s]);
    put32(blob, e, key_off[fi]);
    put32(blob, e + 4, uint32_t(f.key.size()));
    put32(blob, e + 8, data_off[fi]);
    put32(blob, e + 12, uint32_t(f.packed.size()));
    put32(blob, e + 16, uint32_t(f.plain));
  }
  return blob;
}

}  // namespace lorvane::tools
