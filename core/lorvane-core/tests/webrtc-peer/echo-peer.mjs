// An independent WebRTC peer for the call engine's interop tests: answers one
// offer read from stdin, sends every RTP payload it receives back on its own
// track, and reports its counters. One JSON object per line both ways.
import readline from "node:readline";
import {
  RTCPeerConnection,
  RTCRtpCodecParameters,
  RTCIceCandidate,
} from "werift";

const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");

const pc = new RTCPeerConnection({
  codecs: {
    audio: [
      new RTCRtpCodecParameters({
        mimeType: "audio/opus",
        clockRate: 48000,
        channels: 2,
        payloadType: 111,
        rtcpFeedback: [{ type: "nack" }, { type: "transport-cc" }],
      }),
    ],
  },
  iceUseIpv6: false,
  iceAdditionalHostAddresses: ["127.0.0.1"],
});

const counts = { rtp: 0, rtcp: 0, nacks: 0, state: "new" };
let sender = null;
// The offer makes the transceiver; ours answers on it and sends back.
const attach = (transceiver) => {
  if (sender) return;
  sender = transceiver.sender;
  transceiver.setDirection("sendrecv");
  sender.onGenericNack.subscribe(() => counts.nacks++);
  transceiver.receiver.onRtcp.subscribe(() => counts.rtcp++);
};

pc.onTrack.subscribe((track) => {
  track.onReceiveRtp.subscribe((rtp) => {
    counts.rtp++;
    if (sender) sender.sendRtp(rtp).catch(() => {});
  });
});
pc.onIceCandidate.subscribe((c) => {
  if (c) out({ t: "candidate", json: JSON.stringify(c.toJSON()) });
});
pc.connectionStateChange.subscribe((s) => {
  counts.state = s;
  out({ t: "state", state: s });
});

const rl = readline.createInterface({ input: process.stdin });
rl.on("line", async (line) => {
  const m = JSON.parse(line);
  if (m.t === "offer") {
    await pc.setRemoteDescription(JSON.parse(m.json));
    attach(pc.getTransceivers().find((t) => t.kind === "audio"));
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    out({ t: "answer", json: JSON.stringify({ type: "answer", sdp: pc.localDescription.sdp }) });
  } else if (m.t === "candidate") {
    const c = JSON.parse(m.json);
    await pc.addIceCandidate(new RTCIceCandidate(c)).catch(() => {});
  } else if (m.t === "stats") {
    out({ t: "stats", ...counts });
  } else if (m.t === "close") {
    await pc.close();
    process.exit(0);
  }
});
rl.on("close", () => process.exit(0));
