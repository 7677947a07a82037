// One streamed GET over libcurl, for the updater: pieces go to the caller as
// they come, the body is refused (never cut) beyond a limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane::platform {

struct HttpFetch {
  std::string url;
  size_t limit = 0;
  bool allow_http = false;  // else https only, redirects included
  // Extra certificate authorities (tests serve https with their own).
  std::optional<std::filesystem::path> ca_file;
  // Each received piece with the Content-Length (nullopt when none was sent).
  std::function<void(lv::ByteView piece, std::optional<uint64_t> total)> on_piece;
};

// The error a body beyond the limit gives: this kind, with this text.
inline constexpr const char* kTooLargeKind = "too-large";
inline constexpr const char* kTooLarge = "the download is too large";

// The final status; transport failures and a body beyond the limit are errors.
lv::Result<long> http_fetch(const HttpFetch& request);

}  // namespace lorvane::platform
