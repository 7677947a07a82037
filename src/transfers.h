// Files on their way between the page and the core, and the long jobs the
// page watches and may stop.
//
// A page hands a file over in slices (upload_begin, upload_chunk), so that
// no single bridge message holds it whole; the send then names the upload
// instead of carrying the bytes. Uploads are held in memory under ids the
// shell makes, never named after anything the page says, are bounded in
// size and number, and are wiped once sent or cancelled and at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core_ref.h"
#include "lv/bytes.h"
#include "lv/result.h"
#include "platform/ui.h"
#include "state.h"

namespace lorvane::shell {

class Uploads {
 public:
  // The largest file the core takes, and ten of them at once.
  static constexpr uint64_t kMaxFile = uint64_t{64} << 20;
  static constexpr uint64_t kMaxHeld = 10 * kMaxFile;
  static constexpr size_t kMaxOpen = 10;

  Uploads() = default;
  ~Uploads();
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;

  // A new upload of `size` bytes: its id. Refused past the bounds.
  lv::Result<std::string> begin(uint64_t size);
  // The next slice, which must start where the last one ended.
  lv::Status add(const std::string& id, uint64_t offset, lv::ByteView bytes);
  // Forgets the upload, its bytes wiped; unknown ids are ignored.
  void cancel(const std::string& id);
  // The whole file once every byte came, taken out of the staging area.
  lv::Result<lv::Bytes> take(const std::string& id);
  // Wipes and forgets everything held.
  void clear();

  // Bytes promised by the uploads held (what the bounds count).
  uint64_t promised() const;
  size_t open() const;

 private:
  struct Upload {
    uint64_t size = 0;
    lv::Bytes bytes;
  };
  static void wipe(Upload& u);

  mutable std::mutex m_;
  std::map<std::string, Upload> uploads_;
  uint64_t promised_ = 0;
  uint64_t next_ = 1;
};

// Files on their way from the core to the page: a file the page shows is read
// once (file_open) and then taken in slices (file_slice), so that no single
// bridge message holds it whole. Held in memory under ids the shell makes,
// bounded in number and bytes (past them the least recently read goes: a
// page that went away never closes what it opened), and wiped once closed or
// let go and at the end.
class Downloads {
 public:
  static constexpr uint64_t kMaxSlice = uint64_t{1} << 20;
  static constexpr uint64_t kMaxHeld = uint64_t{128} << 20;
  static constexpr size_t kMaxOpen = 16;

  Downloads() = default;
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // Holds `bytes` (taken, so no copy is left unwiped): the download's id.
  lv::Result<std::string> open(lv::Bytes bytes);
  // `length` bytes from `offset`, fewer at the file's end.
  lv::Result<lv::Bytes> slice(const std::string& id, uint64_t offset, uint64_t length);
  // Forgets the download, its bytes wiped; unknown ids are ignored.
  void close(const std::string& id);
  void clear();

  uint64_t held() const;
  size_t open_count() const;

 private:
  struct Download {
    lv::Bytes bytes;
    uint64_t used = 0;
  };
  void drop(std::map<std::string, Download>::iterator it);

  mutable std::mutex m_;
  std::map<std::string, Download> downloads_;
  uint64_t held_ = 0;
  uint64_t next_ = 1;
  uint64_t reads_ = 0;
};

// The stop flags of running jobs, by the page's job name. A stop may come
// before its job starts (the two travel on different workers), so a stop
// for a job not yet running is kept, a few at most, for when it starts.
class Jobs {
 public:
  static constexpr size_t kMaxKeptStops = 32;
  static constexpr size_t kMaxName = 64;

  using Flag = std::shared_ptr<std::atomic<bool>>;
  // The job's flag, already set when a stop came first.
  Flag start(const std::string& job);
  void finish(const std::string& job);
  void cancel(const std::string& job);

 private:
  std::mutex m_;
  std::map<std::string, Flag> running_;
  std::deque<std::string> early_stops_;
};

// A job name from a command's arguments: absent gives nullopt; anything but a
// short text is refused.
lv::Result<std::optional<std::string>> job_name(const Json& args);

// Tells the pages how a job goes: "lorvane://progress" {job, unit, done,
// total}, at most every `every` and always at its end. Work without a job
// name tells only a history import's lines, as job "history".
class ProgressEvents final : public core::Watch {
 public:
  ProgressEvents(platform::Ui& ui, std::optional<std::string> job, Jobs::Flag stop,
                 std::chrono::milliseconds every = std::chrono::milliseconds(50));
  void progress(std::string_view unit, std::uint64_t done, std::uint64_t total) override;
  bool cancelled() override { return stop_ && stop_->load(); }

 private:
  platform::Ui& ui_;
  std::optional<std::string> job_;
  Jobs::Flag stop_;
  std::chrono::milliseconds every_;
  std::chrono::steady_clock::time_point last_{};
  std::string last_unit_;
};

// Watches the calling thread's core work for its life.
class WatchScope {
 public:
  WatchScope(core::Core& core, core::Watch& watch) : core_(core) { core_.watch_thread(&watch); }
  ~WatchScope() { core_.watch_thread(nullptr); }
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;

 private:
  core::Core& core_;
};

}  // namespace lorvane::shell
