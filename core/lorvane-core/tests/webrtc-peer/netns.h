// Call tests run in a network namespace of their own whose only interface is
// loopback, so ICE can gather and probe nothing but 127.0.0.1. The test
// program re-executes itself under `unshare --net` before main runs.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace calls_test {

inline std::string& netns_problem() {
  static std::string problem;
  return problem;
}

inline void enter_loopback_namespace() {
  if (std::getenv("LORVANE_CALL_NETNS")) return;  // already inside
  if (std::system("unshare --net true >/dev/null 2>&1") != 0) {
    netns_problem() = "unshare --net is not possible here (needs root); call tests skipped";
    return;
  }
  std::string self;
  {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return;
    self.assign(buf, static_cast<size_t>(n));
  }
  std::vector<std::string> args;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  for (std::string a; std::getline(cmdline, a, '\0');) args.push_back(a);
  setenv("LORVANE_CALL_NETNS", "1", 1);
  std::vector<const char*> argv = {
      "unshare", "--net", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", self.c_str()};
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].c_str());
  argv.push_back(nullptr);
  execvp("unshare", const_cast<char* const*>(argv.data()));
  netns_problem() = "unshare could not be started; call tests skipped";
}

struct NetnsEntry {
  NetnsEntry() { enter_loopback_namespace(); }
};

}  // namespace calls_test

#define CALLS_REQUIRE_NETNS()                                                              \
  do {                                                                                     \
    if (!calls_test::netns_problem().empty()) GTEST_SKIP() << calls_test::netns_problem(); \
  } while (0)
