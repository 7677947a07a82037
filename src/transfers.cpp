/*
 * Holds file bytes passing to and from the page in slices, and keeps the stop flags and progress
 * events of jobs. An upload is begun with its size, filled in order and taken whole; a download is
 * opened whole, read in slices, and closed or dropped to make room. Uploads, downloads and jobs
 * each guard their state with their own mutex, and wipe and drop are called with it held.
 * ProgressEvents takes no lock.
 */
#include "transfers.h"

#include <algorithm>

#include "lv/codec.h"
#include "lv/crypto.h"

namespace lorvane::shell {

// ---- Uploads

Uploads::~Uploads() { clear(); }

// The swap gives the memory back, which clearing the buffer would not do.
void Uploads::wipe(Upload& u) {
  if (!u.bytes.empty()) lv::wipe(u.bytes.data(), u.bytes.size());
  lv::Bytes().swap(u.bytes);
}

// Counts the whole declared size against kMaxHeld before a byte has come, so uploads accepted
// together all have room to finish.
lv::Result<std::string> Uploads::begin(uint64_t size) {
  if (size > kMaxFile) return lv::err("a file can be at most 64 MiB");
  std::lock_guard<std::mutex> l(m_);
  if (uploads_.size() >= kMaxOpen) return lv::err("too many files on their way at once");
  if (promised_ + size > kMaxHeld) return lv::err("too much on its way at once");
  // Unguessable, so no other page can add to or take what this one sends.
  std::string id = "up" + std::to_string(next_++) + "-" + lv::hex_encode(lv::random_bytes(8));
  uploads_[id].size = size;
  promised_ += size;
  return id;
}

lv::Status Uploads::add(const std::string& id, uint64_t offset, lv::ByteView bytes) {
  std::lock_guard<std::mutex> l(m_);
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return lv::err("no such upload");
  Upload& u = it->second;
  // After 100 bytes only offset 100 is accepted; a repeated or skipped slice fails and changes
  // nothing.
  if (offset != u.bytes.size()) return lv::err("a slice out of order");
  if (bytes.size() > u.size - u.bytes.size()) return lv::err("more bytes than the file has");
  // Grown to the size at once: no copy on the way, nothing left unwiped.
  if (u.bytes.capacity() < u.size) u.bytes.reserve(u.size);
  u.bytes.insert(u.bytes.end(), bytes.begin(), bytes.end());
  return {};
}

void Uploads::cancel(const std::string& id) {
  std::lock_guard<std::mutex> l(m_);
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return;
  wipe(it->second);
  promised_ -= it->second.size;
  uploads_.erase(it);
}

// Moves the bytes out unwiped, so they are the caller's from here on and the id is spent. An
// incomplete upload stays and can still be filled; one of size 0 can be taken right after begin.
lv::Result<lv::Bytes> Uploads::take(const std::string& id) {
  std::lock_guard<std::mutex> l(m_);
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return lv::err("no such upload");
  if (it->second.bytes.size() != it->second.size) return lv::err("the file hasn't all come yet");
  lv::Bytes out = std::move(it->second.bytes);
  promised_ -= it->second.size;
  uploads_.erase(it);
  return out;
}

void Uploads::clear() {
  std::lock_guard<std::mutex> l(m_);
  for (auto& [id, u] : uploads_) wipe(u);
  uploads_.clear();
  promised_ = 0;
}

uint64_t Uploads::promised() const {
  std::lock_guard<std::mutex> l(m_);
  return promised_;
}

size_t Uploads::open() const {
  std::lock_guard<std::mutex> l(m_);
  return uploads_.size();
}

// ---- Downloads

Downloads::~Downloads() { clear(); }

void Downloads::drop(std::map<std::string, Download>::iterator it) {
  lv::Bytes& b = it->second.bytes;
  if (!b.empty()) lv::wipe(b.data(), b.size());
  // Must come before the erase, since b refers into the entry.
  held_ -= b.size();
  downloads_.erase(it);
}

lv::Result<std::string> Downloads::open(lv::Bytes bytes) {
  // Tested first, because a file over the limit would push out every other download below and
  // still not fit.
  if (bytes.size() > kMaxHeld) {
    lv::wipe(bytes.data(), bytes.size());
    return lv::err("the file is too large to show");
  }
  std::lock_guard<std::mutex> l(m_);
  while (!downloads_.empty() &&
         (downloads_.size() >= kMaxOpen || held_ + bytes.size() > kMaxHeld)) {
    // The least recently used goes first: each open or slice stamps used from the growing reads_,
    // so the smallest stamp is the oldest.
    auto oldest = downloads_.begin();
    for (auto it = downloads_.begin(); it != downloads_.end(); ++it)
      if (it->second.used < oldest->second.used) oldest = it;
    drop(oldest);
  }
  // Unguessable, so no other page can read what this one opened.
  std::string id = "down" + std::to_string(next_++) + "-" + lv::hex_encode(lv::random_bytes(8));
  held_ += bytes.size();
  downloads_[id] = Download{std::move(bytes), ++reads_};
  return id;
}

lv::Result<lv::Bytes> Downloads::slice(const std::string& id, uint64_t offset, uint64_t length) {
  if (length > kMaxSlice) return lv::err("a slice can be at most 1 MiB");
  std::lock_guard<std::mutex> l(m_);
  auto it = downloads_.find(id);
  if (it == downloads_.end()) return lv::err("no such download");
  const lv::Bytes& b = it->second.bytes;
  // An offset right at the end gives an empty slice. In a 10-byte file, offset 8 with length 5
  // gives the last 2 bytes.
  if (offset > b.size()) return lv::err("a slice past the file's end");
  it->second.used = ++reads_;
  const uint64_t n = std::min<uint64_t>(length, b.size() - offset);
  return lv::Bytes(b.begin() + static_cast<std::ptrdiff_t>(offset),
                   b.begin() + static_cast<std::ptrdiff_t>(offset + n));
}

void Downloads::close(const std::string& id) {
  std::lock_guard<std::mutex> l(m_);
  if (auto it = downloads_.find(id); it != downloads_.end()) drop(it);
}

void Downloads::clear() {
  std::lock_guard<std::mutex> l(m_);
  while (!downloads_.empty()) drop(downloads_.begin());
}

uint64_t Downloads::held() const {
  std::lock_guard<std::mutex> l(m_);
  return held_;
}

size_t Downloads::open_count() const {
  std::lock_guard<std::mutex> l(m_);
  return downloads_.size();
}

// ---- Jobs

Jobs::Flag Jobs::start(const std::string& job) {
  std::lock_guard<std::mutex> l(m_);
  // Shared, so the job can still read its flag after finish has erased the entry.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  if (auto it = std::find(early_stops_.begin(), early_stops_.end(), job);
      it != early_stops_.end()) {
    // A stop that came before the start is used up here, and the job begins with its flag set.
    early_stops_.erase(it);
    flag->store(true);
  }
  running_[job] = flag;
  return flag;
}

