// A tiny DNS server on 127.0.0.1 (UDP) for the handle lookups: it answers
// TXT, CNAME and A records from a table, NXDOMAIN for names it doesn't hold,
// and stays silent for the names it is told to ignore.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lorvane::testing {

// Turns UDP queries into replies built byte by byte from a table keyed by lower-case name, on a
// thread of its own. The constructor binds the socket, so the port is known before the thread
// exists; the table is filled next, and start() begins the loop that hands each datagram to
// answer(). That thread reads the records and the ignored names without a lock, so both must be
// complete by then.
struct DnsRecord {
  enum class Type : uint16_t { a = 1, cname = 5, txt = 16 };
  Type type = Type::txt;
  // txt: the character-strings; cname: the target name; a: "a.b.c.d".
  std::vector<std::string> data;
};

class DnsResponder {
 public:
  DnsResponder() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    socklen_t len = sizeof addr;
    // The bind asked for port 0, so the kernel picked a free one; it is read back here. If socket
    // or bind failed, port_ stays 0.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~DnsResponder() {
    // The loop sees stop_ within one 50 ms poll, and the join comes before close so the thread
    // never polls a closed descriptor.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  // Fill before start().
  void add(const std::string& name, DnsRecord record) {
    records_[lower(name)].push_back(std::move(record));
  }
  // Must also come before start(). An ignored name stays silent even if it has records.
  void ignore(const std::string& name) { silent_.insert(lower(name)); }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  uint16_t port() const { return port_; }
  std::string servers() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static std::string lower(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
  }
  static void put16(std::string& out, uint16_t v) {
    out += char(v >> 8);
    out += char(v & 0xFF);
  }
  static void put_name(std::string& out, const std::string& name) {
    size_t start = 0;
    // Each label goes out behind its length, then a zero ends the name: "a.bc" becomes 1 a 2 b c
    // 0. A trailing dot adds no empty label.
    while (start < name.size()) {
      size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      out += char(dot - start);
      out += name.substr(start, dot - start);
      start = dot + 1;
    }
    out += '\0';
  }

  void answer(const std::string& query, const sockaddr_in& from) {
    if (query.size() < 12) return;
    size_t i = 12;
    std::string name;
    while (i < query.size() && query[i] != 0) {
      const size_t n = static_cast<uint8_t>(query[i]);
      if (!name.empty()) name += '.';
      name += query.substr(i + 1, n);
      i += n + 1;
    }
    // i stands on the name's ending zero, with two bytes of type and two of class after it. For
    // "a.b" the name starts at 12, i is 16 and the question ends at 21.
    const size_t question_end = i + 5;
    if (question_end > query.size()) return;
    const uint16_t qtype = uint16_t((uint8_t(query[i + 1]) << 8) | uint8_t(query[i + 2]));
    name = lower(name);
    if (silent_.count(name)) return;

    std::string answers;
    uint16_t count = 0;
    std::string current = name;
    bool known = false;
    // Follows CNAMEs from name to name; the limit of 8 ends a chain that loops.
    for (int hops = 0; hops < 8; ++hops) {
      auto it = records_.find(current);
      if (it == records_.end()) break;
      // Stays true once the first name is found, so a missing type or a CNAME to an unknown target
      // isn't NXDOMAIN.
      known = true;
      std::string next;
      for (const DnsRecord& r : it->second) {
        // A CNAME is given for every query type, since the client needs it to see why later
        // answers carry another name.
        if (r.type != DnsRecord::Type::cname && uint16_t(r.type) != qtype) continue;
        std::string rdata;
        if (r.type == DnsRecord::Type::txt) {
          for (const std::string& s : r.data) {
            rdata += char(s.size());
            rdata += s;
          }
        } else if (r.type == DnsRecord::Type::cname) {
          put_name(rdata, r.data.at(0));
          next = lower(r.data.at(0));
        } else {
          in_addr a{};
          inet_pton(AF_INET, r.data.at(0).c_str(), &a);
          // inet_pton already wrote network byte order, so the four bytes are copied as they are.
          rdata.append(reinterpret_cast<const char*>(&a), 4);
        }
        put_name(answers, current);
        put16(answers, uint16_t(r.type));
        put16(answers, 1);
        // The high half of the 32-bit TTL; with the next 60 it makes 60 seconds.
        put16(answers, 0);
        put16(answers, 60);
        put16(answers, uint16_t(rdata.size()));
        answers += rdata;
        ++count;
      }
      if (next.empty()) break;
      current = next;
    }
    // The query's ID comes back first, as the client matches replies by it.
    std::string reply = query.substr(0, 2);
    reply += char(0x81);                 // response, recursion desired
    reply += char(known ? 0x80 : 0x83);  // recursion available; NXDOMAIN for unknown names
    put16(reply, 1);
    put16(reply, count);
    put16(reply, 0);
    put16(reply, 0);
    reply += query.substr(12, question_end - 12);
    reply += answers;
    sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
           sizeof from);
  }

  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) answer(std::string(buf, static_cast<size_t>(n)), from);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::map<std::string, std::vector<DnsRecord>> records_;
  std::set<std::string> silent_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace lorvane::testing
