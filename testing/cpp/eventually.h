// Waiting in tests: for a condition, never for a fixed time, and within a
// limit that scales with the machine.
//
// Every limit is written for a loaded 2-core machine (CI may be one) and is
// multiplied by LORVANE_TEST_TIME_SCALE (a number >= 1, default 1), which a
// slower run (a sanitizer build, an emulator, a crowded host) raises. A wait
// ends as soon as its condition holds, so a generous limit costs a passing
// run nothing; only a failing one waits it out.
//
//   EXPECT_TRUE(lv_testing::eventually([&] { return done(); }));        // 10 s
//   EXPECT_TRUE(lv_testing::eventually([&] { ... }, std::chrono::seconds(60)));
//   lv_testing::Deadline d(std::chrono::seconds(30));                     // a loop of one's own
//   while (!d.passed()) { ...; poll(fd, d.left_ms_capped(100)); }
//   child.read_line(lv_testing::scaled(std::chrono::seconds(20)));         // an API's own time-out
//
// A sleep that remains in a test is pacing (letting real time pass so that
// something has happened, e.g. to show that nothing else arrived), never a
// wait for something to be ready, and says so in a comment.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace lv_testing {

// The machine's factor from LORVANE_TEST_TIME_SCALE; 1 when unset or not a
// number of at least 1.
inline double time_scale() {
  static const double scale = [] {
    const char* text = std::getenv("LORVANE_TEST_TIME_SCALE");
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    return end && *end == '\0' && v >= 1.0 && v <= 1000.0 ? v : 1.0;
  }();
  return scale;
}

// A limit written for a loaded 2-core machine, on this one.
inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      static_cast<double>(limit.count()) * time_scale()));
}

// A point in time `limit` (scaled) from now.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : end_(std::chrono::steady_clock::now() + scaled(limit)) {}

  bool passed() const { return std::chrono::steady_clock::now() >= end_; }
  std::chrono::steady_clock::time_point at() const { return end_; }
  // What is left, never negative.
  std::chrono::milliseconds left() const {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        end_ - std::chrono::steady_clock::now()));
  }
  // What is left, at most `cap`, as an int of milliseconds for poll(2) and the like.
  int left_ms_capped(std::chrono::milliseconds cap) const {
    return static_cast<int>(std::min(left(), cap).count());
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

// Whether `p` became true within `limit` (scaled), asking every `every`.
// `p` runs on the calling thread; it is asked once more when time is up.
template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const Deadline deadline(limit);
  while (!deadline.passed()) {
    if (p()) return true;
    std::this_thread::sleep_for(every);
  }
  return static_cast<bool>(p());
}

}  // namespace lv_testing
