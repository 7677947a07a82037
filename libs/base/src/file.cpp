#include "lv/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace lv {
namespace {

Status write_all(int fd, ByteView bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Error os_error(int code) {
  std::error_code ec(code, std::generic_category());
  return Error::tagged(kIoError, ec.message(), ec);
}

bool is_not_found(const Error& e) {
  auto* ec = e.payload<std::error_code>();
  return e.is(kIoError) && ec && *ec == std::errc::no_such_file_or_directory;
}

Result<Bytes> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  // Read straight into a buffer of the file's size (plus one byte to see the
  // end): profile files hold keys, and a buffer regrown while reading would
  // leave copies of them in freed memory.
  struct stat st {};
  size_t room = ::fstat(fd, &st) == 0 && st.st_size > 0 ? size_t(st.st_size) + 1 : 65536;
  Bytes bytes(room);
  size_t got = 0;
  for (;;) {
    if (got == bytes.size()) bytes.resize(bytes.size() * 2);  // the file grew meanwhile
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      wipe(bytes.data(), got);
      return os_error(saved);
    }
    if (n == 0) break;
    got += size_t(n);
  }
  ::close(fd);
  bytes.resize(got);
  return bytes;
}

Status sync_folder(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  int rc = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  // Some file systems cannot flush a folder; the rename is then as durable as it gets.
  if (rc != 0 && saved != EINVAL) return os_error(saved);
  return {};
}

Status write_file_replacing(const std::filesystem::path& path, const std::filesystem::path& tmp,
                            ByteView bytes) {
  return write_file_replacing(path, tmp,
                              [&](const FileSink& sink) -> Status { return sink(bytes); });
}

namespace {

// Opens `tmp` afresh and writes what `produce` makes into it; the open file
// in `fd`, or on failure none and no sibling left. Every 4 MiB written are
// handed to the disk at once rather than at the fsync: the device writes
// while the rest is still being made, and the fsync waits only for the
// tail. The tail of a smaller file is left to the fsync, where one
// write-out costs less than two, unless `hand_over_tail`: then the fsync
// comes only after other work. Only hints: the fsync is what makes the file
// durable, and reports what failed.
Status write_sibling(const std::filesystem::path& tmp,
                     const std::function<Status(const FileSink&)>& produce, bool hand_over_tail,
                     int& fd) {
  fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  constexpr off_t kWriteBehind = off_t{4} << 20;
  off_t written = 0, started = 0;
  Status wrote = produce([&](ByteView piece) -> Status {
    LV_CHECK(write_all(fd, piece));
    written += static_cast<off_t>(piece.size());
    if (written - started >= kWriteBehind) {
      (void)::sync_file_range(fd, started, written - started, SYNC_FILE_RANGE_WRITE);
      started = written;
    }
    return {};
  });
  if (wrote.ok() && hand_over_tail && written > started)
    (void)::sync_file_range(fd, started, written - started, SYNC_FILE_RANGE_WRITE);
  if (!wrote.ok()) {
    ::close(fd);
    fd = -1;
    ::unlink(tmp.c_str());
  }
  return wrote;
}

// Flushes and closes the sibling and renames it over `path`; on failure the
// sibling is removed.
Status move_sibling(const std::filesystem::path& path, const std::filesystem::path& tmp, int fd) {
  Status moved;
  if (::fsync(fd) != 0) moved = os_error(errno);
  if (::close(fd) != 0 && moved.ok()) moved = os_error(errno);
  if (moved.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) moved = os_error(errno);
  if (!moved.ok()) ::unlink(tmp.c_str());
  return moved;
}

}  // namespace

Status write_file_replacing(const std::filesystem::path& path, const std::filesystem::path& tmp,
                            const std::function<Status(const FileSink&)>& produce) {
  int fd = -1;
  LV_CHECK(write_sibling(tmp, produce, /*hand_over_tail=*/false, fd));
  LV_CHECK(move_sibling(path, tmp, fd));
  return sync_folder(path);
}

PendingReplacement::PendingReplacement(PendingReplacement&& o) noexcept
    : path_(std::move(o.path_)), tmp_(std::move(o.tmp_)), fd_(std::exchange(o.fd_, -1)) {}

PendingReplacement& PendingReplacement::operator=(PendingReplacement&& o) noexcept {
  if (this != &o) {
    abandon();
    path_ = std::move(o.path_);
    tmp_ = std::move(o.tmp_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void PendingReplacement::abandon() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(tmp_.c_str());
  fd_ = -1;
}

Status start_replacing(const std::filesystem::path& path, const std::filesystem::path& tmp,
                       const std::function<Status(const FileSink&)>& produce,
                       PendingReplacement& out) {
  out.abandon();
  int fd = -1;
  LV_CHECK(write_sibling(tmp, produce, /*hand_over_tail=*/true, fd));
  out.path_ = path;
  out.tmp_ = tmp;
  out.fd_ = fd;
  return {};
}

Status finish_replacing(PendingReplacement& pending, FolderSync folder) {
  if (pending.fd_ < 0) return err("no replacement to finish");
  const int fd = std::exchange(pending.fd_, -1);
  LV_CHECK(move_sibling(pending.path_, pending.tmp_, fd));
  if (folder == FolderSync::by_caller) return {};
  return sync_folder(pending.path_);
}

}  // namespace lv
