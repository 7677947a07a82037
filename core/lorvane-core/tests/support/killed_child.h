// Crash tests run their own binary again as a child that runs one test (a
// gtest filter) with extra environment entries, kill it with SIGKILL at a
// chosen moment and look at what it left on disk. The child says it is under
// way by writing one byte to descriptor 3 (tell_parent_started), so the kill
// never lands before the work it is meant to interrupt.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"

extern char** environ;

namespace lorvane::testing {

// In the child: tells the waiting parent that the work starts now.
inline bool tell_parent_started() { return write(3, "r", 1) == 1; }

struct KilledChild {
  bool started = false;  // the child said it was under way
  bool killed = false;   // it was still running when the signal came
  int exit_status = -1;  // when it ended by itself
};

namespace detail {

// Starts this binary with `--gtest_filter=filter` and `env` added to the
// environment (its standard output goes to /dev/null) and waits until it
// says it has started. The pid is -1 when it couldn't be started.
inline pid_t spawn_self(const std::string& filter, const std::vector<std::string>& env,
                        bool& started) {
  started = false;
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter_arg = "--gtest_filter=" + filter;
  std::vector<std::string> extra = env;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (std::string& e : extra) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {self.data(), filter_arg.data(), nullptr};

  int ready[2];
  if (pipe(ready) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, ready[1], 3);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(ready[1]);
  if (spawned != 0) {
    close(ready[0]);
    return -1;
  }
  char byte;
  started = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  return pid;
}

inline void reap(pid_t pid, KilledChild& out) {
  int status = 0;
  waitpid(pid, &status, 0);
  out.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) out.exit_status = WEXITSTATUS(status);
}

}  // namespace detail

// Starts this binary with `--gtest_filter=filter` and `env` added to the
// environment (its standard output goes to /dev/null), waits until it has
// started, lets it run for `delay`, kills it and reaps it.
inline KilledChild run_and_kill(const std::string& filter, const std::vector<std::string>& env,
                                std::chrono::microseconds delay) {
  KilledChild out;
  const pid_t pid = detail::spawn_self(filter, env, out.started);
  if (pid < 0) return out;
  if (out.started) std::this_thread::sleep_for(delay);
  kill(pid, SIGKILL);
  detail::reap(pid, out);
  return out;
}

// As run_and_kill, but the kill comes from elsewhere: `victim` is set to the
// child's pid as soon as it started, for whatever the test watches (a relay
// seeing a request, say) to kill it at the right moment. A child still
// running after `limit` is killed here, and `overran` says so.
struct AwaitedChild : KilledChild {
  bool overran = false;
};
inline AwaitedChild run_until_killed(const std::string& filter, const std::vector<std::string>& env,
                                     std::atomic<pid_t>& victim, std::chrono::milliseconds limit) {
  AwaitedChild out;
  const pid_t pid = detail::spawn_self(filter, env, out.started);
  if (pid < 0) return out;
  victim = pid;
  const auto deadline = lv_testing::Deadline(limit).at();
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  victim = -1;
  if (done == 0) {
    out.overran = true;
    kill(pid, SIGKILL);
    detail::reap(pid, out);
    return out;
  }
  out.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) out.exit_status = WEXITSTATUS(status);
  return out;
}

}  // namespace lorvane::testing
