// Wraps one GStreamer webrtcbin as an audio peer connection: Opus frames go in through
// write_sample, and received RTP payloads and state changes come out through the caller's
// callbacks. create builds a pipeline of payloader, caps filter and webrtcbin, connects the
// signals and starts it; the offer, answer and description methods then negotiate by emitting
// webrtcbin's signals and waiting on promises. Callbacks arrive on GStreamer's threads and pass a
// gate that close shuts, and the public methods test that gate before they touch webrtcbin. The
// JSON helpers turn descriptions and candidates into text and back.
#define GST_USE_UNSTABLE_API 1
#include "calls/peer.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "calls/engine.h"

namespace lorvane::calls {

namespace {

const char* const kTwccUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

void init_gstreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Waits for a webrtcbin promise; the reply stays owned by the promise.
struct PromiseReply {
  GstPromise* promise;
  ~PromiseReply() { gst_promise_unref(promise); }
};

// Blocks until webrtcbin answers. A null reply counts as success, so a caller that needs fields
// has to test for null, as take_description and counters do. The structure belongs to the promise
// and is valid only while the PromiseReply lives, so copy out what is needed before that goes.
lv::Result<const GstStructure*> wait_reply(PromiseReply& p) {
  if (gst_promise_wait(p.promise) != GST_PROMISE_RESULT_REPLIED)
    return lv::err("the WebRTC stack gave no answer");
  const GstStructure* reply = gst_promise_get_reply(p.promise);
  if (!reply) return static_cast<const GstStructure*>(nullptr);
  if (gst_structure_has_field(reply, "error")) {
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    // The message is copied before the GError is freed; "failed" stands in when the error field
    // yields no text.
    std::string text = error && error->message ? error->message : "failed";
    if (error) g_error_free(error);
    return lv::err(text);
  }
  return reply;
}

// Escapes everything but the unreserved URI characters, so a ':' or '@' inside a user name or
// credential can't end its part of the URI early.
std::string escape_uri_part(const std::string& s) {
  char* e = g_uri_escape_string(s.c_str(), nullptr, FALSE);
  std::string out = e;
  g_free(e);
  return out;
}

PeerState map_state(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerState::Closed;
  }
  // Reached for a value outside the enumerators above, since the switch has no default.
  return PeerState::Unspecified;
}

// The table starts with Unspecified, so the value is shifted up by one: have-local-offer is 2 and
// reads names[3]. A value of 6 would give index 7, past the table, and falls back to Unspecified.
const char* signaling_name(GstWebRTCSignalingState s) {
  static const char* const names[] = {"Unspecified",       "Stable",          "Closed",
                                      "HaveLocalOffer",    "HaveRemoteOffer", "HaveLocalPranswer",
                                      "HaveRemotePranswer"};
  // webrtcbin numbers: stable 0, closed 1, have-local-offer 2, ...
  int i = static_cast<int>(s) + 1;
  return i >= 0 && i < 7 ? names[i] : "Unspecified";
}

const char* ice_name(GstWebRTCICEConnectionState s) {
  static const char* const names[] = {"New",    "Checking",     "Connected", "Completed",
                                      "Failed", "Disconnected", "Closed"};
  int i = static_cast<int>(s);
  return i >= 0 && i < 7 ? names[i] : "Unspecified";
}

}  // namespace

// Finds the payload by walking past the headers from the front and the padding from the back. On
// false, seq and payload are untouched, as both are set after the last check. The payload is a
// view into packet, not a copy. Example: 100 bytes that start with 0xB0, have one extension word
// and end in the byte 4 give offset 12 + 4 + 4 = 20 and end 96, so 76 bytes of payload.
bool rtp_payload(lv::ByteView packet, uint16_t& seq, lv::ByteView& payload) {
  if (packet.size() < 12 || (packet[0] >> 6) != 2) return false;
  // The low four bits count the CSRC entries of four bytes each after the fixed header; two of
  // them move the offset to 20.
  size_t offset = 12 + 4 * size_t(packet[0] & 0x0F);
  if (packet[0] & 0x10) {  // header extension
    if (packet.size() < offset + 4) return false;
    // The length field counts 32-bit words after the extension's own four-byte head. It comes from
    // the packet and may point past its end, which the comparison of offset and end below catches.
    offset += 4 + 4 * ((size_t(packet[offset + 2]) << 8) | packet[offset + 3]);
  }
  size_t end = packet.size();
  if (packet[0] & 0x20) {  // padding
    size_t pad = packet[end - 1];
    // The last byte counts the padding including itself, so 0 is malformed. Padding that reaches
    // back into the header passes here and fails the offset test below.
    if (pad == 0 || pad > end) return false;
    end -= pad;
  }
  if (offset > end) return false;
  seq = uint16_t((packet[2] << 8) | packet[3]);
  payload = packet.subspan(offset, end - offset);
  return true;
}

