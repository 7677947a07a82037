// A relay on 127.0.0.1 in front of a loopback homeserver: every request
// passes through to the server and its reply back, except where the test's
// rule says otherwise. The rule sees each request before the server does, so
// a test can cut a client off at one exact request: before the server gets
// it, or after the server acted on it but before the client hears back. The
// server document that passes through names the relay as the client API
// base, so every later request of a client that started here comes back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/raw_http_server.h"

namespace lorvane::testing {

struct RelayTurn {
  bool reach_server = true;   // false: the server never sees the request
  bool answer = true;         // false: the server's reply is dropped
  std::optional<int> refuse;  // answer this status in the server's place
  // Runs where the relay cuts the client off (before the request would reach
  // the server, or after the server replied), before the connection closes.
  std::function<void()> at_cut;
  // Makes the body the client gets out of the server's (a misbehaving server).
  std::function<std::string(std::string)> rewrite;
};
using RelayRule = std::function<RelayTurn(const RawRequest&)>;

// POST and GET paths of the client API as the rule sees them.
inline bool is_api_request(const RawRequest& r, std::string_view method, std::string_view op) {
  return r.method == method && r.path == "/api/v1/" + std::string(op);
}

class HttpRelay {
 public:
  // `upstream` as TestHomeserver::url() gives it: "http://127.0.0.1:PORT".
  explicit HttpRelay(std::string upstream)
      : upstream_(std::move(upstream)), server_([this](const RawRequest& r) { return relay(r); }) {}

  std::string url() const { return server_.url(); }
  void set_rule(RelayRule rule) {
    std::lock_guard<std::mutex> l(mu_);
    rule_ = std::move(rule);
  }
  void pass_everything() { set_rule(nullptr); }
  // How many replies of the server to `method` `op` had this status.
  int replies(std::string_view method, std::string_view op, int status) {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (const auto& [m, path, st] : answered_)
      n += m == method && path == "/api/v1/" + std::string(op) && st == status;
    return n;
  }

 private:
  std::string relay(const RawRequest& r) {
    RelayTurn turn;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (rule_) turn = rule_(r);
    }
    if (turn.refuse)
      return http_reply(*turn.refuse, R"({"error":"unavailable","msg":"refused by the test"})");
    if (!turn.reach_server) {
      if (turn.at_cut) turn.at_cut();
      return {};
    }
    std::string reply = forward(r);
    if (reply.size() > 12) {
      std::lock_guard<std::mutex> l(mu_);
      answered_.emplace_back(r.method, r.path, std::atoi(reply.substr(9, 3).c_str()));
    }
    if (!turn.answer) {
      if (turn.at_cut) turn.at_cut();
      return {};
    }
    if (r.path == "/.well-known/gostavel/server") reply = point_here(std::move(reply));
    if (turn.rewrite) reply = rewritten(reply, turn.rewrite);
    return reply;
  }

  static std::string rewritten(const std::string& reply,
                               const std::function<std::string(std::string)>& f) {
    const size_t head_end = reply.find("\r\n\r\n");
    if (head_end == std::string::npos) return reply;
    const int status = std::stoi(reply.substr(reply.find(' ') + 1, 3));
    return http_reply(status, f(reply.substr(head_end + 4)),
                      "Content-Type: application/gostavel+json\r\n");
  }

  // One request to the server on a connection of its own, the reply read to
  // its end.
  std::string forward(const RawRequest& r) {
    const uint16_t port =
        static_cast<uint16_t>(std::stoi(upstream_.substr(upstream_.rfind(':') + 1)));
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string req = r.method + " " + r.path + " HTTP/1.1\r\n";
      for (const auto& [k, v] : r.headers)
        if (strcasecmp(k.c_str(), "Connection") != 0) req += k + ": " + v + "\r\n";
      req += "Connection: close\r\n\r\n" + r.body;
      size_t sent = 0;
      while (sent < req.size()) {
        const ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
      }
      char buf[16384];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
    }
    close(fd);
    return out;
  }

  // The document names the server's own address; the relay puts its own in.
  std::string point_here(std::string reply) const {
    const size_t head_end = reply.find("\r\n\r\n");
    if (head_end == std::string::npos) return reply;
    std::string body = reply.substr(head_end + 4);
    const std::string here = url();
    for (size_t at = 0; (at = body.find(upstream_ + "/", at)) != std::string::npos;
         at += here.size())
      body.replace(at, upstream_.size(), here);
    const int status = std::stoi(reply.substr(reply.find(' ') + 1, 3));
    return http_reply(status, body, "Content-Type: application/gostavel+json\r\n");
  }

  std::string upstream_;
  std::mutex mu_;
  RelayRule rule_;
  std::vector<std::tuple<std::string, std::string, int>> answered_;
  RawServer server_;
};

}  // namespace lorvane::testing
