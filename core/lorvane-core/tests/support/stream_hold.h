// Holds a homeserver's WebSocket stream for a test client, as the web page
// does for the program: plain ws:// on loopback, the "auth" frame, "ready",
// then every "item" frame (ephemeral ones only ever reach an open stream).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "eventually.h"
#include "lv/crypto.h"

namespace lorvane::testing {

// Opens a loopback socket, upgrades it to a WebSocket by hand and turns the frames it receives
// into JSON items. There is no thread: bytes reach buffer_ when open() or take_items() calls
// read_some(), and next_frame() cuts whole frames off its front. open() comes first, since it
// sends the token and waits for ready_; after it, take_items() and ack() can be called in turn. A
// close frame or a failed read sets closed_, while the descriptor is kept until close() or the
// destructor.
class StreamHold {
 public:
  StreamHold() = default;
  StreamHold(const StreamHold&) = delete;
  StreamHold& operator=(const StreamHold&) = delete;
  ~StreamHold() { close(); }

  // url: "ws://127.0.0.1:PORT/path". True once the server said "ready".
  bool open(const std::string& url, const std::string& token) {
    const std::string prefix = "ws://127.0.0.1:";
    if (url.rfind(prefix, 0) != 0) return false;
    // The same object can be opened again: the old socket goes first, then its bytes and flags, so
    // an earlier "ready" or close isn't taken for the new stream's.
    close();
    buffer_.clear();
    ready_ = false;
    closed_ = false;
    const size_t slash = url.find('/', prefix.size());
    const int port = std::stoi(url.substr(prefix.size(), slash - prefix.size()));
    const std::string path = slash == std::string::npos ? "/" : url.substr(slash);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: gostavel.v1\r\n\r\n";
    if (!write_all(request)) return false;
    const auto until = lv_testing::Deadline(std::chrono::seconds(30)).at();
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      // A quiet 100 ms is a slow server, not a refusal: only time or a close ends this.
      if (std::chrono::steady_clock::now() > until || closed_) return false;
      (void)read_some(100);
    }
    if (buffer_.find(" 101 ") == std::string::npos || buffer_.find(" 101 ") > end) return false;
    // Frames can arrive in the same read as the reply, so the bytes after the blank line stay for
    // next_frame().
    buffer_.erase(0, end + 4);
    send_text(nlohmann::json{{"t", "auth"}, {"token", token}}.dump());
    while (!ready_) {
      if (std::chrono::steady_clock::now() > until) return false;
      (void)take_items(std::chrono::milliseconds(50));
      if (closed_) return false;
    }
    return true;
  }

  // The items that arrived, waiting at most `wait` for the first one.
  std::vector<nlohmann::json> take_items(std::chrono::milliseconds wait) {
    std::vector<nlohmann::json> out;
    if (fd_ < 0) return out;
    // Waits only when no bytes are held over; the loop below then takes what the socket already
    // has without waiting.
    if (buffer_.empty()) (void)read_some(static_cast<int>(wait.count()));
    while (read_some(0)) {
    }
    for (;;) {
      std::string payload;
      int opcode = 0;
      if (!next_frame(opcode, payload)) break;
      if (opcode == 8) {
        closed_ = true;
        break;
      }
      if (opcode == 9) send_frame(0xA, payload);
      if (opcode != 1) continue;
      // With exceptions turned off, bad JSON gives a discarded value, which isn't an object and is
      // passed over.
      auto frame = nlohmann::json::parse(payload, nullptr, false);
      if (!frame.is_object()) continue;
      if (frame.value("t", "") == "ready") ready_ = true;
      if (frame.value("t", "") == "item" && frame.contains("item")) out.push_back(frame["item"]);
    }
    return out;
  }

  void ack(const std::string& cursor) {
    send_text(nlohmann::json{{"t", "ack"}, {"upto", cursor}}.dump());
  }
  bool closed() const { return closed_; }
  bool is_open() const { return fd_ >= 0; }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool write_all(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      // send() may take just part of the data, hence the loop. MSG_NOSIGNAL makes a vanished peer
      // an error return instead of a SIGPIPE that would end the test program.
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool read_some(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    // False here means that nothing came in time, and closed_ stays as it was. The failure below
    // returns false too but sets closed_, which is how callers tell them apart.
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // One whole frame from the buffer (server frames are not masked).
  bool next_frame(int& opcode, std::string& payload) {
    // Nothing is erased until the header and payload are complete, so false leaves a partial frame
    // for a later read to finish.
    if (buffer_.size() < 2) return false;
    const auto b = [&](size_t i) { return static_cast<uint8_t>(buffer_[i]); };
    opcode = b(0) & 0x0F;
    uint64_t len = b(1) & 0x7F;
    size_t at = 2;
    if (len == 126) {
      if (buffer_.size() < 4) return false;
      // The high byte comes first: 0x01 0x2C is 256 + 44 = 300, and the payload then starts at
      // byte 4.
      len = (uint64_t(b(2)) << 8) | b(3);
      at = 4;
    } else if (len == 127) {
      if (buffer_.size() < 10) return false;
      len = 0;
      for (size_t i = 0; i < 8; ++i) len = (len << 8) | b(2 + i);
      at = 10;
    }
    if (buffer_.size() < at + len) return false;
    payload = buffer_.substr(at, len);
    buffer_.erase(0, at + len);
    return true;
  }
  void send_text(const std::string& text) { send_frame(0x1, text); }
  void send_frame(int opcode, const std::string& payload) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    // A client has to mask its frames: the four mask bytes go out as they are, then payload byte i
    // is XORed with mask byte i % 4, so byte 5 uses mask byte 1.
    const lv::Bytes mask = lv::random_bytes(4);
    f.append(reinterpret_cast<const char*>(mask.data()), 4);
    for (size_t i = 0; i < payload.size(); ++i)
      f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    (void)write_all(f);
  }

  int fd_ = -1;
  std::string buffer_;
  bool ready_ = false;
  bool closed_ = false;
};

}  // namespace lorvane::testing
