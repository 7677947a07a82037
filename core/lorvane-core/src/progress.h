// Progress of long work, and stopping it: the program watches the work that
// runs on one thread (a command, a sync pass). Transfers of files report
// their bytes and are the only thing a stop cuts short; a history import
// reports its lines. Without a watch on the thread all of this does nothing.
#pragma once

#include <cstdint>
#include <string_view>

#include "lv/result.h"

namespace lorvane {

class ProgressWatch {
 public:
  virtual ~ProgressWatch() = default;
  // `done` of `total` units ("bytes" or "lines"), called on the watched thread.
  virtual void progress(std::string_view unit, uint64_t done, uint64_t total) = 0;
  // True once the person asked to stop.
  virtual bool cancelled() = 0;
};

// Kind of the error of a transfer cut short by a stop.
inline constexpr const char* kTransferCancelled = "transfer.cancelled";
lv::Error transfer_cancelled();

// The watch of the calling thread's work until set back to null.
void watch_this_thread(ProgressWatch* watch);

// While it lives, transfers on this thread report their bytes as `base` plus
// what moved, of `total`, and a stop cuts them short. Spans nest: the inner
// one counts.
class TransferSpan {
 public:
  TransferSpan(uint64_t base, uint64_t total);
  ~TransferSpan();
  TransferSpan(const TransferSpan&) = delete;
  TransferSpan& operator=(const TransferSpan&) = delete;

 private:
  const TransferSpan* outer_;
  friend bool transfer_moved(uint64_t moved, uint64_t size);
  friend bool transfer_watched();
  uint64_t base_, total_;
};

// Whether a span is open on this thread (its requests then report).
bool transfer_watched();
// A request of the open span moved `moved` of its `size` bytes (0: not
// known yet); false when the work was stopped (the request is then cut
// short). A span of total 0 takes the request's size.
bool transfer_moved(uint64_t moved, uint64_t size);
// Whether the work of this thread was stopped, outside any transfer too.
bool work_cancelled();

// A history import read `done` of `total` lines.
void lines_done(uint64_t done, uint64_t total);

}  // namespace lorvane
