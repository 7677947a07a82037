// A WebSocket client of a homeserver's inbox stream, as the page holds it:
// plain ws:// to a loopback server, the stream's subprotocol, "auth" with the
// device's token first, then every text frame as JSON. Blocking, one thread,
// for tests that need what only an open stream carries (ephemeral items,
// presence frames).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "eventually.h"

namespace lorvane::testing {

// Connects in the constructor, which runs the HTTP upgrade and sends the auth frame before it
// returns; a failure there throws nothing but shows in ok() and error(), so a test checks ok()
// first. Received bytes collect in one buffer that outlives each call, and next() cuts frames from
// it, reading the socket only when no whole frame is held. wait_for() repeats next() under a
// single deadline. The first failure sticks and makes every later next() return none.
class StreamClient {
 public:
  // `url` is "ws://127.0.0.1:port/path" as stream_info gives it.
  StreamClient(const std::string& url, const std::string& token) { open(url, token); }
  ~StreamClient() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would share the descriptor and the destructors would close it twice.
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }

  void send(const nlohmann::json& frame) {
    const std::string text = frame.dump();
    std::string out;
    out.push_back(char(0x81));  // final text frame
    // Client frames are masked; the mask is arbitrary.
    if (text.size() < 126) {
      // The high bit of the second byte says a mask follows; the low seven bits hold the length.
      out.push_back(char(0x80 | text.size()));
    } else {
      // 126 announces a two-byte length, high byte first: 300 bytes go out as 0x01 0x2c.
      out.push_back(char(0x80 | 126));
      out.push_back(char(text.size() >> 8));
      out.push_back(char(text.size() & 0xff));
    }
    const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
    out.append(reinterpret_cast<const char*>(mask), 4);
    // The mask repeats every four bytes, so a leading '{' (0x7b) is sent as 0x7b ^ 0x12 = 0x69.
    for (size_t i = 0; i < text.size(); ++i) out.push_back(char(uint8_t(text[i]) ^ mask[i % 4]));
    if (!write_all(out)) fail("couldn't send a frame");
  }

 private:
  void open(const std::string& url, const std::string& token) {
    const std::string prefix = "ws://";
    if (url.rfind(prefix, 0) != 0) return fail("not a ws:// URL: " + url);
    const size_t slash = url.find('/', prefix.size());
    // Without a slash the count is still huge, and substr stops at the end of the string, so the
    // authority is the whole rest.
    const std::string authority = url.substr(prefix.size(), slash - prefix.size());
    const std::string path = slash == std::string::npos ? "/" : url.substr(slash);
    const size_t colon = authority.rfind(':');
    if (colon == std::string::npos) return fail("no port in " + url);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(authority.substr(colon + 1))));
    if (inet_pton(AF_INET, authority.substr(0, colon).c_str(), &a.sin_addr) != 1)
      return fail("not a loopback address: " + authority);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return fail("couldn't connect");
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: " + authority +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: gostavel.v1\r\n\r\n";
    if (!write_all(request)) return fail("couldn't send the upgrade");
    size_t end;
    // The time limit holds for each read, not for the whole answer.
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!read_some(lv_testing::scaled(std::chrono::seconds(30))))
        return fail("no upgrade answer");
    if (in_.rfind("HTTP/1.1 101", 0) != 0)
      return fail("upgrade refused: " + in_.substr(0, in_.find("\r\n")));
    // Only the head is dropped: frames that arrived in the same read stay buffered for next().
    in_.erase(0, end + 4);
    send(nlohmann::json{{"t", "auth"}, {"token", token}});
  }

 public:
  // The next text frame as JSON; none on time-out or a closed stream.
  std::optional<nlohmann::json> next(std::chrono::milliseconds timeout) {
    // A fixed end time, so frames skipped below don't lengthen the wait.
    const auto until = lv_testing::Deadline(timeout).at();
    while (ok()) {
      if (auto frame = take_frame()) {
        if (frame->first == 0x1) {
          // With exceptions off, text that isn't JSON comes back as discarded and is passed over.
          auto parsed = nlohmann::json::parse(frame->second, nullptr, false);
          if (!parsed.is_discarded()) return parsed;
        } else if (frame->first == 0x8) {
          // Setting the error is what ends the loop, through ok().
          fail("the server closed the stream");
        }
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      // A time-out leaves error() empty, so ok() tells it from a closed stream.
      if (left.count() <= 0 || !read_some(left)) return std::nullopt;
    }
    return std::nullopt;
  }

  // The first frame for which `match` holds, skipping others.
  std::optional<nlohmann::json> wait_for(
      const std::function<bool(const nlohmann::json&)>& match,
      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // Each next() gets only the time left. Frames that don't match are consumed, and later calls
    // won't see them.
    const auto until = lv_testing::Deadline(timeout).at();
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto frame = next(left);
      if (!frame) return std::nullopt;
      if (match(*frame)) return frame;
    }
  }

 private:
  void fail(std::string why) {
    // Keeps the root cause: when the stream ends during the upgrade, "the stream ended" stays and
    // "no upgrade answer" is ignored.
    if (error_.empty()) error_ = std::move(why);
  }
  bool write_all(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
      // SIGPIPE that would end the test program. A short write continues from `sent`.
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += size_t(n);
    }
    return true;
  }
  bool read_some(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // poll treats a negative time-out as endless, so callers pass a positive one.
    if (poll(&p, 1, int(timeout.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      fail("the stream ended");
      return false;
    }
    in_.append(buf, size_t(n));
    return true;
  }
  // One whole server frame from the buffer: (opcode, payload).
  std::optional<std::pair<int, std::string>> take_frame() {
    // Nothing is removed until the frame is complete, so a partial one is parsed afresh after the
    // next read.
    if (in_.size() < 2) return std::nullopt;
    const auto* b = reinterpret_cast<const uint8_t*>(in_.data());
    uint64_t len = b[1] & 0x7f;
    size_t at = 2;
    if (len == 126) {
      if (in_.size() < 4) return std::nullopt;
      // For example 0x81 0x7e 0x01 0x2c gives 300 bytes of payload starting at 4, so 304 must be
      // buffered.
      len = (uint64_t(b[2]) << 8) | b[3];
      at = 4;
    } else if (len == 127) {
      if (in_.size() < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
      at = 10;
    }
    if (in_.size() < at + len) return std::nullopt;
    std::pair<int, std::string> out{b[0] & 0x0f, in_.substr(at, size_t(len))};
    // `b` points into the buffer, so the opcode and payload are copied out before this.
    in_.erase(0, at + size_t(len));
    return out;
  }

  int fd_ = -1;
  std::string in_;
  std::string error_;
};

}  // namespace lorvane::testing
