/*
 * Runs the test homeserver as a Node child process and learns its URL from the first line it
 * prints. The constructor builds the argument list and start() forks, then blocks until that line
 * arrives, the child closes its output or the deadline passes. Failures aren't thrown: they leave
 * a text in error_ and an empty url_, which is what ok() tests. stop() undoes whatever start() got
 * done, and the destructor calls it too.
 */
#include "support/homeserver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "eventually.h"

#ifndef LORVANE_SOURCE_DIR
#error "LORVANE_SOURCE_DIR must name the source tree"
#endif

namespace lorvane {
namespace {

// Node starts slowly on a crowded machine; the line comes as soon as it listens.
constexpr std::chrono::seconds kReadyTimeout{60};

// The ready line is the server's own one-line JSON object; only "url" is read.
std::string url_from_ready_line(const std::string& line) {
  // The match is byte for byte, so a space after the colon would give an empty result. In
  // {"url":"abc"} the key is found at 1, the value starts at 1 + 7 = 8, the closing quote is at
  // 11, and substr(8, 3) gives abc.
  const std::string key = "\"url\":\"";
  auto at = line.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  auto end = line.find('"', at);
  return end == std::string::npos ? std::string() : line.substr(at, end - at);
}

}  // namespace

TestHomeserver::TestHomeserver(std::string name, Options options) : name_(std::move(name)) {
  // Port 0 lets the system pick a free port, so servers can run side by side; the ready line is
  // how the real one becomes known.
  std::vector<std::string> args = {"--name", name_, "--port", "0"};
  for (const auto& [peer, url] : options.peers) {
    args.push_back("--peer");
    args.push_back(peer + "=" + url);
  }
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  start(args);
}

TestHomeserver::TestHomeserver(std::string name, const TestHomeserver& peer,
                               std::vector<std::string> extra_args)
    : TestHomeserver(std::move(name), Options{{{peer.name(), peer.url()}}, std::move(extra_args)}) {
}

TestHomeserver::~TestHomeserver() { stop(); }

void TestHomeserver::start(const std::vector<std::string>& args) {
  const char* node_env = std::getenv("LORVANE_NODE");
  const std::string node = node_env && *node_env ? node_env : "node";
  const std::string script = std::string(LORVANE_SOURCE_DIR) + "/testing/homeserver/server.js";

  // Close-on-exec everywhere, so a second server never inherits the first
  // one's stdin pipe (which would keep it alive after we close ours).
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    close(in[0]);
    close(in[1]);
    return;
  }
  std::vector<std::string> argv_s = {node, script};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_s.size() + 1);
  // These pointers refer into argv_s, which must stay unchanged until execvp has used them.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    // dup2 clears close-on-exec on the copy, so just these two pipe ends survive the exec.
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execvp(argv[0], argv.data());
    // A failed exec ends here without running the parent's exit handlers; the parent sees it as
    // end of file on the pipe.
    _exit(127);
  }
  close(in[0]);
  // While the parent held this write end, read() below could never report end of file for a dead
  // child.
  close(out[1]);
  if (pid_ < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    close(in[1]);
    close(out[0]);
    return;
  }
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];

  std::string line;
  const lv_testing::Deadline deadline(kReadyTimeout);
  while (line.find('\n') == std::string::npos) {
    const auto left = deadline.left().count();
    if (left <= 0) {
      error_ = "the homeserver printed no ready line in time";
      break;
    }
    pollfd p{stdout_fd_, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[512];
    ssize_t got = read(stdout_fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error_ = "the homeserver exited before it was ready (is node installed?)";
      break;
    }
    line.append(buf, static_cast<size_t>(got));
  }
  if (error_.empty()) {
    url_ = url_from_ready_line(line.substr(0, line.find('\n')));
    if (url_.empty()) error_ = "unreadable ready line: " + line;
  }
  // Reaps the child and clears url_, but keeps error_ for the caller.
  if (!error_.empty()) stop();
}

// Can be called repeatedly, since each descriptor and the pid go back to -1 once released.
void TestHomeserver::stop() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);  // the server stops when its stdin closes
    stdin_fd_ = -1;
  }
  if (pid_ > 0) {
    // Polls every 20 ms for about 2 s in all: SIGTERM goes out after about 1 s (50 × 20 ms), and
    // SIGKILL follows if the child outlasts the loop.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (i == 50) kill(pid_, SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  if (stdout_fd_ >= 0) {
    close(stdout_fd_);
    stdout_fd_ = -1;
  }
  url_.clear();
}

}  // namespace lorvane
