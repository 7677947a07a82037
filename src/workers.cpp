#include "workers.h"

#include <chrono>
#include <system_error>

namespace lorvane::shell {

void Workers::reap_finished(std::unique_lock<std::mutex>& lock) {
  std::list<Worker> finished;
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), workers_, it);
    it = next;
  }
  lock.unlock();
  // A finished worker has only its return left: joining it is quick.
  for (auto& w : finished) w.thread.join();
  lock.lock();
}

lv::Status Workers::start(std::function<void()> job) {
  std::unique_lock lock(m_);
  reap_finished(lock);
  if (closed_) return lv::err("Lorvane is shutting down");
  auto it = workers_.emplace(workers_.end());
  try {
    // The new thread waits for the lock before it can mark itself done.
    it->thread = std::thread([this, it, job = std::move(job)] {
      job();
      std::lock_guard done(m_);
      it->done = true;
      changed_.notify_all();
    });
  } catch (const std::system_error& e) {
    workers_.erase(it);
    return lv::err(std::string("couldn't start a worker thread: ") + e.what());
  }
  return {};
}

void Workers::join_all(const std::function<void()>& while_waiting) {
  std::unique_lock lock(m_);
  closed_ = true;
  for (;;) {
    reap_finished(lock);
    if (workers_.empty()) return;
    if (while_waiting) {
      lock.unlock();
      while_waiting();
      lock.lock();
    }
    changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

size_t Workers::running() {
  std::lock_guard lock(m_);
  size_t n = 0;
  for (const auto& w : workers_) n += w.done ? 0 : 1;
  return n;
}

}  // namespace lorvane::shell