// The names stand in PeerState's numeric order and are indexed without a range test, so a state
// added to the enum needs its name at the same position.
const char* peer_state_name(PeerState s) {
  static const char* const names[] = {"Unspecified",  "New",    "Connecting", "Connected",
                                      "Disconnected", "Failed", "Closed"};
  return names[static_cast<int>(s)];
}

std::string description_json(const SessionDescription& d) {
  nlohmann::ordered_json j;
  j["type"] = d.type;
  j["sdp"] = d.sdp;
  // The replace handler swaps invalid UTF-8 for the replacement character; with the library's
  // default handler dump would throw on it.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Parsing runs with exceptions off, so malformed text comes back as a discarded value and turns
// into an error result. Only offer and answer get through, which matters to to_stack: it treats
// whatever isn't an offer as an answer.
lv::Result<SessionDescription> parse_description_json(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return lv::err("a session description isn't JSON");
  auto type = j.find("type");
  auto sdp = j.find("sdp");
  if (type == j.end() || !type->is_string() || sdp == j.end() || !sdp->is_string())
    return lv::err("a session description needs type and sdp");
  SessionDescription d{type->get<std::string>(), sdp->get<std::string>()};
  if (d.type != "offer" && d.type != "answer")
    return lv::err("session description type " + d.type + " isn't supported");
  return d;
}

std::string candidate_json(const CandidateInit& c) {
  nlohmann::ordered_json j;
  j["candidate"] = c.candidate;
  // A missing mid, line index or user name fragment is written as null, while a missing url is
  // left out altogether. parse_candidate_json reads both forms as absent.
  j["sdpMid"] = c.sdp_mid ? nlohmann::ordered_json(*c.sdp_mid) : nullptr;
  j["sdpMLineIndex"] = c.sdp_mline_index ? nlohmann::ordered_json(*c.sdp_mline_index) : nullptr;
  j["usernameFragment"] =
      c.username_fragment ? nlohmann::ordered_json(*c.username_fragment) : nullptr;
  if (c.url) j["url"] = *c.url;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

lv::Result<CandidateInit> parse_candidate_json(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return lv::err("an ICE candidate isn't JSON");
  auto cand = j.find("candidate");
  if (cand == j.end() || !cand->is_string()) return lv::err("an ICE candidate needs candidate");
  CandidateInit c;
  c.candidate = cand->get<std::string>();
  // Absent and null both give an empty optional; a value that is present but not a string is an
  // error, not a silent skip.
  auto text_member = [&](const char* key) -> lv::Result<std::optional<std::string>> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return lv::err(std::string(key) + " isn't a text");
    return std::optional<std::string>(it->get<std::string>());
  };
  c.sdp_mid = LV_TRY(text_member("sdpMid"));
  c.username_fragment = LV_TRY(text_member("usernameFragment"));
  c.url = LV_TRY(text_member("url"));
  auto idx = j.find("sdpMLineIndex");
  if (idx != j.end() && !idx->is_null()) {
    // The unsigned test refuses negative and fractional numbers, and the bound is checked on the
    // 64-bit value, before the narrowing to 32 bits could hide an excess.
    if (!idx->is_number_unsigned() || idx->get<uint64_t>() > 65535)
      return lv::err("sdpMLineIndex isn't a small number");
    c.sdp_mline_index = idx->get<uint32_t>();
  }
  return c;
}

StackServers stack_ice_servers(const std::vector<IceServer>& servers) {
  StackServers out;
  for (const IceServer& s : servers) {
    for (const std::string& url : s.urls) {
      // "turn:host:port?transport=udp", "turns:…", "stun:host:port"
      auto colon = url.find(':');
      if (colon == std::string::npos) continue;
      std::string scheme = url.substr(0, colon);
      std::string rest = url.substr(colon + 1);
      if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
      std::string query;
      if (auto q = rest.find('?'); q != std::string::npos) {
        query = rest.substr(q);
        rest = rest.substr(0, q);
      }
      // An '@', '/' or space in the host part would shift the boundaries of the URI put together
      // below, so such an entry is passed over.
      if (rest.empty() || rest.find_first_of("@/ ") != std::string::npos) continue;
      if (scheme == "stun") {
        // webrtcbin has a single stun-server property, so the first usable STUN entry wins. Its
        // query is not carried over, unlike that of a TURN entry.
        if (!out.stun) out.stun = "stun://" + rest;
      } else if (scheme == "turn" || scheme == "turns") {
        out.turn.push_back(scheme + "://" + escape_uri_part(s.username) + ":" +
                           escape_uri_part(s.credential) + "@" + rest + query);
      }
    }
  }
  return out;
}

struct PeerConnection::Impl {
  // What GStreamer's threads reach the connection through: every signal
  // handler and probe holds a reference of its own, which GLib drops only
  // once no emission is inside the handler. A handler taken for an emission
  // just before shutdown disconnected it can still be entered afterwards,
  // with the connection gone: it finds the gate closed and leaves. shutdown
  // waits for the handlers inside (`running`) before the connection may go.
  struct Gate {
    Impl* impl = nullptr;
    std::atomic<bool> closed{false};
    std::atomic<int> running{0};
  };

  // GLib and GStreamer hand a handler's or probe's data to the thread that
  // calls it under their own locks, futexes a thread sanitizer can't see:
  // these two tell it of that hand-over, which orders everything written
  // before the handler was connected before the callback.
  static void handed_over(const void* ref) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(ref));
#else
    (void)ref;
#endif
  }
  static void taken_over(const void* ref) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(ref));
