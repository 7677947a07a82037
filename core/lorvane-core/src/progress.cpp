/*
 * Hands byte and line counts to the watch through two thread-local pointers, so a new thread
 * starts with neither watch nor span.
 */
#include "progress.h"

namespace lorvane {

namespace {

thread_local ProgressWatch* t_watch = nullptr;
thread_local const TransferSpan* t_span = nullptr;

}  // namespace

lv::Error transfer_cancelled() {
  return lv::Error::tagged(kTransferCancelled, "the transfer was stopped");
}

void watch_this_thread(ProgressWatch* watch) { t_watch = watch; }

TransferSpan::TransferSpan(uint64_t base, uint64_t total)
    : outer_(t_span), base_(base), total_(total) {
  t_span = this;
  if (t_watch && total_ > 0) t_watch->progress("bytes", base_, total_);
}

// Spans must end in reverse order of opening, or this restores the wrong one.
TransferSpan::~TransferSpan() { t_span = outer_; }

bool transfer_watched() { return t_watch && t_span; }

bool transfer_moved(uint64_t moved, uint64_t size) {
  if (!t_watch || !t_span) return true;
  if (t_watch->cancelled()) return false;
  const uint64_t total = t_span->total_ ? t_span->total_ : size;
  // With base 100 and total 400, 50 bytes moved report as 150 of 400.
  t_watch->progress("bytes", t_span->base_ + moved, total);
  return true;
}

bool work_cancelled() { return t_watch && t_watch->cancelled(); }

void lines_done(uint64_t done, uint64_t total) {
  if (t_watch) t_watch->progress("lines", done, total);
}

}  // namespace lorvane
