// A child process that speaks one JSON value per line on its standard input
// and output: the independent peers of the interop tests (node scripts).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"

namespace lv_testing {

class JsonLineChild {
 public:
  // Runs `argv` in `dir`; running() tells whether it started.
  JsonLineChild(const std::string& dir, std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      if (chdir(dir.c_str()) != 0) _exit(127);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  JsonLineChild(const JsonLineChild&) = delete;
  JsonLineChild& operator=(const JsonLineChild&) = delete;

  // Closes its input, gives it a second to end, then kills it.
  ~JsonLineChild() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (from_ >= 0) close(from_);
  }

  bool running() const { return pid_ > 0; }

  void send(const nlohmann::json& j) {
    std::string line = j.dump() + "\n";
    for (size_t done = 0; done < line.size();) {
      ssize_t n = write(to_, line.data() + done, line.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // The lines that have arrived, without waiting. Lines that aren't JSON are skipped.
  std::vector<nlohmann::json> poll_lines() {
    fill(0);
    std::vector<nlohmann::json> lines;
    while (auto j = take_line()) lines.push_back(std::move(*j));
    return lines;
  }

  // The next JSON line, waiting at most `timeout`; none when the child ends or time runs out.
  std::optional<nlohmann::json> read_line(std::chrono::milliseconds timeout) {
    auto deadline = lv_testing::Deadline(timeout).at();
    for (;;) {
      if (auto j = take_line()) return j;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(static_cast<int>(left.count()))) return std::nullopt;
    }
  }

 private:
  // Reads what is available within `timeout_ms`; false at end of output or on time-out.
  bool fill(int timeout_ms) {
    bool got = false;
    pollfd p{from_, POLLIN, 0};
    while (::poll(&p, 1, got ? 0 : timeout_ms) > 0 && (p.revents & (POLLIN | POLLHUP))) {
      char buf[65536];
      ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0) return got;
      pending_.append(buf, static_cast<size_t>(n));
      got = true;
    }
    return got;
  }

  std::optional<nlohmann::json> take_line() {
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      auto j = nlohmann::json::parse(pending_.substr(0, nl), nullptr, false);
      pending_.erase(0, nl + 1);
      if (!j.is_discarded()) return j;
    }
    return std::nullopt;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string pending_;
};

}  // namespace lv_testing