#else
    (void)ref;
#endif
  }

  // A callback's entry: `impl` is the connection, or null once it shut
  // down. The counting and the check are sequentially consistent with
  // shutdown's store and wait, so one of the two always sees the other.
  struct Entered {
    explicit Entered(gpointer user)
        : gate((taken_over(user), static_cast<std::shared_ptr<Gate>*>(user)->get())) {
      // Counting has to come before the check. The other way round, shutdown could read zero
      // between the two and let the connection go while this callback is about to use it.
      gate->running.fetch_add(1);
      if (!gate->closed.load()) impl = gate->impl;
    }
    // Runs for refused entries too, since they were counted as well; without it shutdown would
    // wait forever.
    ~Entered() { gate->running.fetch_sub(1); }
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    Gate* gate;
    Impl* impl = nullptr;
  };

  // A reference of the gate's own for one handler or probe, handed over.
  static gpointer gate_reference(const std::shared_ptr<Gate>& gate) {
    // A signal handler or probe carries one plain pointer, so the shared_ptr itself lives on the
    // heap. The drop functions below delete it, which releases that callback's hold on the gate.
    auto* ref = new std::shared_ptr<Gate>(gate);
    handed_over(ref);
    return ref;
  }
  static void drop_gate_reference(gpointer ref) { delete static_cast<std::shared_ptr<Gate>*>(ref); }
  static void drop_gate_reference_of_handler(gpointer ref, GClosure*) { drop_gate_reference(ref); }

  PeerCallbacks callbacks;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  // Frames enter from the engine thread through a pad of our own: no queue
  // and no extra thread per connection.
  GstPad* src = nullptr;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::vector<gulong> handlers;
  std::atomic<bool> connected{false};
  GstClockTime next_pts = 0;

  // shutdown comes first so that no callback is still reading the transceiver when its reference
  // is dropped. The src pad belongs to no element in the pipeline and is therefore deactivated and
  // released separately. After a failed create some of these members are still null, hence the
  // tests.
  ~Impl() {
    shutdown();
    if (transceiver) gst_object_unref(transceiver);
    if (src) {
      gst_pad_set_active(src, FALSE);
      gst_object_unref(src);
    }
    if (pipeline) gst_object_unref(pipeline);
  }

  bool closed() const { return gate->closed.load(); }

  void connect(const char* signal, GCallback callback) {
    // The id is kept because shutdown disconnects the handlers one by one.
    handlers.push_back(g_signal_connect_data(webrtc, signal, callback, gate_reference(gate),
                                             drop_gate_reference_of_handler, GConnectFlags{}));
  }

  // Closes the gate, disconnects the handlers, stops the pipeline and then waits until the
  // callbacks already inside have left. The exchange lets only the first call do the work; a later
  // call returns at once, without waiting. It must not run inside one of the gated callbacks,
  // because that callback is itself counted in running and the loop at the end would never finish.
  void shutdown() {
    if (gate->closed.exchange(true)) return;
    // Disconnecting frees the references of the handlers no emission is
    // inside; this orders the callbacks that have left after them.
    (void)gate->running.load();
    for (gulong id : handlers) g_signal_handler_disconnect(webrtc, id);
    handlers.clear();
    // Going to NULL stops the streaming threads. The gate is already closed by then, so a callback
    // that enters while they wind down finds no connection.
    if (pipeline) gst_element_set_state(pipeline, GST_STATE_NULL);
    while (gate->running.load() != 0) std::this_thread::yield();
  }

  static void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer user) {
    Entered entered(user);
    Impl* self = entered.impl;
    if (!self || !self->callbacks.on_candidate || !candidate) return;
    std::string mid;
    // The connection has one transceiver, so its mid serves for each candidate. Until webrtcbin
    // has assigned one, the callback gets an empty string.
    if (self->transceiver) {
      gchar* m = nullptr;
      g_object_get(self->transceiver, "mid", &m, nullptr);
      if (m) mid = m;
      g_free(m);
    }
    self->callbacks.on_candidate(mline, mid, candidate);
  }

  static void on_connection_state(GObject* obj, GParamSpec*, gpointer user) {
    Entered entered(user);
    Impl* self = entered.impl;
    if (!self) return;
    GstWebRTCPeerConnectionState s;
    g_object_get(obj, "connection-state", &s, nullptr);
    PeerState state = map_state(s);
    // Stored before the callback runs, so that payload_type called from on_state already agrees
    // with the state being reported.
    self->connected = state == PeerState::Connected;
    if (self->callbacks.on_state) self->callbacks.on_state(state);
  }

  static void on_signaling_state(GObject* obj, GParamSpec*, gpointer user) {
    Entered entered(user);
    Impl* self = entered.impl;
    if (!self || !self->callbacks.on_trace) return;
    GstWebRTCSignalingState s;
    g_object_get(obj, "signaling-state", &s, nullptr);
    self->callbacks.on_trace("signaling", signaling_name(s));
  }

  static void on_ice_state(GObject* obj, GParamSpec*, gpointer user) {
    Entered entered(user);
    Impl* self = entered.impl;
    if (!self || !self->callbacks.on_trace) return;
    GstWebRTCICEConnectionState s;
    g_object_get(obj, "ice-connection-state", &s, nullptr);
    self->callbacks.on_trace("ice", ice_name(s));
  }

  // Hands one packet to on_rtp. The payload points into the mapped buffer, so the callback must
  // copy whatever it wants to keep past its return. A packet that rtp_payload refuses is dropped
  // without notice.
  void deliver(GstBuffer* buf) {
    GstMapInfo map;
    if (!callbacks.on_rtp || !gst_buffer_map(buf, &map, GST_MAP_READ)) return;
    uint16_t seq = 0;
    lv::ByteView payload;
    if (rtp_payload(lv::ByteView(map.data, map.size), seq, payload)) callbacks.on_rtp(seq, payload);
    gst_buffer_unmap(buf, &map);
  }

  // Received packets are read as they leave webrtcbin, on its streaming
  // thread, and go no further: a queueing sink would only add a sample, a
  // lock round and a signal per packet.
  static GstPadProbeReturn on_rtp(GstPad*, GstPadProbeInfo* info, gpointer user) {
    Entered entered(user);
    Impl* self = entered.impl;
    // Packets that arrive after shutdown are dropped as well, so they never reach the fakesink.
    if (!self) return GST_PAD_PROBE_DROP;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
      self->deliver(GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
      GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
      // webrtcbin may push packets singly or in lists. The probe is asked for both kinds, and a
      // list is unpacked here in its own order.
      for (guint i = 0, n = gst_buffer_list_length(list); i < n; ++i)
        self->deliver(gst_buffer_list_get(list, i));
    }
    return GST_PAD_PROBE_DROP;
  }

  // webrtcbin's jitter buffers ask for retransmissions of packets found
  // missing. Left at their default they also arm a timer for every expected
  // packet, which wakes each one's timer thread 50 times a second for nothing.
  static void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer) {
    // Fires for elements at any depth of the pipeline, and the jitter buffers sit deep inside
    // webrtcbin, so they are picked out by factory name. It uses nothing of the connection and so
    // needs no gate reference.
    GstElementFactory* f = gst_element_get_factory(element);
    if (f && g_str_equal(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), "rtpjitterbuffer"))
      g_object_set(element, "rtx-next-seqnum", FALSE, nullptr);
  }

  // Every remote stream is read by the same callback; a sink that never sees
  // a buffer takes its events.
  static void on_pad_added(GstElement*, GstPad* pad, gpointer user) {
    Entered entered(user);
    Impl* self = entered.impl;
    // Source pads carry what the remote side sends; webrtcbin's sink pads belong to the outgoing
    // track and are ignored.
    if (!self || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (!sink) return;
    // The probe drops the packets before they get here, so the sink would never preroll. With
    // async off its state change doesn't wait for a first buffer.
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    // Installed before the pad is linked, so no packet can slip past to the sink. The probe has
    // its own gate reference, which GStreamer gives back through drop_gate_reference when the
    // probe goes.
    gst_pad_add_probe(
        pad,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        on_rtp, gate_reference(self->gate), drop_gate_reference);
    gst_bin_add(GST_BIN(self->pipeline), sink);
    // The pipeline is already running when a stream turns up, and an element added late doesn't
    // follow its state by itself.
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkpad);
    gst_object_unref(sinkpad);
  }
};

