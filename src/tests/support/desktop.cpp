/*
 * Starts and ends the processes a desktop test depends on, and gives it small helpers for ports,
 * HTTP, folders and files. Child does the fork, the output capture and the group kill; Xvfb and
 * SessionBus are built on it. Each of those two waits until its server reports a display number or
 * an address, then writes that into this process's environment. Children inherit that environment
 * at the fork, so both must be constructed before the program that should use them.
 */
#include "desktop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "eventually.h"

extern char** environ;

#if __has_include(<curl/curl.h>)
#include <curl/curl.h>
// http_json is compiled only where the curl header is found; elsewhere a test that calls it fails
// to link.
#define LV_HAVE_CURL 1
#endif

namespace lorvane::testing {

// Forks, then prepares the child between fork and exec: process group, death signal, output,
// folder, environment. A failure to run the program isn't thrown here; it shows up as exit code
// 127 from wait().
Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             bool capture_stdout, bool quiet, const std::filesystem::path& record) {
  int pipefd[2] = {-1, -1};
  if (capture_stdout && ::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Made before the fork: the child only uses them.
  const std::string record_dir = record.string();
  const std::string log = record.empty() ? std::string() : (record / "output.log").string();
  // Taken before the fork so that the child can tell whether its parent is still the same process.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // A test killed at its time-out runs no destructor: the child goes with
    // it instead of living on (holding ctest's output pipe, or a display).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If it died between the fork and
    // that call, the child already has another parent and would never be signalled, so it leaves
    // here.
    if (::getppid() != parent) ::_exit(127);
    // The pipe's own descriptors close on exec, but the copy dup2 makes doesn't, so the program
    // keeps only descriptor 1.
    if (capture_stdout) ::dup2(pipefd[1], 1);
    if (quiet) {
      int null = ::open("/dev/null", O_WRONLY);
      if (!capture_stdout) ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // Comes after the quiet step, so with both set the log wins over /dev/null. Captured standard
    // output still goes to the pipe, and only standard error reaches the log.
    if (!record_dir.empty()) {
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (out < 0 || ::chdir(record_dir.c_str()) != 0) ::_exit(127);
      if (!capture_stdout) ::dup2(out, 1);
      ::dup2(out, 2);
      rlimit core{};
      if (::getrlimit(RLIMIT_CORE, &core) == 0) {
        core.rlim_cur = core.rlim_max;
        ::setrlimit(RLIMIT_CORE, &core);
      }
    }
    for (const auto& [k, v] : env) {
      // This marker value removes the variable; an empty string would leave it set but empty.
      if (v == "\x01unset")
        ::unsetenv(k.c_str());
      else
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  // The parent must give up its write end, or read_line would never see the end of the output
  // after the child exits.
  if (capture_stdout) {
    ::close(pipefd[1]);
    out_fd_ = pipefd[0];
  }
}

Child::Child(Child&& o) noexcept { *this = std::move(o); }

// Ends the child this handle already holds before taking over the other one. The source is reset
// to -1, so its destructor neither kills the moved child nor closes its descriptor.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    kill();
    pid_ = o.pid_;
    out_fd_ = o.out_fd_;
    buffer_ = std::move(o.buffer_);
    o.pid_ = -1;
    o.out_fd_ = -1;
  }
  return *this;
}

Child::~Child() { kill(); }

// Asks the whole group to end, and forces it after a scaled ten seconds. Both fields go back to
// -1, so a second call, or the destructor after it, does nothing.
void Child::kill() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    if (!wait(std::chrono::seconds(10))) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
}

// Polls every 20 ms, checking the child before the clock, so a zero time-out still collects one
// that has exited. The answer is the raw status: exit code 3 arrives as 768 and needs WEXITSTATUS.
// Once collected, later calls give nullopt.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto end = lv_testing::Deadline(timeout).at();
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // The group may still hold helpers (web processes); end them too.
      ::kill(-pid_, SIGKILL);
      pid_ = -1;
      return status;
    }
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Serves buffered text first and reads only when it holds no newline. After reading "a\nb" it
// answers "a" and keeps "b" for the next call; a last piece without a newline is never returned.
std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  auto end = lv_testing::Deadline(timeout).at();
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, size_t(n));
  }
}

