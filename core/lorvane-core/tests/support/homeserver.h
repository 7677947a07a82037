// Starts the loopback homeserver (testing/homeserver) as a child process for
// integration tests. The child reads its standard input from a pipe held by
// this object, so it ends with the test process even after a crash.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace lorvane {

class TestHomeserver {
 public:
  struct Options {
    std::vector<std::pair<std::string, std::string>> peers;  // name, URL
    std::vector<std::string> extra_args;                     // further server options
  };

  explicit TestHomeserver(std::string name, Options options = {});
  // A second instance federated with `peer`.
  TestHomeserver(std::string name, const TestHomeserver& peer,
                 std::vector<std::string> extra_args = {});
  ~TestHomeserver();

  TestHomeserver(const TestHomeserver&) = delete;
  TestHomeserver& operator=(const TestHomeserver&) = delete;

  // False when the server didn't start; error() says why.
  bool ok() const { return !url_.empty(); }
  const std::string& error() const { return error_; }

  const std::string& name() const { return name_; }
  // The server's base URL ("http://127.0.0.1:PORT", no trailing "/"), what a
  // user types as the homeserver address.
  const std::string& url() const { return url_; }
  // The client API base the server document names.
  std::string api() const { return url_ + "/api/v1/"; }

  // Stops the server now (the destructor does it too).
  void stop();

 private:
  void start(const std::vector<std::string>& args);

  std::string name_;
  std::string url_;
  std::string error_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
};

}  // namespace lorvane
