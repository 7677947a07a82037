// A setting for tests of the whole program: sound from and to WAV files
// instead of the system's devices. Only builds with LORVANE_TEST_SWITCHES
// read it.
#pragma once

#include "lv/result.h"

namespace lorvane::shell {

// With LORVANE_TEST_MICROPHONE set (a WAV file), the program's microphone
// plays that file and its speaker records to LORVANE_TEST_SPEAKER (a WAV file
// it writes; unset: nothing is kept). Without it nothing changes. A file
// that can't be read is an error: a test asking for it must not get the
// real devices instead.
//
// LORVANE_TEST_CALL_ADDRESSES (addresses separated by commas) binds calls to
// those local addresses only: in a namespace holding only loopback, calls
// otherwise find no address to use.
lv::Status apply_test_audio_setting();

}  // namespace lorvane::shell