Xvfb::Xvfb() {
  int fds[2];
  // A plain pipe without close-on-exec, because Xvfb must inherit the write end whose number it
  // gets as an argument.
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  std::string fd = std::to_string(fds[1]);
  server_ = Child({"Xvfb", "-displayfd", fd, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                  {}, false, true);
  ::close(fds[1]);
  std::string number;
  char c;
  pollfd p{fds[0], POLLIN, 0};
  // One deadline for the whole number, not a fresh one for each byte. Reading "99" and a newline
  // gives display ":99".
  const lv_testing::Deadline started(std::chrono::seconds(60));
  while (::poll(&p, 1, started.left_ms_capped(std::chrono::seconds(60))) > 0 &&
         ::read(fds[0], &c, 1) == 1 && c != '\n')
    number += c;
  ::close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number;
  ::setenv("DISPLAY", display_.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("NO_AT_BRIDGE", "1", 1);
}

SessionBus::SessionBus() {
  // No service activation: nothing but what the test starts may own a name
  // (a D-Bus-activated keyring would race the test's own).
  auto dir = dir_ = temp_dir("bus");
  std::string config = (dir / "session.conf").string();
  FILE* f = std::fopen(config.c_str(), "w");
  std::fprintf(f,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir=%s</listen><auth>EXTERNAL</auth>"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
               dir.c_str());
  std::fclose(f);
  // --nofork keeps the daemon as the direct child, so killing the handle ends the bus itself. Its
  // address comes on standard output, hence the capture.
  daemon_ = Child({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}, {},
                  true, true);
  auto line = daemon_.read_line(std::chrono::seconds(60));
  if (!line || line->empty()) throw std::runtime_error("dbus-daemon did not start");
  address_ = *line;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

SessionBus::~SessionBus() {
  // The daemon goes first, since its socket lives in the folder removed next. The error_code form
  // keeps a failed removal from throwing out of the destructor.
  daemon_.kill();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Binds to port 0 so the kernel picks a port, then reads the choice back. The socket is closed
// before returning, so nothing reserves the port afterwards.
int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 would hand the program "any port" instead of a free one.
  const bool bound = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (s >= 0) ::close(s);
  if (!bound) throw std::runtime_error("no free port on 127.0.0.1");
  return ntohs(a.sin_port);
}

#ifdef LV_HAVE_CURL
namespace {
// Curl treats any count other than the full size as a write error and aborts the transfer.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}
}  // namespace

HttpReply http_json(const std::string& method, const std::string& url,
                    const std::optional<nlohmann::json>& body, std::chrono::milliseconds timeout) {
  CURL* c = curl_easy_init();
  std::string text, sent = body ? body->dump() : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // Ignores any proxy set in the environment, so that loopback requests go straight to the server.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(lv_testing::scaled(timeout).count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A POST without a body sends an empty JSON object. Curl doesn't copy POSTFIELDS, so the text
  // must outlive the transfer; the method name set above still applies, so a PUT with a body stays
  // a PUT.
  if (body || method == "POST") {
    if (!body) sent = "{}";
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, sent.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &text);
  HttpReply r;
  if (curl_easy_perform(c) == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    // With exceptions off, an answer that isn't JSON becomes a discarded value while the status is
    // kept.
    r.body = nlohmann::json::parse(text, nullptr, false);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}
#endif

const std::string kProgram = LORVANE_BINARY_DIR "/src/lorvane";

// mkdtemp replaces the X's in place, so the pattern ends up as the path of the new folder.
// Removing it is up to the caller.
std::filesystem::path temp_dir(const std::string& tag) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("lorvane-" + tag + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  return pattern;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace lorvane::testing
