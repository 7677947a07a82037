// The web interface's files, embedded as brotli streams in a read-only table
// with a perfect hash over their paths.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane::shell {

struct Asset {
  lv::Bytes body;
  std::string mime;
};

class AssetTable {
 public:
  // Checks the blob's structure once; lookups then trust it.
  static lv::Result<AssetTable> from_blob(std::span<const uint8_t> blob);
  // The table linked into the program.
  static const AssetTable& embedded();

  size_t size() const { return count_; }
  // Key ("/index.html") -> plain bytes; none when absent or undecodable.
  std::optional<lv::Bytes> lookup(std::string_view key) const;
  // The request path's answer: the path, path + ".html", path + "/index.html",
  // then "/index.html".
  std::optional<Asset> serve(std::string_view path) const;
  // CSP sources ('sha256-...') of the inline scripts of "/index.html".
  const std::string& inline_script_hashes() const { return extra_; }

 private:
  std::optional<uint32_t> find(std::string_view key) const;
  uint32_t word(size_t index) const;

  std::span<const uint8_t> blob_;
  uint32_t count_ = 0;
  std::string extra_;
};

// Content type from the bytes where recognisable, else from the extension.
std::string mime_type(std::string_view path, lv::ByteView body);
// "/a%20b?x#y" -> "/a b"; nullopt for a malformed escape.
std::optional<std::string> request_path(std::string_view uri_path);

}  // namespace lorvane::shell
