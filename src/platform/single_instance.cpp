/*
 * Lets one process own a socket path. A start first tries to connect; if that works, it sends its
 * arguments and working folder as one JSON object and reports the handover. If nobody listens, it
 * binds the path itself, and on_accept() serves later starts from the GLib main loop, passing
 * valid messages to the callback. The sender's close marks the end of a message, so no length is
 * sent.
 */
#include "platform/single_instance.h"

#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace lorvane::platform {

namespace {

struct Listener {
  int fd;
  SecondStart on_second;
};

// The path must leave room for a final NUL: with Linux's 108-byte sun_path, 107 bytes fit and 108
// don't. The caller then goes on without listening.
bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

// Continues after a short send. MSG_NOSIGNAL turns a peer that has gone into a false return, where
// SIGPIPE could end the process.
bool send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

gboolean on_accept(gint fd, GIOCondition, gpointer data) {
  auto* l = static_cast<Listener*>(data);
  int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return G_SOURCE_CONTINUE;
  // Only the same user can reach the socket (folder and file are private);
  // the message is still outside input and read with a bound.
  std::string msg;
  char buf[4096];
  timeval tv{2, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    // Tested before the append, so `msg` can pass 1 MiB by one buffer at most. An object cut short
    // here or by the timeout doesn't parse and is dropped below.
    if (n <= 0 || msg.size() > (1 << 20)) break;
    msg.append(buf, size_t(n));
  }
  ::close(c);
  auto j = nlohmann::json::parse(msg, nullptr, false);
  if (!j.is_object() || !j.contains("argv") || !j["argv"].is_array()) return G_SOURCE_CONTINUE;
  std::vector<std::string> argv;
  for (const auto& a : j["argv"])
    if (a.is_string()) argv.push_back(a.get<std::string>());
  std::string cwd = j.contains("cwd") && j["cwd"].is_string() ? j["cwd"].get<std::string>() : "";
  l->on_second(std::move(argv), std::move(cwd));
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool SingleInstance::hand_over_or_listen(const std::filesystem::path& socket_path,
                                         const std::vector<std::string>& argv,
                                         SecondStart on_second) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) return false;
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      char cwd[4096];
      nlohmann::json msg = {{"argv", argv}, {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""}};
      bool sent = send_all(c, msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      ::close(c);
      if (sent) return true;
    } else {
      int e = errno;
      ::close(c);
      // These two errors mean nobody listens. On another one the socket file is left alone and
      // this copy runs without listening.
      if (e != ECONNREFUSED && e != ENOENT) return false;
    }
    // Nobody listens: a stale socket of a copy that died. Take it over.
    ::unlink(socket_path.c_str());
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    // bind creates the socket file under the umask, so 0077 keeps group and others out from the
    // start.
    mode_t old = ::umask(0077);
    int bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (bound == 0 && ::listen(s, 8) == 0) {
      auto* l = new Listener{s, std::move(on_second)};  // lives as long as the process
      g_unix_fd_add(s, G_IO_IN, on_accept, l);
      return false;
    }
    ::close(s);
    // Another copy bound it between our two steps: hand over to it.
  }
  return false;
}

}  // namespace lorvane::platform
