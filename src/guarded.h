// A value behind a mutex that remembers when a holder ended abnormally (an
// exception left the scope while the lock was held), so later users can
// refuse to trust the value.
#pragma once

#include <exception>
#include <mutex>
#include <string>

#include "lv/result.h"

namespace lorvane::shell {

inline const char* const kPoisoned = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    explicit Lock(Guarded& g) : g_(&g), lock_(g.m_), exceptions_(std::uncaught_exceptions()) {}
    Lock(Lock&&) noexcept = default;
    ~Lock() {
      if (g_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) g_->poisoned_ = true;
    }
    bool poisoned() const { return g_->poisoned_; }
    T& operator*() { return g_->value_; }
    T* operator->() { return &g_->value_; }
    void unlock() { lock_.unlock(); }

   private:
    Guarded* g_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Takes the lock even when it is poisoned; the caller decides.
  Lock lock() { return Lock(*this); }
  // Takes the lock, or fails on a poisoned one.
  lv::Result<Lock> lock_checked() {
    Lock l(*this);
    if (l.poisoned()) return lv::err(kPoisoned);
    return l;
  }
  // Marks the lock broken, as an abnormal end of a holder would.
  void poison() {
    std::lock_guard<std::mutex> l(m_);
    poisoned_ = true;
  }

 private:
  std::mutex m_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace lorvane::shell
