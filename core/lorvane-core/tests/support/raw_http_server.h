// A raw HTTP/1.1 server on 127.0.0.1: one request per connection, each
// recorded and answered with whatever bytes the handler returns, so a test
// can send what a well-behaved homeserver never would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace lorvane::testing {

struct RawRequest {
  std::string method, path, body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return std::nullopt;
  }
};

// A whole reply: status line, Content-Length, then `extra` header lines.
inline std::string http_reply(int status, std::string_view body, std::string extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extra + "\r\n" + std::string(body);
}

// A 200 reply carrying an HTML page.
inline std::string html_reply(std::string_view body) {
  return http_reply(200, body, "Content-Type: text/html\r\n");
}

// Reads one request through `read` (which returns the bytes it read, 0 or
// less at the end): the head, then a body of Content-Length bytes (fewer
// when the peer stops early). None when the head never completes.
inline std::optional<RawRequest> read_raw_request(const std::function<long(char*, size_t)>& read) {
  std::string in;
  char buf[4096];
  size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    const long n = read(buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    in.append(buf, size_t(n));
  }
  RawRequest r;
  const std::string head = in.substr(0, head_end);
  const size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  r.method = first.substr(0, first.find(' '));
  r.path = first.substr(r.method.size() + 1, first.rfind(' ') - r.method.size() - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  size_t length = 0;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    const std::string line = head.substr(pos, e - pos);
    const size_t colon = line.find(':');
    std::string k = line.substr(0, colon),
                v = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    if (strcasecmp(k.c_str(), "Content-Length") == 0) length = std::stoul(v);
    r.headers.emplace_back(k, v);
    pos = e + 2;
  }
  r.body = in.substr(head_end + 4);
  while (r.body.size() < length) {
    const long n = read(buf, sizeof buf);
    if (n <= 0) break;
    r.body.append(buf, size_t(n));
  }
  return r;
}

// Accepts connections on a listening socket until `stop`, hands each to
// `serve` and closes it after. It looks at `stop` at least every 50 ms.
inline void accept_loop(int fd, const std::atomic<bool>& stop,
                        const std::function<void(int)>& serve) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const int c = accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    serve(c);
    close(c);
  }
}

class RawServer {
 public:
  // Returns the reply's bytes as sent.
  using Handler = std::function<std::string(const RawRequest&)>;

  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Unbound, listen() would take a port on every address: stop instead.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RawRequest> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  void loop() {
    accept_loop(fd_, stop_, [this](int c) { serve(c); });
  }

  void serve(int c) {
    auto r = read_raw_request([c](char* buf, size_t n) { return long(recv(c, buf, n, 0)); });
    if (!r) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(*r);
    }
    std::string out = handler_(*r);
    size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += size_t(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<RawRequest> seen_;
};

}  // namespace lorvane::testing
