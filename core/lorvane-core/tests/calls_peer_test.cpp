// The pieces of the call transport that need no network: signalling JSON,
// TURN URLs for webrtcbin, RTP parsing, the channels and the engine handle.
#include <gtest/gtest.h>

#include "calls/engine.h"
#include "calls/peer.h"

namespace {

using namespace lorvane::calls;

TEST(CallSignalling, CandidateJsonKeepsMemberOrder) {
  CandidateInit c{"candidate:1 1 UDP 1 127.0.0.1 5000 typ host", "0", 0, std::nullopt,
                  std::nullopt};
  EXPECT_EQ(candidate_json(c),
            R"({"candidate":"candidate:1 1 UDP 1 127.0.0.1 5000 typ host","sdpMid":"0",)"
            R"("sdpMLineIndex":0,"usernameFragment":null})");
  c.url = "turn:x";
  c.username_fragment = "uf";
  EXPECT_EQ(candidate_json(c),
            R"({"candidate":"candidate:1 1 UDP 1 127.0.0.1 5000 typ host","sdpMid":"0",)"
            R"("sdpMLineIndex":0,"usernameFragment":"uf","url":"turn:x"})");
  auto back = parse_candidate_json(candidate_json(c));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->url, "turn:x");
  EXPECT_EQ(back->sdp_mline_index, 0u);
}

TEST(CallSignalling, BadCandidatesAndDescriptionsAreRefused) {
  for (const char* text :
       {"", "[]", "{", R"({"sdpMid":"0"})", R"({"candidate":5})",
        R"({"candidate":"c","sdpMLineIndex":-1})", R"({"candidate":"c","sdpMLineIndex":70000})",
        R"({"candidate":"c","sdpMid":3})"}) {
    EXPECT_FALSE(parse_candidate_json(text).ok()) << text;
  }
  EXPECT_TRUE(parse_candidate_json(R"({"candidate":"","sdpMid":null})").ok());
  for (const char* text : {"", "null", R"({"type":"offer"})", R"({"sdp":"v=0"})",
                           R"({"type":"pranswer","sdp":"v=0"})", R"({"type":1,"sdp":"v=0"})"}) {
    EXPECT_FALSE(parse_description_json(text).ok()) << text;
  }
  auto d = parse_description_json(description_json({"answer", "v=0\r\n"}));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->type, "answer");
  EXPECT_EQ(d->sdp, "v=0\r\n");
}

TEST(CallSignalling, IceServersBecomeStackUrls) {
  std::vector<IceServer> servers = {
      {{"turn:127.0.0.1:3478?transport=udp", "stun:127.0.0.1:3478", "turns:relay.example:5349",
        "http://x", "turn:a@b:1", "stun:second:1"},
       "1700000000:gv:abc",
       "p/w+d="}};
  StackServers s = stack_ice_servers(servers);
  EXPECT_EQ(s.stun, "stun://127.0.0.1:3478");
  ASSERT_EQ(s.turn.size(), 2u);
  EXPECT_EQ(s.turn[0], "turn://1700000000%3Agv%3Aabc:p%2Fw%2Bd%3D@127.0.0.1:3478?transport=udp");
  EXPECT_EQ(s.turn[1], "turns://1700000000%3Agv%3Aabc:p%2Fw%2Bd%3D@relay.example:5349");
}

TEST(CallSignalling, RtpPayloadParsing) {
  // v2, no CSRC, seq 0x1234, payload "ab"
  lv::Bytes plain = {0x80, 111, 0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 2, 'a', 'b'};
  uint16_t seq = 0;
  lv::ByteView payload;
  ASSERT_TRUE(rtp_payload(plain, seq, payload));
  EXPECT_EQ(seq, 0x1234);
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "ab");

  // one-word header extension, then padding of 2
  lv::Bytes ext = {0x90 | 0x20, 111,  0, 7, 0, 0, 0, 1, 0,   0, 0, 2,
                   0xBE,        0xDE, 0, 1, 1, 2, 3, 4, 'x', 0, 2};
  ASSERT_TRUE(rtp_payload(ext, seq, payload));
  EXPECT_EQ(seq, 7);
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "x");

  struct Bad {
    const char* why;
    lv::Bytes packet;
  };
  for (const Bad& b : std::vector<Bad>{
           {"short", {0x80, 111, 0, 1}},
           {"version 1", {0x40, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
           {"CSRCs past the end", {0x8F, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
           {"extension past the end", {0x90, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 9}},
           {"padding of 0", {0xA0, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
           {"padding past the start", {0xA0, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 40}},
       }) {
    EXPECT_FALSE(rtp_payload(b.packet, seq, payload)) << b.why;
  }
}

TEST(CallChannels, SendsAfterTheEndAreDropped) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_FALSE(rx.closed());
  {
    Sender<int> copy = tx;
    tx = Sender<int>();
    EXPECT_FALSE(rx.closed());
  }
  EXPECT_TRUE(rx.closed());

  auto [tx2, rx2] = make_channel<int>();
  { Receiver<int> gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(2));
}

TEST(CallEngineHandle, DropStopsTheEngineAndLateCommandsAreDropped) {
  auto [ev_tx, ev_rx] = make_channel<EngineEvent>();
  auto [cmd_tx, cmd_rx] = make_channel<EngineCommand>();
  auto audio = silent_audio_provider();
  ASSERT_TRUE(audio.ok());
  EngineSetup setup;
  setup.events = ev_tx;
  setup.keys = std::make_unique<CallKeyStore>(1, lv::Bytes(16, 1), 0);
  setup.capture = std::move(audio->capture);
  setup.playout = std::move(audio->playout);
  setup.commands = std::move(cmd_rx);
  ev_tx = Sender<EngineEvent>();
  auto handle = spawn_call_engine(std::move(setup), std::move(ev_rx), cmd_tx);
  ASSERT_TRUE(handle.ok());
  cmd_tx = Sender<EngineCommand>();
  {
    auto g = call_state_global();
    g->me_speaking = true;
    g->latency[DeviceId{}] = 5;
    g->handles[DeviceId{}] = "kept";
  }
  send_engine_command(*handle, SetMuted{true});
  send_engine_command(*handle, RemovePeer{DeviceId{}});  // unknown: ignored
  send_engine_command(*handle, Stop{});
  handle->thread.join();
  send_engine_command(*handle, SetMuted{false});   // after the end: dropped
  EngineHandle moved = std::move(handle).value();  // dropping joins nothing more
  auto g = call_state_global();
  EXPECT_FALSE(g->me_speaking);
  EXPECT_TRUE(g->latency.empty());
  EXPECT_EQ(g->handles.count(DeviceId{}), 1u);
  g->handles.clear();
}

TEST(CallTracing, PeerLabelIsThreeBytesOfHex) {
  DeviceId id{};
  id[0] = 0xAB;
  id[1] = 0x01;
  id[2] = 0xFF;
  id[3] = 0x77;
  EXPECT_EQ(peer_label(id), "ab01ff");
}

}  // namespace
