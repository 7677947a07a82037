// Build-time packer of the web interface's files into the embedded blob.
#pragma once

#include <filesystem>
#include <string>

#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane::tools {

// Every file below `dir`, keyed "/relative/path", brotli-compressed with a
// 2^22-byte window, behind a perfect hash.
lv::Result<lv::Bytes> pack_assets(const std::filesystem::path& dir);

// 'sha256-...' sources of the inline scripts of an HTML page.
std::string inline_script_hashes(const std::string& html);

}  // namespace lorvane::tools
