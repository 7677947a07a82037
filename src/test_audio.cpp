#include "test_audio.h"

#include <cstdlib>
#include <string>

#include "lorvane/core.h"

namespace lorvane::shell {

lv::Status apply_test_audio_setting() {
  const char* mic = std::getenv("LORVANE_TEST_MICROPHONE");
  if (!mic) return {};
  const char* speaker = std::getenv("LORVANE_TEST_SPEAKER");
  return core::use_wav_audio_host(mic, speaker ? speaker : "").wrap("LORVANE_TEST_MICROPHONE");
}

}  // namespace lorvane::shell
