// The call engine against an independent WebRTC stack (werift on Node.js),
// in a loopback-only network namespace: ICE, DTLS-SRTP and RTP payloads both
// ways (the other peer sends back every payload it receives), RTCP reports,
// and a lossy UDP relay between the two where NACK and the jitter buffers
// keep the audio.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <stdexcept>

#include "json_child.h"
#include "webrtc-peer/call_harness.h"
#include "webrtc-peer/netns.h"

namespace {

using namespace calls_test;

const NetnsEntry netns_entry;

const std::string kPeerDir =
    std::string(LORVANE_SOURCE_DIR) + "/core/lorvane-core/tests/webrtc-peer";

// The other peer as a child process speaking JSON lines.
class NodePeer {
 public:
  bool start() {
    child_ = std::make_unique<lv_testing::JsonLineChild>(
        kPeerDir, std::vector<std::string>{"node", "echo-peer.mjs"});
    return child_->running();
  }
  ~NodePeer() {
    if (child_ && child_->running()) send({{"t", "close"}});
  }
  void send(const nlohmann::json& j) { child_->send(j); }
  // Lines that have arrived, without waiting.
  std::vector<nlohmann::json> poll_lines() { return child_->poll_lines(); }

 private:
  std::unique_ptr<lv_testing::JsonLineChild> child_;
};

int udp_socket(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Unbound, the peer would be told port 0.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no UDP socket on 127.0.0.1");
  }
  port = ntohs(a.sin_port);
  return fd;
}

// Stands between the engine and the other peer: each side is told the
// relay's address in place of the other's, and the relay drops a share of
// the RTP and RTCP packets (first byte 128..191) in both directions.
class LossyRelay {
 public:
  LossyRelay() {
    fd_engine_ = udp_socket(port_for_engine);
    fd_peer_ = udp_socket(port_for_peer);
    thread_ = std::thread([this] { run(); });
  }
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
    close(fd_engine_);
    close(fd_peer_);
  }
  uint16_t port_for_engine = 0;  // the engine sends here, believing it the peer
  uint16_t port_for_peer = 0;    // the peer sends here, believing it the engine
  std::atomic<uint16_t> engine_port{0}, peer_port{0};
  std::atomic<double> loss{0.0};
  std::atomic<uint64_t> dropped{0}, media{0};

 private:
  void run() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    pollfd fds[2] = {{fd_engine_, POLLIN, 0}, {fd_peer_, POLLIN, 0}};
    char buf[4096];
    while (!stop_) {
      if (::poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n =
            recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        bool from_engine = i == 0;
        if (from_engine) engine_port = ntohs(from.sin_port);
        uint16_t to = from_engine ? peer_port.load() : engine_port.load();
        if (!to) continue;
        uint8_t first = static_cast<uint8_t>(buf[0]);
        if (first >= 128 && first <= 191) {
          ++media;
          if (u(rng) < loss) {
            ++dropped;
            continue;
          }
        }
        sockaddr_in dest{};
        dest.sin_family = AF_INET;
        dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        dest.sin_port = htons(to);
        sendto(from_engine ? fd_peer_ : fd_engine_, buf, static_cast<size_t>(n), 0,
               reinterpret_cast<sockaddr*>(&dest), sizeof dest);
      }
    }
  }
  int fd_engine_ = -1, fd_peer_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Replaces the port of every 127.0.0.1 UDP candidate; returns the old one.
std::string rewrite_candidates(const std::string& text, uint16_t port, uint16_t* old_port) {
  static const std::regex cand(R"((candidate:\S+ \d+ (?:UDP|udp) \d+ 127\.0\.0\.1 )(\d+))");
  std::string out;
  std::smatch m;
  auto begin = text.cbegin();
  while (std::regex_search(begin, text.cend(), m, cand)) {
    out.append(begin, m[0].first);
    out += m[1].str() + std::to_string(port);
    if (old_port) *old_port = static_cast<uint16_t>(std::stoi(m[2].str()));
    begin = m[0].second;
  }
  out.append(begin, text.cend());
  return out;
}

bool is_tcp(const std::string& candidate) {
  return candidate.find(" tcp ") != std::string::npos ||
         candidate.find(" TCP ") != std::string::npos;
}

