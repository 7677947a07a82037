#include "lv/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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

Status write_file_replacing(const std::filesystem::path& path, const std::filesystem::path& tmp,
                            const std::function<Status(const FileSink&)>& produce,
                            FolderSync folder) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  // Every 4 MiB written are handed to the disk at once rather than at the
  // fsync: the device writes while the rest is still being made, and the
  // fsync waits only for the tail. A smaller file is left to the fsync,
  // where one write-out costs less than two. Only a hint: the fsync below is
  // what makes the file durable, and reports what failed.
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
  if (wrote.ok() && ::fsync(fd) != 0) wrote = os_error(errno);
  if (::close(fd) != 0 && wrote.ok()) wrote = os_error(errno);
  if (wrote.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) wrote = os_error(errno);
  if (!wrote.ok()) {
    ::unlink(tmp.c_str());
    return wrote;
  }
  if (folder == FolderSync::by_caller) return {};
  return sync_folder(path);
}

}  // namespace lv
