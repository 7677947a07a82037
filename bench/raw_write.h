// The floor of replacing one profile file: its bytes written raw to a
// sibling, fsync-ed, renamed over the file and the folder synced, as the
// profile writer does, without sealing or serialising.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

// Replaces dir/name with the `size` bytes at `data`; false when the write or
// its fsync failed.
inline bool write_raw_replacing(const std::filesystem::path& dir, const char* name,
                                const uint8_t* data, size_t size) {
  const std::filesystem::path tmp = dir / (std::string(name) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const bool ok = fd >= 0 && ::write(fd, data, size) == ssize_t(size) && ::fsync(fd) == 0;
  ::close(fd);
  std::filesystem::rename(tmp, dir / name);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ::fsync(dfd);
  ::close(dfd);
  return ok;
}