struct Interop : ::testing::Test {
  void SetUp() override {
    CALLS_REQUIRE_NETNS();
    if (!std::filesystem::exists(kPeerDir + "/node_modules/werift"))
      GTEST_SKIP() << "werift is not installed (npm ci in " << kPeerDir << ")";
    ASSERT_TRUE(node.start());
    start_side(a, 0x11, 0, {}, false, 440.0);
    // The other peer sends our own frames back, so they carry our leaf.
    send(a, AddPeer{peer_id, 0, true});
  }

  // Carries signalling, rewriting each side's candidates to the relay.
  void pump_for(std::chrono::milliseconds d, const std::function<bool()>& done = nullptr) {
    auto until = Clock::now() + lv_testing::scaled(d);
    while (Clock::now() < until) {
      while (auto e = a.handle->events.try_recv()) {
        a.events.push_back(*e);
        if (e->kind == EngineEvent::LocalDescription) {
          uint16_t engine_port = 0;
          std::string json = rewrite_candidates(e->json, relay.port_for_peer, &engine_port);
          if (engine_port) relay.engine_port = engine_port;
          node.send({{"t", "offer"}, {"json", json}});
        } else if (e->kind == EngineEvent::LocalCandidate) {
          auto j = nlohmann::json::parse(e->json);
          std::string c = j["candidate"];
          if (is_tcp(c)) continue;
          uint16_t engine_port = 0;
          j["candidate"] = rewrite_candidates(c, relay.port_for_peer, &engine_port);
          if (engine_port) relay.engine_port = engine_port;
          node.send({{"t", "candidate"}, {"json", j.dump()}});
        }
      }
      for (auto& line : node.poll_lines()) {
        std::string t = line.value("t", "");
        if (t == "answer") {
          uint16_t peer_port = 0;
          std::string json = rewrite_candidates(line["json"], relay.port_for_engine, &peer_port);
          if (peer_port) relay.peer_port = peer_port;
          send(a, RemoteDescription{peer_id, json});
        } else if (t == "candidate") {
          auto j = nlohmann::json::parse(std::string(line["json"]));
          std::string c = j.value("candidate", "");
          if (c.empty() || is_tcp(c)) continue;
          uint16_t peer_port = 0;
          j["candidate"] = rewrite_candidates(c, relay.port_for_engine, &peer_port);
          if (peer_port) relay.peer_port = peer_port;
          send(a, RemoteCandidate{peer_id, j.dump()});
        } else if (t == "stats") {
          stats = line;
        }
      }
      if (done && done()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  nlohmann::json peer_stats() {
    stats = nullptr;
    node.send({{"t", "stats"}});
    pump_for(std::chrono::seconds(20), [&] { return !stats.is_null(); });
    return stats;
  }

  DeviceId peer_id = device_id(0x99);
  NodePeer node;
  LossyRelay relay;
  Side a;
  nlohmann::json stats;
};

TEST_F(Interop, MediaBothWaysReportsAndLoss) {
  pump_for(std::chrono::seconds(60), [&] { return a.count(EngineEvent::PeerConnected) > 0; });
  ASSERT_EQ(a.count(EngineEvent::PeerConnected), 1u) << "no ICE and DTLS with the other stack";

  a.tone->on = true;
  pump_for(std::chrono::seconds(3));
  Heard back = a.heard(a.played() - 48000);
  EXPECT_GT(back.rms, 0.1) << "our payloads did not come back";
  EXPECT_NEAR(back.freq, 440.0, 15.0);
  auto s = peer_stats();
  ASSERT_FALSE(s.is_null());
  EXPECT_GT(s.value("rtp", 0), 100) << "the other stack got no RTP";
  EXPECT_GT(s.value("rtcp", 0), 0) << "the other stack got no RTCP reports";
  {
    auto g = call_state_global();
    EXPECT_EQ(g->latency.count(peer_id), 1u) << "no round trip from the other side's reports";
  }

  relay.loss = 0.10;
  size_t from = a.played();
  pump_for(std::chrono::seconds(5));
  EXPECT_GT(relay.dropped.load(), 20u);
  EXPECT_GT(relay.media.load(), 400u) << "the media went around the relay";
  Heard lossy = a.heard(from + 48000);
  EXPECT_GT(lossy.rms, 0.1) << "the audio did not survive 10% loss";
  EXPECT_NEAR(lossy.freq, 440.0, 20.0);
  s = peer_stats();
  EXPECT_GT(s.value("nacks", 0), 0) << "no retransmission was asked for";
  EXPECT_EQ(a.count(EngineEvent::PeerDisconnected), 0u);
}

}  // namespace