void Jobs::finish(const std::string& job) {
  std::lock_guard<std::mutex> l(m_);
  running_.erase(job);
}

void Jobs::cancel(const std::string& job) {
  std::lock_guard<std::mutex> l(m_);
  if (auto it = running_.find(job); it != running_.end()) {
    it->second->store(true);
    return;
  }
  // The job isn't running, so its name is kept for start. A repeated stop is kept once, and past
  // kMaxKeptStops the oldest is forgotten.
  if (std::find(early_stops_.begin(), early_stops_.end(), job) != early_stops_.end()) return;
  early_stops_.push_back(job);
  if (early_stops_.size() > kMaxKeptStops) early_stops_.pop_front();
}

// A missing or null job, or args that are no object, succeeds with no name. A job that is there
// but isn't text, is empty or exceeds kMaxName bytes is an error.
lv::Result<std::optional<std::string>> job_name(const Json& args) {
  if (!args.is_object()) return std::optional<std::string>();
  auto it = args.find("job");
  if (it == args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string() || it->get_ref<const std::string&>().empty() ||
      it->get_ref<const std::string&>().size() > Jobs::kMaxName)
    return lv::err("a job is named by a short text");
  return std::optional<std::string>(it->get<std::string>());
}

// ---- Progress events

ProgressEvents::ProgressEvents(platform::Ui& ui, std::optional<std::string> job, Jobs::Flag stop,
                               std::chrono::milliseconds every)
    : ui_(ui), job_(std::move(job)), stop_(std::move(stop)), every_(every) {}

// Without a job name only "lines" is reported, under "history"; other units are dropped.
void ProgressEvents::progress(std::string_view unit, std::uint64_t done, std::uint64_t total) {
  std::string job;
  if (job_)
    job = *job_;
  else if (unit == "lines")
    job = "history";
  else
    return;
  const auto now = std::chrono::steady_clock::now();
  // The final step is told however soon it comes. With a total of 0 no end can be seen, so repeats
  // of a unit just follow the interval.
  const bool end = total > 0 && done >= total;
  // A change of unit (the file's bytes, then the history's lines) is always told.
  if (!end && unit == last_unit_ && now - last_ < every_) return;
  last_ = now;
  last_unit_ = std::string(unit);
  ui_.emit("lorvane://progress",
           Json{{"job", job}, {"unit", unit}, {"done", done}, {"total", total}});
}

}  // namespace lorvane::shell
