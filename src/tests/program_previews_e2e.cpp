// The real program answers link_preview on the real core: a page on this
// machine's own addresses is refused, and nothing ever connects to it.
// Driven through WebKitWebDriver under Xvfb.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "support/program_driver.h"

namespace lorvane::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A TCP listener on 127.0.0.1 that only counts connections.
class CountingListener {
 public:
  CountingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then writes the chosen
    // port back into this struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Unbound, it would count nothing and every "no connection" would pass.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // The destructor doesn't run when a constructor throws, so the socket has to be closed here.
      if (fd_ >= 0) close(fd_);
      throw std::runtime_error("no listener on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    // Started last, once the socket listens and the port is known, as the thread uses fd_ from its
    // first round.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop look at stop_ again even when nobody connects; otherwise
        // the join in the destructor could wait for ever.
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        ++connections_;
        close(c);
      }
    });
  }
  // The order matters: the flag ends the loop, the join waits for it, and only then is the
  // descriptor closed, so the thread never polls a closed or reused one.
  ~CountingListener() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST(ProgramPreviews, APageOnThisMachineIsRefusedAndNeverReached) {
  Xvfb xvfb;
  CountingListener listener;
  const std::string port = std::to_string(listener.port());
  fs::path profile = temp_dir("e2e-previews");
  {
    // The inner scope destroys the window before the connections are counted and its profile is
    // removed.
    ProgramWindow window(profile);
    ASSERT_TRUE(window.error().empty()) << window.error();
    // Four spellings of the loopback address: dotted, by name, as IPv4 mapped into IPv6, and as
    // one decimal number, 127 * 2^24 + 1 = 2130706433.
    for (const std::string& url :
         {"https://127.0.0.1:" + port + "/", "https://localhost:" + port + "/a",
          "https://[::ffff:127.0.0.1]:" + port + "/", "https://2130706433:" + port + "/"}) {
      json r = window.call("link_preview", {{"url", url}});
      ASSERT_TRUE(r.contains("error")) << url << ": " << r.dump();
      const std::string text = r["error"].get<std::string>();
      // Both parts are checked, since a connection that was tried and failed could also give a
      // fetch error, but not this reason.
      EXPECT_NE(text.find("couldn't fetch the link: "), std::string::npos) << text;
      EXPECT_NE(text.find("isn't a public address"), std::string::npos) << text;
    }
    json plain = window.call("link_preview", {{"url", "http://127.0.0.1:" + port + "/"}});
    // A reply without an error yields the empty string, so the search fails the expectation and
    // the reply is printed.
    EXPECT_NE(plain.value("error", "").find("only https links get previews"), std::string::npos)
        << plain.dump();
    json bare = window.call("link_preview");
    EXPECT_NE(bare.value("error", "").find("missing argument \"url\""), std::string::npos)
        << bare.dump();
  }
  EXPECT_EQ(listener.connections(), 0);
  std::error_code ec;
  fs::remove_all(profile, ec);
}

}  // namespace
}  // namespace lorvane::testing