// Builds the whole connection and returns it running, but without any negotiation; the caller goes
// on with create_offer or set_remote_description. The order matters: servers and ICE limits are
// set before the pipeline starts, and the signals are connected before it too, so that no early
// state change is missed. On an error return, impl's destructor shuts down what was built so far.
lv::Result<std::unique_ptr<PeerConnection>> PeerConnection::create(const PeerConfig& config,
                                                                   PeerCallbacks callbacks) {
  init_gstreamer();
  auto impl = std::make_shared<Impl>();
  impl->callbacks = std::move(callbacks);
  impl->pipeline = gst_pipeline_new(nullptr);
  impl->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  GstElement* pay = gst_element_factory_make("rtpopuspay", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  if (!impl->pipeline || !impl->webrtc || !pay || !filter)
    return lv::err("the GStreamer WebRTC elements are missing");
  // Connected before the elements go in, so that elements nested in webrtcbin are seen from the
  // first one on.
  g_signal_connect(impl->pipeline, "deep-element-added", G_CALLBACK(Impl::on_deep_element_added),
                   nullptr);
  gst_bin_add_many(GST_BIN(impl->pipeline), pay, filter, impl->webrtc, nullptr);
  // Nothing reads the bus; flushing keeps it from growing.
  GstBus* bus = gst_element_get_bus(impl->pipeline);
  gst_bus_set_flushing(bus, TRUE);
  gst_object_unref(bus);

  g_object_set(impl->webrtc, "latency", kStackLatencyMs, "ice-transport-policy",
               config.relay_only ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                                 : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
               nullptr);
  StackServers servers = stack_ice_servers(config.ice_servers);
  if (servers.stun) g_object_set(impl->webrtc, "stun-server", servers.stun->c_str(), nullptr);
  for (const std::string& turn : servers.turn) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(impl->webrtc, "add-turn-server", turn.c_str(), &ok);
  }
  GObject* ice = nullptr;
  g_object_get(impl->webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    // Media goes over UDP only; TCP candidates would only add useless checks.
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    // Once addresses are added, libnice gathers on those alone rather than on all interfaces. A
    // missing agent or a bad address therefore fails the whole create; carrying on would use
    // interfaces the caller meant to leave out.
    if (!config.local_addresses.empty()) {
      NiceAgent* agent = nullptr;
      g_object_get(ice, "agent", &agent, nullptr);
      if (!agent) {
        g_object_unref(ice);
        return lv::err("the ICE agent can't be limited to the given addresses");
      }
      for (const std::string& a : config.local_addresses) {
        NiceAddress addr;
        if (!nice_address_set_from_string(&addr, a.c_str()) ||
            !nice_agent_add_local_address(agent, &addr)) {
          g_object_unref(agent);
          g_object_unref(ice);
          return lv::err("bad local address " + a);
        }
      }
      g_object_unref(agent);
    }
    g_object_unref(ice);
  }

  // The payload type and SSRC set here must agree with those in the caps string below, because the
  // filter sits right behind the payloader and lets through only what matches. That includes the
  // literal 111.
  g_object_set(pay, "pt", (guint)kOpusPayloadType, "ssrc", config.ssrc, nullptr);
  // The payloader adds the congestion-control header extension named in
  // the caps (extmap-1) by itself.
  std::string rtp_caps =
      "application/x-rtp,media=audio,encoding-name=OPUS,payload=(int)111,clock-rate=(int)48000,"
      "encoding-params=(string)2,minptime=(string)10,useinbandfec=(string)1,"
      "rtcp-fb-transport-cc=(boolean)true,extmap-1=(string)";
  rtp_caps += kTwccUri;
  // The SSRC in the caps puts it into the SDP, which stacks that route
  // media by SSRC need before the first packet.
  rtp_caps += ",ssrc=(uint)" + std::to_string(config.ssrc);
  GstCaps* caps = gst_caps_from_string(rtp_caps.c_str());
  g_object_set(filter, "caps", caps, nullptr);
  // This pad stands in for a source element. It has to be active before data can be pushed through
  // it, and it stays owned by impl.
  impl->src = gst_pad_new("frames", GST_PAD_SRC);
  GstPad* pay_sink = gst_element_get_static_pad(pay, "sink");
  gst_pad_set_active(impl->src, TRUE);
  bool src_linked = gst_pad_link(impl->src, pay_sink) == GST_PAD_LINK_OK;
  gst_object_unref(pay_sink);
  if (!src_linked || !gst_element_link(pay, filter)) {
    gst_caps_unref(caps);
    return lv::err("the Opus payloader can't be linked");
  }
  GstPad* srcpad = gst_element_get_static_pad(filter, "src");
  // Requesting the sink pad makes webrtcbin create the transceiver for the audio track. The pad is
  // the way to reach it, so the transceiver is read off before the pad's reference is given back.
  GstPad* sinkpad = gst_element_request_pad_simple(impl->webrtc, "sink_%u");
  bool linked = sinkpad && gst_pad_link(srcpad, sinkpad) == GST_PAD_LINK_OK;
  gst_object_unref(srcpad);
  if (sinkpad) {
    g_object_get(sinkpad, "transceiver", &impl->transceiver, nullptr);
    gst_object_unref(sinkpad);
  }
  if (!linked || !impl->transceiver) {
    gst_caps_unref(caps);
    return lv::err("the audio track can't be added");
  }
  // One transceiver carries both directions, and the same caps serve as its codec preferences, so
  // the SDP offers the Opus settings that the filter enforces. The elements keep their own
  // reference to the caps; ours is dropped on each path.
  g_object_set(impl->transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV,
               "do-nack", TRUE, "codec-preferences", caps, nullptr);
  gst_caps_unref(caps);

  // Every callback below runs on a streaming thread and enters through the
  // gate.
  impl->gate->impl = impl.get();
  impl->connect("on-ice-candidate", G_CALLBACK(Impl::on_ice_candidate));
  impl->connect("notify::connection-state", G_CALLBACK(Impl::on_connection_state));
  impl->connect("notify::signaling-state", G_CALLBACK(Impl::on_signaling_state));
  impl->connect("notify::ice-connection-state", G_CALLBACK(Impl::on_ice_state));
  impl->connect("pad-added", G_CALLBACK(Impl::on_pad_added));

  if (gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return lv::err("the peer connection can't start");
  // Sticky events: kept on the pad and sent ahead of the first frame.
  gst_pad_push_event(impl->src, gst_event_new_stream_start("lorvane-audio"));
  // The stream itself is mono, while the RTP caps above say 2: Opus over RTP is declared with two
  // channels in SDP whatever the audio holds. GStreamer expects the events in this order: stream
  // start, caps, segment.
  GstCaps* opus = gst_caps_from_string(
      "audio/x-opus,channel-mapping-family=(int)0,channels=(int)1,rate=(int)48000");
  gst_pad_push_event(impl->src, gst_event_new_caps(opus));
  gst_caps_unref(opus);
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(impl->src, gst_event_new_segment(&segment));
  return std::unique_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

PeerConnection::~PeerConnection() { close(); }

// May be called more than once. impl_ is kept, so the other methods can still ask closed() and
// return an error or an empty result.
void PeerConnection::close() {
  if (impl_) impl_->shutdown();
}

namespace {
// The field name serves twice: webrtcbin files the description in the reply under "offer" or
// "answer", and the same word becomes the type. The text is copied out, so the result outlives the
// reply.
lv::Result<SessionDescription> take_description(const GstStructure* reply, const char* field) {
  if (!reply) return lv::err("no description");
  GstWebRTCSessionDescription* desc = nullptr;
  gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
  if (!desc) return lv::err("no description");
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  SessionDescription d{field, text};
  g_free(text);
  gst_webrtc_session_description_free(desc);
  return d;
}

// Returns null and fills error when the SDP doesn't parse. Text without a media section is refused
// too, since the parser alone may accept it. On success the new description takes over the SDP
// message, and the caller frees the description.
GstWebRTCSessionDescription* to_stack(const SessionDescription& d, std::string& error) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(d.sdp.data()),
                                   static_cast<guint>(d.sdp.size()), sdp) != GST_SDP_OK ||
      gst_sdp_message_medias_len(sdp) == 0) {
    gst_sdp_message_free(sdp);
    error = "the SDP doesn't parse";
    return nullptr;
  }
  return gst_webrtc_session_description_new(
      d.type == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
}
}  // namespace

