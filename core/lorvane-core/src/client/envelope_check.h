// The signed "app-message" envelope inside an application message: read and
// its signature checked against the sending device's key.
//
// In a batch the check can run on a helper thread while the MLS layer checks
// the same message's own signature: the two are independent Ed25519
// verifications of the same size, so a message costs about one of them. The
// answer is used where the check would run anyway, after the MLS layer has
// accepted the message, so the order of effects and every refusal are those
// of checking in line.
#pragma once

#include <atomic>
#include <optional>
#include <thread>

#include "lv/bytes.h"
#include "lv/result.h"
#include "signed.h"

namespace lorvane {

// The envelope in `plaintext`, refused with the parser's error or
// verify_signed's ("signed: type …", "signed: bad signature").
lv::Result<SignedEnvelope> read_app_envelope(lv::ByteView plaintext, const Key32& device_key);

// One check at a time, on a thread of its own that starts with the first.
// Used from one thread only; the helper thread sees nothing but its job.
class EnvelopeChecker {
 public:
  EnvelopeChecker() = default;
  EnvelopeChecker(const EnvelopeChecker&) = delete;
  EnvelopeChecker& operator=(const EnvelopeChecker&) = delete;
  ~EnvelopeChecker();

  // Starts checking a copy of these bytes against the key; a check started
  // before and not finished is waited for and dropped.
  void start(lv::ByteView plaintext, const Key32& device_key);
  // read_app_envelope(plaintext, device_key): the started check's answer
  // when it was started on these very bytes and key, else worked out here.
  lv::Result<SignedEnvelope> finish(lv::ByteView plaintext, const Key32& device_key);

 private:
  // idle -> queued (the caller) -> done (the helper) -> idle (the caller).
  // Each side spins a little before it sleeps: a message is handed over
  // every few dozen microseconds, less than a sleeping core takes to wake.
  enum Stage : int { idle, queued, done, stopping };
  void run();
  // Waits until the stage is no longer `from`; the stage then.
  int wait_while(int from);

  std::atomic<int> stage_{idle};
  bool inline_only_ = false;  // no helper thread could be started
  // The job and its answer: written by the side whose turn the stage says.
  lv::Bytes plaintext_;
  Key32 key_{};
  std::optional<lv::Result<SignedEnvelope>> answer_;
  std::thread helper_;
};

}  // namespace lorvane
