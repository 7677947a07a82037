/*
 * Feeds the stages of call audio with small hand-made inputs and checks the results against exact
 * numbers. Time moves by calls, not by a clock: a speech step is one block, a playout tick is one
 * take from the jitter buffer, and key expiry uses an instant passed in. The tests read and
 * sometimes set plain fields of the detector, buffer and queue, so the steps inside a test build
 * on each other and can't be reordered. The last test joins two key stores with a jitter buffer,
 * sealing frames on one side and receiving them on the other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "calls/audio.h"

namespace lorvane::calls {
namespace {

// A 10 ms block at a given level in dB (a square-ish constant signal whose
// mean square gives exactly that level).
std::array<float, kHalfFrame> block_at(float db) {
  std::array<float, kHalfFrame> b;
  // Samples alternate between +amp and -amp, so the mean square is amp squared and the level is db
  // again: -40 gives amp 0.01. From -100 down the block is all zeros.
  float amp = db <= -100.0f ? 0.0f : std::sqrt(std::pow(10.0f, db / 10.0f));
  for (size_t i = 0; i < b.size(); ++i) b[i] = (i % 2) ? amp : -amp;
  return b;
}

// ---- Speech detector ------------------------------------------------------

struct SpeechStep {
  float db;
  int repeat;
  // Checked once, after the last repeat, so an edge needs two rows: one that stops just before it
  // and one that steps over it.
  bool speaking_after;
};

// The first block of a case sets the floor. Against a floor of -70, three steps at -40 aren't
// enough and the fourth starts speech. At -55 the signal is 25 dB above a floor of -80 and still
// isn't speech, because of the absolute limit of -50. Release has its own limit of -56: a step at
// -50 restarts its count, one at -62 adds to it.
TEST(CallSpeech, Table) {
  struct Case {
    const char* name;
    std::vector<SpeechStep> steps;
  } cases[] = {
      {"loud after -70 floor: 4th step speaks", {{-70, 1, false}, {-40, 3, false}, {-40, 1, true}}},
      {"34 quiet halves keep speaking, the 35th clears",
       {{-70, 1, false}, {-40, 4, true}, {-100, 34, true}, {-100, 1, false}}},
      {"loud but below -50 never starts", {{-80, 1, false}, {-55, 20, false}}},
      {"a quiet step resets the onset",
       {{-70, 1, false}, {-40, 3, false}, {-70, 1, false}, {-40, 3, false}, {-40, 1, true}}},
      {"a loud step above -56 resets the release",
       {{-70, 1, false},
        {-40, 4, true},
        {-100, 30, true},
        {-50, 1, true},
        {-100, 34, true},
        {-100, 1, false}}},
      {"a step below -56 counts towards release even when loud",
       {{-70, 1, false}, {-40, 4, true}, {-100, 30, true}, {-62, 4, true}, {-62, 1, false}}},
      {"steady noise from the start calibrates and never speaks", {{-30, 200, false}}},
      {"silence is -100 and never speech", {{-100, 300, false}}},
  };
  for (const auto& c : cases) {
    SpeechDetector d;
    int n = 0;
    for (const auto& s : c.steps) {
      auto b = block_at(s.db);
      for (int i = 0; i < s.repeat; ++i) update_speech(d, b);
      n += s.repeat;
      EXPECT_EQ(d.speaking, s.speaking_after) << c.name << " after " << n << " steps";
    }
  }
}

TEST(CallSpeech, LateNoiseCountsUntilTheFloorCatchesUp) {
  SpeechDetector d;
  auto silent = block_at(-80), noise = block_at(-40);
  update_speech(d, silent);
  int speaking_steps = 0, steps = 0;
  while (steps < 2000) {
    update_speech(d, noise);
    ++steps;
    if (d.speaking) ++speaking_steps;
    if (speaking_steps > 0 && !d.speaking) break;
  }
  // The floor rises 0.05 dB per step: from -80 to within 6 dB of -40 takes
  // 34 / 0.05 = 680 steps, then the release needs 35 more.
  EXPECT_GT(speaking_steps, 600);
  // About 715 steps are expected, the first three of them before speech starts; 600 and 800 leave
  // room around that.
  EXPECT_LT(steps, 800);
  EXPECT_FALSE(d.speaking);
}

// -20 dB is loud by the limits in the table above, yet as the first block it becomes the floor and
// leaves onset at 0. All-zero samples give exactly -100 instead of the logarithm of zero.
TEST(CallSpeech, LevelIsClampedAndTheFirstStepOnlyCalibrates) {
  EXPECT_FLOAT_EQ(level_db(block_at(-100)), -100.0f);
  EXPECT_NEAR(level_db(block_at(-20)), -20.0f, 0.01f);
  SpeechDetector d;
  update_speech(d, block_at(-20));
  EXPECT_FLOAT_EQ(*d.floor, level_db(block_at(-20)));
  EXPECT_EQ(d.onset, 0u);
}

// ---- Jitter buffer --------------------------------------------------------

lv::Bytes pkt(uint8_t v) { return lv::Bytes{v}; }

// A 16-bit number becomes the 64-bit key nearest to the highest so far. With 131071 as the
// highest, 0 is nearer as 131072 than as 65536. In the tie, 32768 and 98304 both lie 32,768 away
// from 65536; the lower one is taken, so highest stays. The expected keys are in map order, not in
// order of arrival.
TEST(CallJitter, ExtendedSequenceNumbers) {
  struct Case {
    const char* name;
    std::vector<uint16_t> seqs;
    std::vector<uint64_t> keys;
    uint64_t highest;
  } cases[] = {
      {"first packet gets +65536", {7}, {65543}, 65543},
      {"wrap forward", {65535, 0}, {131071, 131072}, 131072},
      {"late packet across the wrap does not lower highest",
       {65535, 0, 1, 65534},
       {131070, 131071, 131072, 131073},
       131073},
      {"backwards within a block", {100, 98}, {65634, 65636}, 65636},
      {"tie picks the lower", {0, 32768}, {32768, 65536}, 65536},
  };
  for (const auto& c : cases) {
    JitterBuffer jb;
    for (uint16_t s : c.seqs) push_packet(jb, s, pkt(static_cast<uint8_t>(s)));
    std::vector<uint64_t> keys;
    for (auto& [k, v] : jb.packets) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_EQ(jb.highest_seq, c.highest) << c.name;
  }
}

TEST(CallJitter, DuplicatesReplaceAndTrimmingMovesNextSeq) {
  JitterBuffer jb;
  push_packet(jb, 5, pkt(1));
  push_packet(jb, 5, pkt(2));
  ASSERT_EQ(jb.packets.size(), 1u);
  EXPECT_EQ(jb.packets.begin()->second, pkt(2));

  JitterBuffer full;
  for (uint16_t s = 0; s < 22; ++s) push_packet(full, s, pkt(static_cast<uint8_t>(s)));
  EXPECT_EQ(full.packets.size(), 22u);
  EXPECT_FALSE(full.next_seq.has_value());
  push_packet(full, 22, pkt(22));  // the 23rd
  EXPECT_EQ(full.packets.size(), 22u);
  EXPECT_EQ(full.packets.begin()->first, 65537u);
  // next_seq moves to the first key left, so number 0, which is key 65536, now lies behind playout
  // and is turned away.
  EXPECT_EQ(full.next_seq, 65537u);
  push_packet(full, 0, pkt(0));  // its place was trimmed
  EXPECT_EQ(full.packets.size(), 22u);
  EXPECT_EQ(full.packets.count(65536), 0u);
}

// Writes one word per tick: the packet's first byte, "gap", or "-" when there is nothing to play.
// Taking changes the buffer, so a second call goes on where the first ended.
std::string play(JitterBuffer& jb, int ticks) {
  std::string out;
  for (int i = 0; i < ticks; ++i) {
    JitterItem it = take_jitter_item(jb);
    if (i) out += ' ';
    if (it.kind == JitterItem::Packet)
      out += std::to_string(it.packet[0]);
    else
      out += it.kind == JitterItem::Gap ? "gap" : "-";
  }
  return out;
}

// Two packets don't start playout, three do, whatever their order. The missing 12 is a gap because
// 13 is waiting behind it; after 13 nothing waits, so the ticks give "-".
TEST(CallJitter, PlayoutTable) {
  struct Case {
    const char* name;
    std::vector<uint16_t> seqs;
    int ticks;
    std::string played;
  } cases[] = {
      {"waits for depth", {10, 11}, 3, "- - -"},
      {"10 11 13 plays a gap then stops", {10, 11, 13}, 6, "10 11 gap 13 - -"},
      {"reordered arrival plays in order", {12, 10, 11}, 4, "10 11 12 -"},
  };
  for (const auto& c : cases) {
    JitterBuffer jb;
    for (uint16_t s : c.seqs) push_packet(jb, s, pkt(static_cast<uint8_t>(s)));
    EXPECT_EQ(play(jb, c.ticks), c.played) << c.name;
  }
}

TEST(CallJitter, LatePacketIsDroppedAndADryBufferStops) {
  JitterBuffer jb;
  for (uint16_t s : {10, 11, 12}) push_packet(jb, s, pkt(static_cast<uint8_t>(s)));
  EXPECT_EQ(play(jb, 1), "10");
  // Next expected is 11; a packet below it is dropped outright.
  push_packet(jb, 9, pkt(9));
  EXPECT_EQ(jb.packets.count(65545), 0u);
  EXPECT_EQ(play(jb, 3), "11 12 -");
  EXPECT_FALSE(jb.playing);
}

// ---- Queues and resampler --------------------------------------------------

TEST(CallQueue, TakeStartUnderrunAndTrimRules) {
  AudioQueue q(1920);
  std::vector<float> buf(2000), out(960);
  std::iota(buf.begin(), buf.end(), 0.0f);
  q.push(std::span<const float>(buf.data(), 1900));
  EXPECT_FALSE(q.take(960, out.data()));  // below the start level
  q.push(std::span<const float>(buf.data(), 20));
  EXPECT_TRUE(q.take(960, out.data()));
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_TRUE(q.started);
  // 960 samples are left, so 961 is one too many. This raises the target by 960, not by the amount
  // asked; the refusal before the queue had started raised nothing.
  EXPECT_FALSE(q.take(961, out.data()));  // underrun
  EXPECT_FALSE(q.started);
  EXPECT_EQ(q.target, 1920u + 960u);

  // Repeated underruns stop at the maximum.
  for (int i = 0; i < 40; ++i) {
    // Set by hand because a failed take counts as an underrun when the queue is running, and the
    // underrun itself stops it.
    q.started = true;
    q.take(100000, out.data());
  }
  EXPECT_EQ(q.target, kMaxQueueTarget);

  // Nobody reading: never more than 2 × target + 9,600; each trim leaves target + 1,920.
  AudioQueue mic(2880);
  std::vector<float> chunk(480, 0.1f);
  size_t most = 0;
  for (int i = 0; i < 200; ++i) {
    mic.push(chunk);
    most = std::max(most, mic.samples.size());
  }
  EXPECT_LE(most, 2u * 2880 + 9600);
  mic.samples.clear();
  // 32 × 480 is 15,360, the limit for a target of 2,880. The 33rd chunk would make it 15,840, so
  // that push trims.
  for (int i = 0; i < 32; ++i) mic.push(chunk);
  EXPECT_EQ(mic.samples.size(), 15360u);  // exactly at the limit: kept
  mic.push(chunk);
  EXPECT_EQ(mic.samples.size(), 2880u + 1920u);
}

// The amount doesn't stack on the current target: 480 lifts 1,920 to 2,400 but leaves 2,880 as it
// is, so repeated calls with the same amount don't add up.
TEST(CallQueue, RaiseTarget) {
  struct Case {
    size_t start, n, want;
  } cases[] = {
      {1920, 480, 2400}, {2880, 480, 2880}, {1920, 20000, kMaxQueueTarget}, {14400, 1, 14400}};
  for (auto c : cases) {
    AudioQueue q(c.start);
    q.raise_target(c.n);
    EXPECT_EQ(q.target, c.want) << c.start << "+" << c.n;
  }
}

TEST(CallResampler, RatiosAndSeams) {
  std::vector<float> in(44100);
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<float>(std::sin(2 * M_PI * 1000 * i / 44100.0));
  struct Case {
    double from, to;
    size_t expect;
  } cases[] = {
      {48000, 48000, 44100}, {44100, 48000, 48000}, {48000, 44100, 40517}, {16000, 48000, 132300}};
  for (auto c : cases) {
    auto rs = make_resampler(c.from, c.to);
    ASSERT_TRUE(rs.ok());
    std::vector<float> one, split;
    // Two copies, because a resampler carries its position from call to call and each run has to
    // start fresh. process appends to its output, which is how split grows chunk by chunk.
    Resampler a = *rs, b = *rs;
    a.process(in, one);
    // The same input in uneven chunks gives the same output: no seams.
    for (size_t pos = 0; pos < in.size(); pos += 441)
      b.process(std::span<const float>(in).subspan(pos, std::min<size_t>(441, in.size() - pos)),
                split);
    EXPECT_NEAR(static_cast<double>(one.size()), static_cast<double>(c.expect), 2.0)
        << c.from << "->" << c.to;
    EXPECT_EQ(one, split);
  }
  EXPECT_DOUBLE_EQ(make_resampler(44100, 48000)->ratio, 0.91875);
  std::vector<float> same{0.25f, -0.5f}, out;
  Resampler copy = *make_resampler(48000, 48000);
  copy.process(same, out);
  EXPECT_EQ(out, same);
  EXPECT_FALSE(make_resampler(0, 48000).ok());  // would never advance
}

// ---- Opus -----------------------------------------------------------------

TEST(CallOpus, EncodeDecodeAndConceal) {
  auto enc = create_encoder();
  ASSERT_TRUE(enc.ok()) << enc.error().text();
  auto dec = create_decoder();
  ASSERT_TRUE(dec.ok());
  Frame f;
  for (size_t i = 0; i < f.size(); ++i)
    f[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * i / 48000.0));
  auto packet = opus_encode_frame(*enc, f);
  ASSERT_TRUE(packet.ok());
  EXPECT_GT(packet->size(), 10u);
  EXPECT_LE(packet->size(), kMaxOpusPacket);
  EXPECT_TRUE(opus_decode_frame(*dec, 1, *packet).ok());
  // An empty packet stands for a lost one: the decoder makes up a frame from what it decoded
  // before, so a good packet goes first.
  auto concealed = opus_decode_frame(*dec, 1, {});
  ASSERT_TRUE(concealed.ok());
  lv::Bytes junk{0xFF, 0xFF, 0xFF};
  auto bad = opus_decode_frame(*dec, 1, junk);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("opus decode: ", 0), 0u);
  EXPECT_EQ(opus_error_name(-4), "InvalidPacket");
  EXPECT_EQ(opus_error_name(-42), "Unknown");
}

// ---- One received frame -------------------------------------------------

TEST(CallReceive, SenderChecksKeysAndBuffer) {
  const lv::Bytes key(16, 9);
  CallKeyStore sender_keys(5, lv::view(key), 3), receiver_keys(5, lv::view(key), 1);
  JitterBuffer jb;
  Cell<uint32_t> index(3);
  Instant now{};
  // Seals with sender_keys as they are at the time of the call, so changing own_index later
  // changes the sender of the frames that follow.
  auto frame = [&](const char* text) {
    return *seal_frame(sender_keys, lv::view(std::string(text)));
  };

  EXPECT_TRUE(receive_frame(index, receiver_keys, jb, 100, lv::view(frame("a")), now).ok());
  EXPECT_EQ(jb.packets.size(), 1u);

  lv::Bytes tampered = frame("b");
  tampered.back() ^= 0x40;
  auto r = receive_frame(index, receiver_keys, jb, 101, lv::view(tampered), now);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(jb.packets.size(), 1u);
  // Still 65,536 + 100: a frame that fails to open must not count number 101 as seen.
  EXPECT_EQ(jb.highest_seq, 65636u);  // untouched

  // The device moved to leaf 4: old-index frames are dropped, new ones taken.
  index.set(4);
  r = receive_frame(index, receiver_keys, jb, 102, lv::view(frame("c")), now);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "a frame with another sender's KID");
  sender_keys.own_index = 4;
  EXPECT_TRUE(receive_frame(index, receiver_keys, jb, 103, lv::view(frame("d")), now).ok());

  // A retired epoch's frames are dropped and its contexts are gone.
  lv::Bytes old = frame("e");
  // The frame above was sealed under epoch 5. Ten seconds after the change to epoch 6 that key is
  // gone, and so is the context for KID 69, which is leaf 4 in epoch 5.
  set_epoch_key(receiver_keys, 6, lv::view(lv::Bytes(16, 7)), 1, now);
  r = receive_frame(index, receiver_keys, jb, 104, lv::view(old), now + std::chrono::seconds(10));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "no key for KID 69");
  EXPECT_EQ(receiver_keys.receivers.count(69), 0u);
  EXPECT_EQ(jb.packets.size(), 2u);
}

}  // namespace
}  // namespace lorvane::calls