// Only creates the description. It takes effect once the caller passes it to
// set_local_description. The call blocks until webrtcbin has answered.
lv::Result<SessionDescription> PeerConnection::create_offer() {
  if (impl_->closed()) return lv::err("the connection is closed");
  PromiseReply p{gst_promise_new()};
  g_signal_emit_by_name(impl_->webrtc, "create-offer", nullptr, p.promise);
  const GstStructure* reply = LV_TRY(wait_reply(p));
  return take_description(reply, "offer");
}

lv::Result<SessionDescription> PeerConnection::create_answer() {
  if (impl_->closed()) return lv::err("the connection is closed");
  PromiseReply p{gst_promise_new()};
  g_signal_emit_by_name(impl_->webrtc, "create-answer", nullptr, p.promise);
  const GstStructure* reply = LV_TRY(wait_reply(p));
  return take_description(reply, "answer");
}

lv::Status PeerConnection::set_local_description(const SessionDescription& d) {
  if (impl_->closed()) return lv::err("the connection is closed");
  std::string error;
  GstWebRTCSessionDescription* desc = to_stack(d, error);
  if (!desc) return lv::err(error);
  PromiseReply p{gst_promise_new()};
  g_signal_emit_by_name(impl_->webrtc, "set-local-description", desc, p.promise);
  gst_webrtc_session_description_free(desc);
  // The reply has no field of interest here; waiting for it brings out a refusal by webrtcbin and
  // means the description is in force when this returns.
  LV_TRY(wait_reply(p));
  return {};
}

