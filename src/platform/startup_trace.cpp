/*
 * Prints timed marks to stderr when the environment asks for them, which is decided once, at the
 * first call.
 */
#include "platform/startup_trace.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace lorvane::platform {

bool startup_trace_enabled() {
  static const bool on = std::getenv("LORVANE_STARTUP_TRACE") != nullptr;
  return on;
}

void startup_trace(std::string_view what) {
  if (!startup_trace_enabled()) return;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  long long us = (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
  // The length is passed because a string_view needn't end in a NUL.
  std::fprintf(stderr, "startup-trace %lld %.*s\n", us, int(what.size()), what.data());
}

}  // namespace lorvane::platform
