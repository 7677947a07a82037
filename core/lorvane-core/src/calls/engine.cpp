/*
 * Runs the audio of a group call on one thread: commands arrive through a channel, a 20 ms tick
 * moves the sound, and events go back through a second channel. On a tick the captured frame is
 * encoded and sealed once and written to the connected peers, while a frame from each peer's
 * jitter buffer is decoded, scaled by its volume and mixed for playout. Connection callbacks reach
 * the engine through a handler object shared per peer. Peers that drop are negotiated again from
 * scratch and given up after a minute. Speaking flags, latencies and volumes sit in a process-wide
 * state behind one mutex.
 */
#include "calls/engine.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unordered_map>

#include "calls/audio.h"
#include "calls/peer.h"
#include "diag.h"
#include "lv/codec.h"

namespace lorvane::calls {

// The mutex is not recursive, so a thread that still holds one CallStateLock must not ask for
// another. A temporary, as in `call_state_global()->latency.erase(id)`, unlocks at the end of its
// statement.
CallStateLock call_state_global() {
  static std::mutex mutex;
  static CallStateGlobal state;
  return CallStateLock{std::unique_lock(mutex), state};
}

// Takes the state by reference instead of locking, because stop() calls it with the lock already
// held.
void clear_call_state_global(CallStateGlobal& state) { state.latency.clear(); }

// ---- Tracing -------------------------------------------------------------------

bool debug_calls_flag() {
  // Read once per process: setting the variable later has no effect, and an empty value still
  // counts as on.
  static const bool on = std::getenv("LORVANE_DEBUG_CALLS") != nullptr;
  return on;
}

void call_trace(const std::string& text) {
  if (!debug_calls_flag()) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The remainder of a negative number is negative in C++, so a clock set before the epoch is
  // clamped to 0. Normally 1234567 ms prints as 34567, and the figure wraps every 100 seconds.
  if (ms < 0) ms = 0;
  std::fprintf(stderr, "[call engine %lld] %s\n", static_cast<long long>(ms % 100000),
               text.c_str());
}

std::string peer_label(const DeviceId& id) { return lv::hex_encode(lv::ByteView(id.data(), 3)); }

// ---- The handle ---------------------------------------------------------------------

void EngineHandle::stop_call_engine() {
  // Commands queued earlier are still handled before Stop. Dropping the sender before the join
  // gives the loop a second reason to end once no other sender is left. On an empty or moved-from
  // handle the send does nothing and there is no thread to join.
  commands.send(Stop{});
  commands = Sender<EngineCommand>();
  if (thread.joinable()) thread.join();
}

void send_engine_command(EngineHandle& handle, EngineCommand command) {
  handle.commands.send(std::move(command));
}

// ---- The engine ------------------------------------------------------------------------

namespace {

// Media silence after which a connected peer counts as disconnected. Every
// engine sends a frame every 20 ms to each connected peer (silence when
// muted), so a second without any means the path is gone; webrtcbin itself
// would notice only after its keep-alive times out, far later.
constexpr std::chrono::milliseconds kMediaSilence{1000};

// The state that a connection's callbacks share with the engine and the
// track readers; it outlives a connection replaced by a restart.
struct PeerEventHandler {
  DeviceId id{};
  Sender<EngineEvent> events;
  std::shared_ptr<CallKeyStore> keys;
  EngineClock clock;
  Cell<uint32_t> sender_index;
  JitterBuffer jitter;
  // Whether the peer counts as reachable for the client. It also falls on media silence, while
  // `transport_up` follows the connection state alone.
  Cell<bool> up{false};
  // Start of the current outage, or none while the peer is up or has not yet been down.
  Cell<std::optional<Instant>> down_since;
  // Frames are sent on this flag and not on `up`, so a peer marked down for silence still receives
  // ours and can recover without a restart.
  std::atomic<bool> transport_up{false};
  std::atomic<int64_t> last_rtp{INT64_MIN};  // clock ticks of the last packet
  std::atomic<int64_t> connected_at{INT64_MIN};