lv::Status PeerConnection::set_remote_description(const SessionDescription& d) {
  if (impl_->closed()) return lv::err("the connection is closed");
  std::string error;
  GstWebRTCSessionDescription* desc = to_stack(d, error);
  if (!desc) return lv::err(error);
  PromiseReply p{gst_promise_new()};
  g_signal_emit_by_name(impl_->webrtc, "set-remote-description", desc, p.promise);
  gst_webrtc_session_description_free(desc);
  LV_TRY(wait_reply(p));
  return {};
}

std::optional<SessionDescription> PeerConnection::local_description() {
  if (impl_->closed()) return std::nullopt;
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(impl_->webrtc, "local-description", &desc, nullptr);
  if (!desc) return std::nullopt;
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  // Anything webrtcbin doesn't mark as an offer is reported as an answer, the same two-way split
  // as in to_stack.
  SessionDescription d{desc->type == GST_WEBRTC_SDP_TYPE_OFFER ? "offer" : "answer", text};
  g_free(text);
  gst_webrtc_session_description_free(desc);
  return d;
}

lv::Status PeerConnection::add_candidate(const CandidateInit& c) {
  if (impl_->closed()) return lv::err("the connection is closed");
  std::string text = c.candidate;
  if (text.rfind("a=", 0) == 0) text = text.substr(2);
  if (text.rfind("candidate:", 0) != 0) return lv::err("not an ICE candidate");
  g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", c.sdp_mline_index.value_or(0),
                        text.c_str());
  return {};
}

