// A tiny HTTP/1.1 server on 127.0.0.1 for the session tests: one request per
// connection, answered by a handler, so a test can play a homeserver that
// answers what a well-behaved one never would (skewed clocks, foreign ids,
// rewritten chains).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "json.h"

namespace lorvane::testing {

struct FakeRequest {
  std::string method, path, body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return std::nullopt;
  }
  // The path below the client API base ("auth/challenge"), or "" elsewhere.
  std::string op() const {
    constexpr std::string_view base = "/api/v1/";
    return path.rfind(base, 0) == 0 ? path.substr(base.size()) : std::string();
  }
  JsonValue json() const {
    auto v = parse_json_bytes(body);
    return v.ok() ? std::move(*v) : JsonValue();
  }
};

struct FakeReply {
  int status = 200;
  std::string body = "{}";
};

inline FakeReply json_reply(const JsonValue& v, int status = 200) {
  auto text = write_json_text(v);
  return {status, text.ok() ? *text : std::string("{}")};
}
inline FakeReply api_error_reply(int status, std::string_view code, std::string_view msg = "no") {
  return json_reply(json_object({{"error", json_text(code)}, {"msg", json_text(msg)}}), status);
}

class FakeServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  // The handler sees every request but the server document, which names
  // `name` and this server's client API base (unless `document` is given).
  explicit FakeServer(Handler handler, std::string name = "fake.test")
      : handler_(std::move(handler)), name_(std::move(name)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Replaces the server document's extra members (beyond "apis").
  void set_document(JsonValue members) {
    std::lock_guard<std::mutex> l(mu_);
    document_ = std::move(members);
  }
  std::vector<FakeRequest> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  std::vector<FakeRequest> requests_to(std::string_view op) {
    std::vector<FakeRequest> out;
    for (auto& r : requests())
      if (r.op() == op) out.push_back(r);
    return out;
  }

 private:
  FakeReply document() {
    JsonValue doc = JsonValue::map();
    {
      std::lock_guard<std::mutex> l(mu_);
      if (document_.is_map()) {
        for (const auto& m : document_.as_map()) doc.push_member(m.key, clone_json_value(m.value));
      } else {
        doc.push_member("name", json_text(name_));
        doc.push_member("handles", json_text(name_));
      }
    }
    JsonValue api = json_object({{"v", JsonValue::integer(1)}, {"client", json_text(url() + "/api/v1/")}});
    doc.push_member("apis", JsonValue::array({std::move(api)}));
    return json_reply(doc);
  }

  void loop() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      serve(c);
      close(c);
    }
  }

  void serve(int c) {
    std::string in;
    char buf[4096];
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, size_t(n));
    }
    FakeRequest r;
    std::string head = in.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    r.method = first.substr(0, first.find(' '));
    r.path = first.substr(r.method.size() + 1, first.rfind(' ') - r.method.size() - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    size_t length = 0;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string k = line.substr(0, colon), v = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      if (strcasecmp(k.c_str(), "Content-Length") == 0) length = std::stoul(v);
      r.headers.emplace_back(k, v);
      pos = e + 2;
    }
    r.body = in.substr(head_end + 4);
    while (r.body.size() < length) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      r.body.append(buf, size_t(n));
    }
    FakeReply reply;
    if (r.path == "/.well-known/gostavel/server") {
      reply = document();
    } else {
      {
        std::lock_guard<std::mutex> l(mu_);
        seen_.push_back(r);
      }
      reply = handler_(r);
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                      " X\r\nContent-Type: application/gostavel+json\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += size_t(n);
    }
  }

  Handler handler_;
  std::string name_;
  JsonValue document_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<FakeRequest> seen_;
};

}  // namespace lorvane::testing
