// An HTTPS/1.1 server for tests: one request per connection, answered with
// whatever bytes the handler returns, over TLS with a certificate from a CA
// made at test time (openssl). It binds the address it is given (loopback, or
// any address a test put on lo inside its own network namespace) and counts
// every TCP connection it accepts, handshake or not.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http_server.h"

namespace lorvane::testing {

// A CA and one server certificate it signed, for the names and addresses
// given, in a fresh temporary folder.
struct TestCertificates {
  std::filesystem::path dir, ca, cert, key;

  static TestCertificates make(const std::vector<std::string>& dns_names,
                               const std::vector<std::string>& ip_addresses) {
    TestCertificates c;
    char tmpl[] = "/tmp/lorvane-test-ca-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    c.dir = tmpl;
    c.ca = c.dir / "ca.pem";
    c.cert = c.dir / "server.pem";
    c.key = c.dir / "server.key";
    std::string san = "subjectAltName=";
    bool first = true;
    for (const auto& n : dns_names)
      san += (first ? "" : ",") + std::string("DNS:") + n, first = false;
    for (const auto& a : ip_addresses)
      san += (first ? "" : ",") + std::string("IP:") + a, first = false;
    std::ofstream(c.dir / "ext.cnf")
        << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    const std::string d = c.dir.string();
    const std::string script =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out "
        "ca.pem "
        "-days 2 -subj '/CN=Lorvane test CA' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign >/dev/null 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out "
        "server.csr "
        "-subj '/CN=test server' >/dev/null 2>&1 && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
        "-days 2 "
        "-extfile ext.cnf >/dev/null 2>&1";
    if (std::system(script.c_str()) != 0)
      throw std::runtime_error("openssl couldn't make test certificates");
    return c;
  }
};

class HttpsServer {
 public:
  using Handler = std::function<std::string(const RawRequest&)>;

  // `address` is numeric, IPv4 or IPv6; port 0 picks a free one.
  HttpsServer(const TestCertificates& certs, Handler handler, std::string address = "127.0.0.1",
              uint16_t port = 0)
      : handler_(std::move(handler)), address_(std::move(address)) {
    signal(SIGPIPE, SIG_IGN);  // a client that stops reading must not end the test
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, certs.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, certs.key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test server: bad certificate");
    sockaddr_storage ss{};
    socklen_t len;
    if (address_.find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, address_.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, address_.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    fd_ = socket(ss.ss_family, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ss.ss_family == AF_INET6) setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd_, 16) != 0)
      throw std::runtime_error("test server: can't listen on " + address_);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~HttpsServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:port", "https://[fd00::1]:port".
  std::string origin() const {
    std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
    return "https://" + host + ":" + std::to_string(port_);
  }
  int connections() const { return connections_; }
  std::vector<RawRequest> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  // After the reply, hold the connection open without sending more, until
  // the client gives up or the server stops.
  void stall_after_reply(bool on) { stall_ = on; }
  // Accept connections but never answer, not even the TLS handshake.
  void silent(bool on) { silent_ = on; }

 private:
  void loop() {
    accept_loop(fd_, stop_, [this](int c) {
      ++connections_;
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (silent_) {
        hold(c);
      } else {
        serve(c);
      }
    });
  }

  // Until the peer closes or the server stops.
  void hold(int c) {
    char buf[4096];
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      int n = poll(&p, 1, 50);
      if (n > 0 && recv(c, buf, sizeof buf, MSG_DONTWAIT) == 0) return;
      if (n > 0 && (p.revents & (POLLHUP | POLLERR))) return;
    }
  }

  void serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      auto r =
          read_raw_request([ssl](char* buf, size_t n) { return long(SSL_read(ssl, buf, int(n))); });
      if (r) {
        {
          std::lock_guard<std::mutex> l(mu_);
          seen_.push_back(*r);
        }
        std::string out = handler_(*r);
        size_t sent = 0;
        while (sent < out.size()) {
          int n = SSL_write(ssl, out.data() + sent,
                            static_cast<int>(std::min<size_t>(out.size() - sent, 1 << 16)));
          if (n <= 0) break;
          sent += size_t(n);
        }
        if (stall_) hold(c);
        SSL_shutdown(ssl);
      }
    }
    ERR_clear_error();
    SSL_free(ssl);
  }

  Handler handler_;
  std::string address_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, stall_{false}, silent_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<RawRequest> seen_;
};

}  // namespace lorvane::testing
