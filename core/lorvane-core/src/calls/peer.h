// One WebRTC peer connection on GStreamer's webrtcbin: a send-and-receive
// Opus transceiver (payload type 111) with NACK and transport-wide congestion
// feedback, sealed frames pushed in as RTP payloads and received payloads
// handed out by RTP sequence number. Every operation blocks the calling thread
// until webrtcbin has answered; the callbacks run on GStreamer's own threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lv/bytes.h"
#include "lv/result.h"

// NOLINTNEXTLINE(bugprone-reserved-identifier): GStreamer's own name for its buffer
struct _GstBuffer;  // GStreamer's buffer, kept out of this header

namespace lorvane::calls {

struct IceServer;

enum class PeerState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };
const char* peer_state_name(PeerState s);

struct PeerCallbacks {
  // A gathered local candidate: its m-line index, mid and "candidate:…" text.
  std::function<void(uint32_t mline, const std::string& mid, const std::string& candidate)>
      on_candidate;
  std::function<void(PeerState)> on_state;
  std::function<void(const char* kind, const char* state)> on_trace;  // signalling, ice
  // One received RTP packet: sequence number and payload.
  std::function<void(uint16_t seq, lv::ByteView payload)> on_rtp;
};

struct PeerConfig {
  std::vector<IceServer> ice_servers;
  bool relay_only = true;
  std::vector<std::string> local_addresses;  // empty: every interface
  uint32_t ssrc = 0;
};

// webrtcbin's own jitter buffer in front of our receive path: it orders
// packets and asks for retransmissions, so it must outlast one NACK round trip
// on a lossy path; our jitter buffer (60 ms) follows it.
inline constexpr uint32_t kStackLatencyMs = 40;
inline constexpr uint8_t kOpusPayloadType = 111;

struct SessionDescription {
  std::string type;  // "offer" or "answer"
  std::string sdp;
};
// {"type","sdp"} and back.
std::string description_json(const SessionDescription& d);
lv::Result<SessionDescription> parse_description_json(const std::string& text);

struct CandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<uint32_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  std::optional<std::string> url;
};
// Compact JSON, members in the order candidate, sdpMid, sdpMLineIndex,
// usernameFragment (null when absent), then url only when present.
std::string candidate_json(const CandidateInit& c);
lv::Result<CandidateInit> parse_candidate_json(const std::string& text);

// The TURN/STUN URLs of one server as webrtcbin takes them: "turn://u:p@h:port"
// with user and password escaped, "stun://h:port"; other schemes are skipped.
struct StackServers {
  std::optional<std::string> stun;
  std::vector<std::string> turn;
};
StackServers stack_ice_servers(const std::vector<IceServer>& servers);

// The sequence number and payload of one RTP packet; false for anything that
// isn't a well-formed RTP version 2 packet.
bool rtp_payload(lv::ByteView packet, uint16_t& seq, lv::ByteView& payload);

// One sealed frame, wrapped once for every connection of a tick: each write
// shares its bytes instead of copying them.
class OutgoingFrame {
 public:
  explicit OutgoingFrame(lv::Bytes frame);
  ~OutgoingFrame();
  OutgoingFrame(const OutgoingFrame&) = delete;
  OutgoingFrame& operator=(const OutgoingFrame&) = delete;

 private:
  friend class PeerConnection;
  ::_GstBuffer* buffer_ = nullptr;  // none for an empty frame
};

class PeerConnection {
 public:
  static lv::Result<std::unique_ptr<PeerConnection>> create(const PeerConfig& config,
                                                            PeerCallbacks callbacks);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  lv::Result<SessionDescription> create_offer();
  lv::Result<SessionDescription> create_answer();
  lv::Status set_local_description(const SessionDescription& d);
  lv::Status set_remote_description(const SessionDescription& d);
  std::optional<SessionDescription> local_description();
  lv::Status add_candidate(const CandidateInit& c);
  // One sealed frame as one RTP packet (48 kHz clock, 20 ms).
  bool write_sample(const OutgoingFrame& frame);
  // The selected candidate pair's round-trip time in seconds, when reported.
  std::optional<double> round_trip_time();
  // Counters of the statistics report, for tests and benchmarks.
  struct Counters {
    uint64_t packets_sent = 0, packets_received = 0, packets_lost = 0;
    uint64_t nacks_sent = 0, nacks_received = 0, retransmitted = 0;
    uint64_t remote_reports = 0;  // receiver reports of the peer seen
    std::optional<double> rtt;
  };
  Counters counters();
  std::optional<uint8_t> payload_type();
  void close();

  struct Impl;

 private:
  explicit PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace lorvane::calls
