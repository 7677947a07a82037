/*
 * With the test switches compiled in, environment variables choose the addresses calls bind to and
 * replace the audio host with a WAV one; otherwise the call just succeeds.
 */
#include "test_audio.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "lorvane/core.h"

namespace lorvane::shell {

#ifndef LORVANE_TEST_SWITCHES
// A build for users has no such setting.
lv::Status apply_test_audio_setting() { return {}; }
#else
lv::Status apply_test_audio_setting() {
  if (const char* list = std::getenv("LORVANE_TEST_CALL_ADDRESSES")) {
    std::vector<std::string> addresses;
    std::string text = list;
    // Empty pieces are dropped: "a,,b" gives "a" and "b", then `at` becomes 5, past the size of 4,
    // and the loop ends.
    for (size_t at = 0; at <= text.size();) {
      size_t comma = std::min(text.find(',', at), text.size());
      if (comma > at) addresses.push_back(text.substr(at, comma - at));
      at = comma + 1;
    }
    core::bind_calls_to(std::move(addresses));
  }
  const char* mic = std::getenv("LORVANE_TEST_MICROPHONE");
  if (!mic) return {};
  const char* speaker = std::getenv("LORVANE_TEST_SPEAKER");
  return core::use_wav_audio_host(mic, speaker ? speaker : "").wrap("LORVANE_TEST_MICROPHONE");
}
#endif

}  // namespace lorvane::shell
