// Room for a large download held in memory.
#pragma once

#include <cstddef>

#include "lv/bytes.h"

namespace lorvane::platform {

// Room for a download of `n` bytes in `buffer`, backed by large pages where
// the system has them: a fresh page for every 4 KiB of a large installer
// costs more than its transfer.
void reserve_download(lv::Bytes& buffer, size_t n);

}  // namespace lorvane::platform