// Wraps the bytes without copying them. The buffer owns the heap object and deletes it when the
// last reference to the memory goes, which may be after this OutgoingFrame, since write_sample's
// copies share the memory. An empty frame gets no buffer, which write_sample answers with false.
// GStreamer is initialised here too because a frame can be built before the first connection.
OutgoingFrame::OutgoingFrame(lv::Bytes frame) {
  if (frame.empty()) return;
  init_gstreamer();
  auto* bytes = new lv::Bytes(std::move(frame));
  buffer_ = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, bytes->data(), bytes->size(), 0,
                                        bytes->size(), bytes,
                                        [](gpointer p) { delete static_cast<lv::Bytes*>(p); });
}

OutgoingFrame::~OutgoingFrame() {
  if (buffer_) gst_buffer_unref(buffer_);
}

bool PeerConnection::write_sample(const OutgoingFrame& frame) {
  if (impl_->closed() || !frame.buffer_) return false;
  // A shallow copy: its own timestamps, the frame's memory.
  GstBuffer* buf = gst_buffer_copy(frame.buffer_);
  // Timestamps are this connection's own, so one OutgoingFrame can be written to several
  // connections. They advance by 20 ms a call whatever the clock says: the third frame gets 40 ms.
  // At 48 kHz that is 960 RTP ticks a frame, so a frame has to hold 20 ms of audio.
  GST_BUFFER_PTS(buf) = impl_->next_pts;
  GST_BUFFER_DURATION(buf) = 20 * GST_MSECOND;
  impl_->next_pts += 20 * GST_MSECOND;
  // The push takes over the copy, also when it fails, so there is nothing to release here. The
  // time has moved on by then, and a failed frame leaves a gap in the timestamps.
  return gst_pad_push(impl_->src, buf) == GST_FLOW_OK;
}