  // Does nothing when the peer is already up, so PeerConnected is sent once per change. The lock
  // is released before the log line and the event, which take locks of their own.
  void mark_up() {
    {
      std::lock_guard lock(up.mutex);
      if (up.value) return;
      up.value = true;
    }
    record_diag_line("call: a peer connection is connected");
    down_since.set(std::nullopt);
    events.send({EngineEvent::PeerConnected, id, {}});
  }
  // May be called repeatedly during one outage, for instance for silence and then for a failed
  // connection. Only the first call stamps `down_since` and sends PeerDisconnected; later ones
  // must not move the stamp, or the 60 second limit in maintenance() would start over.
  void mark_down(const char* how) {
    record_diag_line(std::string("call: a peer connection is ") + how);
    up.set(false);
    call_state_global()->latency.erase(id);
    bool first = false;
    {
      std::lock_guard lock(down_since.mutex);
      if (!down_since.value) {
        down_since.value = clock();
        first = true;
      }
    }
    if (first) events.send({EngineEvent::PeerDisconnected, id, {}});
  }
};

int64_t ticks(Instant t) { return t.time_since_epoch().count(); }

// What the engine thread alone keeps for a peer. Whatever the callbacks need is in `shared`, which
// stays at one address while this struct is moved into the map.
struct EnginePeer {
  std::vector<CandidateInit> held_candidates;
  // Stamped before a restart is tried, so a failed attempt also counts towards the waiting time.
  std::optional<Instant> last_restart;
  Decoder decoder;
  uint8_t decoder_channels = 1;
  std::unique_ptr<PeerConnection> connection;
  std::shared_ptr<PeerEventHandler> shared;
  SpeechDetector speech;
  uint32_t ssrc = 0;
  // None until negotiation has settled it; send_frame() looks it up once and keeps it until the
  // connection is replaced.
  std::optional<uint8_t> payload_type;
  bool remote_set = false;
};

// Takes the first matching SDP line, drops a trailing CR and trims blanks, for the trace only:
// "a=ice-ufrag:4cXw" gives Some("4cXw"), and an SDP without such a line gives None. The 12 below
// is the length of the prefix.
std::string ufrag_of(const std::string& sdp) {
  size_t pos = 0;
  while (pos <= sdp.size()) {
    size_t end = sdp.find('\n', pos);
    std::string line = sdp.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("a=ice-ufrag:", 0) == 0) {
      std::string f = line.substr(12);
      auto b = f.find_first_not_of(" \t");
      auto e = f.find_last_not_of(" \t");
      return "Some(\"" + (b == std::string::npos ? "" : f.substr(b, e - b + 1)) + "\")";
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return "None";
}

class CallEngine {
 public:
  CallEngine(EngineSetup setup, Encoder encoder)
      : keys_(std::shared_ptr<CallKeyStore>(std::move(setup.keys))),
        encoder_(std::move(encoder)),
        ice_servers_(std::move(setup.ice_servers)),
        own_id_(setup.own_id),
        relay_only_(setup.relay_only),
        events_(std::move(setup.events)),
        commands_(std::move(setup.commands)),
        capture_(std::move(setup.capture)),
        playout_(std::move(setup.playout)),
        network_(std::move(setup.network)),
        clock_(setup.clock ? std::move(setup.clock)
                           : EngineClock([] { return std::chrono::steady_clock::now(); })),
        rng_(std::random_device{}()) {}

  // Needs `commands_` to be attached to a channel. Commands and ticks run one after the other on
  // this thread, which is why `peers_` has no lock.
  void run() {
    ChannelCore<EngineCommand>* core = commands_.core();
    auto next_tick = std::chrono::steady_clock::now() + kTick;
    while (true) {
      bool ready, closed;
      {
        std::unique_lock lock(core->mutex);
        auto pending = [&] { return !core->queue.empty() || core->senders == 0; };
        // Wakes for a command, for the loss of the last sender or at the next tick, whichever
        // comes first.
        if (!pending()) core->cv.wait_until(lock, next_tick, pending);
        ready = !core->queue.empty();
        // Closed only when the queue is empty too, so commands left behind by the last sender are
        // still carried out.
        closed = !ready && core->senders == 0;
      }
      if (closed) break;  // every sender gone: handled like Stop
      bool tick_due = std::chrono::steady_clock::now() >= next_tick;
      // Both ready: a coin decides, so neither starves the other.
      if (ready && (!tick_due || (rng_() & 1))) {
        auto cmd = commands_.try_recv();
        if (!cmd) continue;
        if (std::holds_alternative<Stop>(*cmd)) break;
        handle(std::move(*cmd));
        continue;
      }
      if (!tick_due) continue;
      tick();
      next_tick += kTick;
      // Ticks missed while the loop was busy are skipped, not delivered in a burst.
      auto after = std::chrono::steady_clock::now();
      // One late tick is made up at once, more are dropped. With a tick due at 100 ms, `next_tick`
      // becomes 120; if the work ends at 130 it stays and the next tick runs immediately, but at
      // 150 it moves to 170.
      if (next_tick + kTick < after) next_tick = after + kTick;
    }
    stop();
  }

 private:
  static constexpr std::chrono::milliseconds kTick{20};

  // ---- Peers -------------------------------------------------------------

  lv::Result<std::unique_ptr<PeerConnection>> connect(const std::shared_ptr<PeerEventHandler>& s,
                                                      uint32_t ssrc) {
    PeerConfig config{ice_servers_, relay_only_, network_.local_addresses, ssrc};
    PeerCallbacks cb;
    std::string label = peer_label(s->id);
    cb.on_candidate = [s, label](uint32_t mline, const std::string& mid, const std::string& c) {
      call_trace(label + " local candidate " + c);
      CandidateInit init{c, mid.empty() ? std::nullopt : std::optional<std::string>(mid), mline,
                         std::nullopt, std::nullopt};
      s->events.send({EngineEvent::LocalCandidate, s->id, candidate_json(init)});
    };
    cb.on_state = [s, label](PeerState state) {
      call_trace(label + " connection " + peer_state_name(state));
      switch (state) {
        case PeerState::Connected:
          s->transport_up = true;
          // Stamped on each connect, giving check_media() a starting point before the first packet
          // arrives.
          s->connected_at = ticks(s->clock());
          s->mark_up();
          break;
        case PeerState::Disconnected:
        case PeerState::Failed:
          s->transport_up = false;
          s->mark_down(state == PeerState::Failed ? "failed" : "disconnected");
          break;
        case PeerState::Closed:
          // Only local closes reach here, and those the engine reports itself.
          s->transport_up = false;
          s->up.set(false);
          break;
        default:
          break;
      }
    };
    cb.on_trace = [label](const char* kind, const char* state) {
      call_trace(label + " " + kind + " " + state);
    };
    cb.on_rtp = [s](uint16_t seq, lv::ByteView payload) {
      Instant now = s->clock();
      // Stamped before the frame is processed and whatever the result, so a packet that cannot be
      // used still proves that the path works.
      s->last_rtp = ticks(now);
      (void)receive_frame(s->sender_index, *s->keys, s->jitter, seq, payload, now);
    };
    return PeerConnection::create(config, std::move(cb));
  }

  lv::Result<EnginePeer> build_peer_connection(const DeviceId& id, uint32_t leaf) {
    auto shared = std::make_shared<PeerEventHandler>();
    // The handler is filled in before connect() gives it to the callbacks. Id, events, keys and
    // clock are not reassigned afterwards and need no lock; the index can change later and is
    // therefore a Cell.
    shared->id = id;
    shared->events = events_;
    shared->keys = keys_;
    shared->clock = clock_;
    shared->sender_index.set(leaf);
    EnginePeer peer;
    peer.shared = shared;
    // Kept for the peer's lifetime and reused by replace_connection().
    peer.ssrc = static_cast<uint32_t>(rng_());
    peer.connection = LV_TRY(connect(shared, peer.ssrc));
    peer.decoder = LV_TRY(create_decoder());
    return peer;
  }

  // webrtcbin cannot restart ICE on a live connection, so a restart builds a
  // fresh connection for the same peer and negotiates it from scratch; the
  // jitter buffer, the key index and the speech state carry over.
  lv::Status replace_connection(EnginePeer& p) {
    // The new connection is made before the old one is closed, so if this fails the peer keeps
    // what it had.
    auto fresh = LV_TRY(connect(p.shared, p.ssrc));
    if (p.connection) p.connection->close();
    p.connection = std::move(fresh);
    // Nothing may be sent until the fresh connection reports Connected. The payload type and
    // remote description belonged to the old negotiation and are forgotten as well.
    p.shared->transport_up = false;
    p.payload_type.reset();
    p.remote_set = false;
    p.held_candidates.clear();
    // The fresh connection numbers its packets anew.
    {
      JitterBuffer& jb = p.shared->jitter;
      std::lock_guard lock(jb.mutex);
      jb.packets.clear();
      jb.next_seq.reset();
      jb.highest_seq.reset();
      jb.playing = false;
    }
    return {};
  }

  // Makes an offer, applies it locally and sends the description read back from the connection,
  // not the offer as created. On an error the peer stays in the map and the caller just logs it.
  lv::Status local_description_step(const DeviceId& id, EnginePeer& p, bool restart) {
    call_trace(peer_label(id) + " sending " + (restart ? "restart " : "") + "offer");
    if (restart) LV_CHECK(replace_connection(p));
    auto offer = LV_TRY(p.connection->create_offer());
    LV_CHECK(p.connection->set_local_description(offer));
    auto local = p.connection->local_description();
    if (!local) return lv::err("no local description");
    events_.send({EngineEvent::LocalDescription, id, description_json(*local)});
    return {};
  }

  // Sends no event: the RemovePeer command comes from the client, and maintenance() reports its
  // own removals.
  void remove_peer(const DeviceId& id) {
    auto it = peers_.find(id);
    if (it == peers_.end()) return;
    it->second.connection->close();
    peers_.erase(it);
  }

  // ---- Commands ------------------------------------------------------------

  void handle(EngineCommand cmd) {
    std::visit([this](auto& c) { on(c); }, cmd);
  }

  void on(AddPeer& c) {
    // A second AddPeer for a known peer is ignored, so it neither resets the connection nor
    // changes the index.
    if (peers_.count(c.peer)) return;
    auto built = build_peer_connection(c.peer, c.leaf);
    if (!built) {
      record_diag_line("call: peer: " + built.error().text());
      // The peer never entered the map, so PeerClosed tells the client that nothing will follow
      // for it.
      events_.send({EngineEvent::PeerClosed, c.peer, {}});
      return;
    }
    EnginePeer& p = peers_.emplace(c.peer, std::move(built).value()).first->second;
    // Without the flag this side waits for the other's offer, which arrives as a
    // RemoteDescription.
    if (c.offer) {
      auto st = local_description_step(c.peer, p, false);
      if (!st) record_diag_line("call: offer: " + st.error().text());
    }
  }

  void on(RemoteDescription& c) {
    auto it = peers_.find(c.peer);
    if (it == peers_.end()) return;
    EnginePeer& p = it->second;
    auto st = apply_remote(c.peer, p, c.json);
    if (!st) record_diag_line("call: remote description: " + st.error().text());
  }

  // Order matters: a restart replaces the connection first, then the description is applied, then
  // the held candidates, which need a remote description to attach to, and only then is an answer
  // made. An answer to our own offer ends after the candidates.
  lv::Status apply_remote(const DeviceId& id, EnginePeer& p, const std::string& json) {
    auto desc = LV_TRY(parse_description_json(json));
    // The parsed type decides: an answer may well mention "offer" elsewhere.
    bool offer = desc.type == "offer";
    call_trace(peer_label(id) + " remote " + (offer ? "offer" : "answer") + " ufrag " +
               ufrag_of(desc.sdp));
    // A new offer on a negotiated connection is the other side's restart.
    if (offer && p.remote_set) LV_CHECK(replace_connection(p));
    LV_CHECK(p.connection->set_remote_description(desc));
    p.remote_set = true;
    std::vector<CandidateInit> held = std::move(p.held_candidates);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    p.held_candidates.clear();
    // One rejected candidate is ignored, since another may still give a working path.
    for (const auto& cand : held) (void)p.connection->add_candidate(cand);
    if (offer) {
      auto answer = LV_TRY(p.connection->create_answer());
      LV_CHECK(p.connection->set_local_description(answer));
      auto local = p.connection->local_description();
      if (!local) return lv::err("no local description");
      events_.send({EngineEvent::LocalDescription, id, description_json(*local)});
    }
    return {};
  }

  void on(RemoteCandidate& c) {
    auto it = peers_.find(c.peer);
    if (it == peers_.end()) return;
    auto cand = parse_candidate_json(c.json);
    if (!cand || cand->candidate.empty()) return;
    EnginePeer& p = it->second;
    std::string label = peer_label(c.peer);
    call_trace(label + " remote candidate " + cand->candidate + " (" +
               (p.remote_set ? "added" : "held") + ")");
    if (p.remote_set) {
      auto st = p.connection->add_candidate(*cand);
      if (!st) call_trace(label + " remote candidate: " + st.error().text());
    }
    p.held_candidates.push_back(std::move(cand).value());
  }

  void on(RemovePeer& c) { remove_peer(c.peer); }

  // Restarts lost peers as soon as signaling returns, without the 2 second wait of maintenance()
  // and with a gap of 1 second between attempts instead of 5.
  void on(StreamReopened&) {
    Instant now = clock_();
    for (auto& [id, p] : peers_) {
      if (!p.shared->down_since.get()) continue;
      // Ids compare byte by byte and just the lower one restarts, so that both ends do not send
      // offers at once. With our id starting 0x12 and the peer's 0x80, we offer and the peer
      // answers.
      if (!(own_id_ < id)) continue;
      if (p.last_restart &&
          (now < *p.last_restart || now - *p.last_restart < std::chrono::seconds(1)))
        continue;
      call_trace(peer_label(id) + " signaling is back: restarting now");
      p.last_restart = now;
      auto st = local_description_step(id, p, true);
      if (!st) record_diag_line("call: ICE restart: " + st.error().text());
    }
  }

  void on(SetKeys& c) {
    // Shares the lock with send_frame(), so a frame is never sealed while the key is being
    // changed.
    std::lock_guard lock(keys_->mutex);
    set_epoch_key(*keys_, c.epoch, c.key, c.leaf, clock_());
  }

  void on(SetPeerIndex& c) {
    auto it = peers_.find(c.peer);
    if (it != peers_.end()) it->second.shared->sender_index.set(c.leaf);
  }

  void on(SetMuted& c) { muted_ = c.muted; }
  void on(Stop&) {}

  // ---- The tick ---------------------------------------------------------------

  // A connected peer that has gone silent is down; one whose media is back is up.
  void check_media(Instant now) {
    for (auto& [id, p] : peers_) {
      PeerEventHandler& s = *p.shared;
      if (!s.transport_up) continue;
      // The later of the last packet and the connect time, so a new connection gets a full second
      // to deliver media. Connected at 5.0 s without a packet, it is found silent just after 6.0
      // s.
      int64_t last = std::max(s.last_rtp.load(), s.connected_at.load());
      bool silent =
          last != INT64_MIN &&
          ticks(now) - last > std::chrono::duration_cast<Instant::duration>(kMediaSilence).count();
      bool up = s.up.get();
      if (up && silent) {
        s.mark_down("disconnected");
      } else if (!up && !silent && s.last_rtp.load() >= s.connected_at.load()) {
        s.mark_up();
      }
    }
  }

  void tick() {
    Instant now = clock_();
    check_media(now);
    // The frame starts as silence, and that is what goes out if there is nothing to capture.
    capture_frame_.fill(0.0f);
    bool any_up = std::any_of(peers_.begin(), peers_.end(),
                              [](auto& kv) { return kv.second.shared->transport_up.load(); });
    if (any_up || capture_->capture_ready()) {
      if (!capture_->capture_frame(capture_frame_) && !capture_stalled_sent_) {
        // Latched for the engine's lifetime, so the client hears of a stall once and not 50 times
        // a second.
        capture_stalled_sent_ = true;
        events_.send({EngineEvent::CaptureStalled, {}, {}});
      }
    }
    // The detector sees the real microphone signal even when muted, so its state stays current for
    // unmuting. The samples are zeroed after it and before sending.
    update_speech_frame(speech_, capture_frame_);
    me_speaking_ = !muted_ && speech_.speaking;
    if (muted_) capture_frame_.fill(0.0f);
    if (any_up) send_frame();

    mix_frame_.fill(0.0f);
    std::set<DeviceId> speaking;
    for (auto& [id, p] : peers_) {
      // The jitter lock covers only taking the item, so packet callbacks are not held up by
      // decoding.
      JitterItem item;
      {
        std::lock_guard lock(p.shared->jitter.mutex);
        item = take_jitter_item(p.shared->jitter);
      }
      // Stays silent when there is no item or decoding fails, which lets the speech detector below
      // see silence for that tick.
      Frame frame{};
      if (item.kind != JitterItem::Nothing) {
        auto decoded = opus_decode_frame(p.decoder, p.decoder_channels, item.packet);
        if (decoded) {
          frame = *decoded;
          // Gain goes from device to handle to volume, with 1.0 if either step finds nothing. It
          // applies to the mix alone, so turning a peer down does not hide that the peer is
          // speaking.
          float gain = 1.0f;
          {
            auto g = call_state_global();
            auto h = g->handles.find(id);
            if (h != g->handles.end()) {
              auto v = g->volumes.find(h->second);
              if (v != g->volumes.end()) gain = v->second;
            }
          }
          for (size_t i = 0; i < kFrameSamples; ++i) mix_frame_[i] += gain * frame[i];
        }
      }
      update_speech_frame(p.speech, frame);
      if (p.speech.speaking) speaking.insert(id);
    }
    {
      auto g = call_state_global();
      g->me_speaking = me_speaking_;
      g->speaking = std::move(speaking);
    }
    ++tick_count_;
    // At 20 ms a tick, maintenance runs about once a second and latency is sampled about every 200
    // ms.
    if (tick_count_ % 50 == 0) maintenance();
    if (tick_count_ % 10 == 0) sample_latency();
    soften_peaks(mix_frame_);
    playout_->playout_frame(mix_frame_);
  }

  void send_frame() {
    // Encoding and sealing happen once per tick however many peers there are, and each peer gets
    // the same sealed frame. If either step fails, the frame is skipped for all of them.
    auto packet = opus_encode_frame(encoder_, capture_frame_);
    if (!packet) return;
    lv::Result<lv::Bytes> sealed = lv::err("");
    {
      std::lock_guard lock(keys_->mutex);
      sealed = seal_frame(*keys_, *packet);
    }
    if (!sealed) return;
    OutgoingFrame frame(std::move(sealed).value());
    for (auto& [id, p] : peers_) {
      if (!p.shared->transport_up) continue;
      if (!p.payload_type) {
        p.payload_type = p.connection->payload_type();
        // The peer's codec number is not negotiated yet; it misses this frame and is asked again
        // on the next tick.
        if (!p.payload_type) continue;
      }
      (void)p.connection->write_sample(frame);
    }
  }

  // For a peer lost at 0 s, the side with the lower id first restarts at about 2 s and then at
  // least 5 seconds apart. Either side gives up at 60 s, counted from the first loss because
  // failed restarts leave `down_since` alone.
  void maintenance() {
    Instant now = clock_();
    std::vector<DeviceId> removal;
    for (auto& [id, p] : peers_) {
      auto since = p.shared->down_since.get();
      if (!since || now < *since) continue;
      // Truncated to whole seconds, so 1.9 s counts as 1 and does not yet trigger a restart.
      auto down = std::chrono::duration_cast<std::chrono::seconds>(now - *since).count();
      if (down >= 60) {
        removal.push_back(id);
        continue;
      }
      if (own_id_ < id && down >= 2 &&
          (!p.last_restart ||
           (now >= *p.last_restart && now - *p.last_restart >= std::chrono::seconds(5)))) {
        p.last_restart = now;
        auto st = local_description_step(id, p, true);
        if (!st) record_diag_line("call: ICE restart: " + st.error().text());
      }
    }
    // Removal waits until the loop is over, since erasing an entry inside the range-for would
    // invalidate its iterator.
    for (const DeviceId& id : removal) {
      remove_peer(id);
      events_.send({EngineEvent::PeerClosed, id, {}});
    }
  }

  // Asks one connected peer per call, in turn: with three peers up, each is measured about every
  // 600 ms. The modulo keeps the cursor in range when the number of peers shrinks.
  void sample_latency() {
    std::vector<DeviceId> up;
    for (auto& [id, p] : peers_)
      if (p.shared->up.get()) up.push_back(id);
    if (up.empty()) return;
    latency_cursor_ = (latency_cursor_ + 1) % up.size();
    const DeviceId& id = up[latency_cursor_];
    // Queried before the state lock is taken, to keep that lock short.
    auto rtt = peers_.at(id).connection->round_trip_time();
    auto g = call_state_global();
    if (rtt && *rtt > 0) {
      // From seconds to whole milliseconds: 0.0234 becomes 23. A missing or zero reading removes
      // the entry, so an outdated figure is not shown.
      double ms = std::round(*rtt * 1000.0);
      g->latency[id] = static_cast<uint32_t>(std::clamp(ms, 0.0, 4294967295.0));
    } else {
      g->latency.erase(id);
    }
  }

  // Leaves samples up to 0.8 untouched and bends louder ones towards 1.0, so several voices added
  // together do not clip hard. A sum of 1.0 becomes about 0.952 and 1.4 about 0.999. The slope is
  // 1 where the curve begins, so there is no audible kink.
  static void soften_peaks(Frame& f) {
    const float k = 1.0f - 0.8f;
    for (float& x : f) {
      float a = std::fabs(x);
      if (a > 0.8f) x = std::copysign(0.8f + k * std::tanh((a - 0.8f) / k), x);
    }
  }

  // Connections are closed before their peers are destroyed, and no PeerClosed events are sent.
  // Handles and volumes stay in the global state for a later call.
  void stop() {
    for (auto& [id, p] : peers_) p.connection->close();
    peers_.clear();
    {
      auto g = call_state_global();
      g->me_speaking = false;
      g->speaking.clear();
      clear_call_state_global(*g);
    }
    playout_->stop_audio_thread();
  }

  // Packs the first 8 bytes into the hash. Ids that share them merely land in the same bucket,
  // because the map still compares all 32 bytes.
  struct IdHash {
    size_t operator()(const DeviceId& id) const {
      size_t h = 0;
      for (int i = 0; i < 8; ++i) h = (h << 8) | id[i];
      return h;
    }
  };

  std::unordered_map<DeviceId, EnginePeer, IdHash> peers_;
  std::shared_ptr<CallKeyStore> keys_;
  Encoder encoder_;
  std::vector<IceServer> ice_servers_;
  DeviceId own_id_;
  bool relay_only_;
  Sender<EngineEvent> events_;
  Receiver<EngineCommand> commands_;
  std::unique_ptr<CaptureSource> capture_;
  std::unique_ptr<PlayoutSink> playout_;
  EngineNetwork network_;
  EngineClock clock_;
  std::mt19937_64 rng_;
  bool muted_ = false;
  bool capture_stalled_sent_ = false;
  SpeechDetector speech_;
  bool me_speaking_ = false;
  uint64_t tick_count_ = 0;
  uint64_t latency_cursor_ = 0;
  Frame capture_frame_{};
  Frame mix_frame_{};
};

}  // namespace

// If the encoder cannot be made, `setup` is destroyed on return, which releases its event sender
// and the command receiver.
lv::Status call_engine_main(EngineSetup setup) {
  auto encoder = LV_TRY(create_encoder());
  CallEngine engine(std::move(setup), std::move(encoder));
  engine.run();
  return {};
}

lv::Result<EngineHandle> spawn_call_engine(EngineSetup setup, Receiver<EngineEvent> events,
                                           Sender<EngineCommand> commands) {
  std::thread thread;
  try {
    // The lambda owns the setup, which cannot be copied, and must be mutable to move it on into
    // the engine.
    thread = std::thread([setup = std::move(setup)]() mutable {
      // Linux limits thread names to 15 characters, and a longer one would be refused.
      pthread_setname_np(pthread_self(), "lorvane-call");
      auto st = call_engine_main(std::move(setup));
      if (!st) record_diag_line("call engine: " + st.error().text());
    });
  } catch (const std::system_error& e) {
    // Reached when the system cannot start a thread; the caller then gets an error and no handle.
    return lv::err(e.what());
  }
  return EngineHandle(std::move(events), std::move(commands), std::move(thread));
}

}  // namespace lorvane::calls
