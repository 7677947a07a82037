// Helpers for tests that need a display, a session bus or child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace lorvane::testing {

// A child process; killed (its whole group) when the handle dies.
class Child {
 public:
  Child() = default;
  // With `record` the child runs in that folder, appends its standard output
  // and error (and those of what it starts) to record/output.log, and may
  // dump core there (as the machine's core_pattern names it, "core.*").
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
        bool capture_stdout = false, bool quiet = false, const std::filesystem::path& record = {});
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  ~Child();
  pid_t pid() const { return pid_; }
  // Time-outs here are scaled to the machine (testing/cpp/eventually.h).
  // Reads one line of the child's standard output (capture_stdout), or nullopt on time-out/EOF.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Waits for the exit; nullopt on time-out. Answers the wait status.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
};

// Xvfb on a display number it picks itself; sets DISPLAY for this process.
class Xvfb {
 public:
  Xvfb();
  const std::string& display() const { return display_; }

 private:
  Child server_;
  std::string display_;
};

// A private D-Bus session bus; sets DBUS_SESSION_BUS_ADDRESS for this process.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  const std::string& address() const { return address_; }

 private:
  Child daemon_;
  std::string address_;
  std::filesystem::path dir_;
};

// A free TCP port on 127.0.0.1.
int free_port();

// One HTTP request with a JSON body and answer, on 127.0.0.1 only. A request
// that takes longer than `timeout` (scaled to the machine) gives status 0.
// NOLINTNEXTLINE(bugprone-exception-escape): json's destructor allocates the stack it frees with
struct HttpReply {
  long status = 0;
  nlohmann::json body;
};
HttpReply http_json(const std::string& method, const std::string& url,
                    const std::optional<nlohmann::json>& body = std::nullopt,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The program this build made.
extern const std::string kProgram;

std::filesystem::path temp_dir(const std::string& tag);

// The whole of a file; empty when it can't be read.
std::string slurp(const std::filesystem::path& p);

}  // namespace lorvane::testing
