#include "client/envelope_check.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "client/sync.h"

namespace lorvane {

namespace {

// About as long as a batch's items take between two hand-overs, with room.
constexpr auto kSpin = std::chrono::microseconds(500);

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

lv::Result<SignedEnvelope> read_app_envelope(lv::ByteView plaintext, const Key32& device_key) {
  SignedEnvelope envelope = LV_TRY(parse_signed_envelope_bytes(plaintext));
  LV_CHECK(verify_signed(envelope, "app-message", device_key));
  return envelope;
}

EnvelopeChecker::~EnvelopeChecker() {
  if (!helper_.joinable()) return;
  // A check still queued is of no use any more; one running ends first.
  (void)wait_while(queued);
  stage_.store(stopping, std::memory_order_release);
  stage_.notify_all();
  helper_.join();
}

int EnvelopeChecker::wait_while(int from) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned n = 1;; ++n) {
    const int now = stage_.load(std::memory_order_acquire);
    if (now != from) return now;
    if (n % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    pause();
  }
  for (;;) {
    stage_.wait(from, std::memory_order_acquire);
    const int now = stage_.load(std::memory_order_acquire);
    if (now != from) return now;
  }
}

void EnvelopeChecker::start(lv::ByteView plaintext, const Key32& device_key) {
  if (inline_only_) return;
  if (!helper_.joinable()) {
    try {
      helper_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Out of threads: every check runs in line, as finish() does anyway.
      inline_only_ = true;
      return;
    }
  }
  // A check started for a message the MLS layer then refused is dropped.
  if (wait_while(queued) == done) answer_.reset();
  plaintext_.assign(plaintext.begin(), plaintext.end());
  key_ = device_key;
  stage_.store(queued, std::memory_order_release);
  stage_.notify_all();
}

lv::Result<SignedEnvelope> EnvelopeChecker::finish(lv::ByteView plaintext,
                                                   const Key32& device_key) {
  if (helper_.joinable() && wait_while(queued) == done) {
    std::optional<lv::Result<SignedEnvelope>> answer = std::move(answer_);
    answer_.reset();
    stage_.store(idle, std::memory_order_relaxed);
    if (key_ == device_key &&
        std::equal(plaintext.begin(), plaintext.end(), plaintext_.begin(), plaintext_.end()))
      return std::move(*answer);
  }
  return read_app_envelope(plaintext, device_key);
}

void EnvelopeChecker::run() {
  for (;;) {
    // Between jobs the stage is idle or done (the caller hasn't taken the
    // answer yet): wait for the next one, or the end.
    int now = stage_.load(std::memory_order_acquire);
    while (now != queued && now != stopping) now = wait_while(now);
    if (now == stopping) return;
    answer_.emplace(read_app_envelope(plaintext_, key_));
    stage_.store(done, std::memory_order_release);
    stage_.notify_all();
  }
}

}  // namespace lorvane