namespace {
// Gathers what one walk over the stats finds. The walk may meet a candidate pair before the
// transport that names the selected one, so the round trips of all pairs are kept and the choice
// is left to counters.
struct StatsWalk {
  PeerConnection::Counters counters;
  std::string selected_pair;
  std::map<std::string, double> pair_rtt;
  std::optional<double> remote_rtt;
};

// Called once per field of the stats reply. It returns TRUE even for entries it can't use, because
// FALSE would end the walk and lose the rest.
gboolean walk_stat(GQuark field, const GValue* value, gpointer user) {
  auto* w = static_cast<StatsWalk*>(user);
  if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
  const GstStructure* s = gst_value_get_structure(value);
  GstWebRTCStatsType type;
  if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) return TRUE;
  // Reads a counter whichever integer type the stack stored it with. A missing field gives 0, and
  // so does a negative signed one, such as a loss count below zero, which would otherwise turn
  // into a huge unsigned number.
  auto u64 = [&](const char* name) -> uint64_t {
    guint64 v64 = 0;
    guint v32 = 0;
    gint vi = 0;
    if (gst_structure_get_uint64(s, name, &v64)) return v64;
    if (gst_structure_get_uint(s, name, &v32)) return v32;
    if (gst_structure_get_int(s, name, &vi) && vi > 0) return static_cast<uint64_t>(vi);
    gint64 v = 0;
    if (gst_structure_get_int64(s, name, &v) && v > 0) return static_cast<uint64_t>(v);
    return 0;
  };
  switch (type) {
    case GST_WEBRTC_STATS_OUTBOUND_RTP:
      w->counters.packets_sent += u64("packets-sent");
      // The count is looked up under two field names, and a name that is absent adds 0. The +=
      // sums over streams when there is more than one.
      w->counters.nacks_received += u64("nack-count") + u64("recv-nack-count");
      w->counters.retransmitted += u64("retransmitted-packets-sent");
      break;
    case GST_WEBRTC_STATS_INBOUND_RTP:
      w->counters.packets_received += u64("packets-received");
      w->counters.packets_lost += u64("packets-lost");
      w->counters.nacks_sent += u64("nack-count") + u64("sent-nack-count");
      break;
    case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP: {
      w->counters.remote_reports += 1;
      double rtt = 0;
      if (gst_structure_get_double(s, "round-trip-time", &rtt) && rtt > 0) w->remote_rtt = rtt;
      break;
    }
    case GST_WEBRTC_STATS_TRANSPORT: {
      const gchar* id = gst_structure_get_string(s, "selected-candidate-pair-id");
      if (id) w->selected_pair = id;
      break;
    }
    case GST_WEBRTC_STATS_CANDIDATE_PAIR: {
      double rtt = 0;
      const gchar* id = gst_structure_get_string(s, "id");
      if (id && gst_structure_get_double(s, "current-round-trip-time", &rtt)) w->pair_rtt[id] = rtt;
      break;
    }
    default:
      break;
  }
  (void)field;
  return TRUE;
}
}  // namespace

// Asks webrtcbin for fresh statistics and blocks until they come. A closed connection, an error or
// an empty reply gives default counters, so a caller can't tell these from a connection without
// traffic.
PeerConnection::Counters PeerConnection::counters() {
  if (impl_->closed()) return {};
  PromiseReply p{gst_promise_new()};
  g_signal_emit_by_name(impl_->webrtc, "get-stats", nullptr, p.promise);
  auto reply = wait_reply(p);
  if (!reply || !*reply) return {};
  StatsWalk w;
  gst_structure_foreach(*reply, walk_stat, &w);
  // The selected pair's current round trip first; the RTCP round trip when
  // the stack reports none for the pair.
  auto it = w.pair_rtt.find(w.selected_pair);
  // A pair round trip of 0 means nothing was measured yet. If neither source has a value, rtt
  // stays empty.
  if (it != w.pair_rtt.end() && it->second > 0) {
    w.counters.rtt = it->second;
  } else {
    w.counters.rtt = w.remote_rtt;
  }
  return w.counters;
}

// Runs a complete stats request for this one number; call counters once when more of its values
// are needed.
std::optional<double> PeerConnection::round_trip_time() { return counters().rtt; }

// Empty until the connection reaches Connected, and again after it leaves that state or is closed.
std::optional<uint8_t> PeerConnection::payload_type() {
  if (impl_->closed() || !impl_->connected) return std::nullopt;
  return kOpusPayloadType;
}

}  // namespace lorvane::calls
