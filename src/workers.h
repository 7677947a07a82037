// The threads that run the page's `call`s: each call gets one, and the owner
// joins them all before the state they use goes away.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "lv/result.h"

namespace lorvane::shell {

class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { join_all(); }

  // Runs `job` on a thread of its own; fails when no thread can be started
  // (or the owner is shutting down), and `job` then never runs.
  lv::Status start(std::function<void()> job);

  // Refuses new jobs and waits for the running ones; `while_waiting` runs
  // every few milliseconds meanwhile (the main loop's pending work, which a
  // job may be waiting for).
  void join_all(const std::function<void()>& while_waiting = nullptr);

  size_t running();

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void reap_finished(std::unique_lock<std::mutex>& lock);

  std::mutex m_;
  std::condition_variable changed_;
  std::list<Worker> workers_;
  bool closed_ = false;
};

}  // namespace lorvane::shell
