#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "calls/keys.h"
#include "sframe/sframe.h"

namespace lorvane::calls {
namespace {

const lv::Bytes kKeyA(16, 0xA1), kKeyB(16, 0xB2), kKeyC(16, 0xC3);
const Instant t0{};

sframe::Header header_of(const lv::Bytes& frame) {
  auto h = sframe::parse_header(lv::view(frame));
  EXPECT_TRUE(h.ok());
  return h.value_or(sframe::Header{});
}

lv::Bytes seal(CallKeyStore& s, const std::string& text) {
  auto f = seal_frame(s, lv::view(text));
  EXPECT_TRUE(f.ok()) << f.error().text();
  return f.value_or(lv::Bytes{});
}

TEST(CallKeys, KeyIdLayout) {
  EXPECT_EQ(sframe_key_id(5, 18), 0x52u);
  EXPECT_EQ(sframe_key_id(0, 3), 3u);
  EXPECT_EQ(sframe::encode_header(3, 0).size(), 1u);  // fits into the config byte
  EXPECT_EQ(sframe_key_id(0xFFFFFFFF, 0x1F), 0xFFFFFFFFFull);
}

TEST(CallKeys, SealedFrameOpensOnThePeerWithTheSenderCheck) {
  CallKeyStore alice(18, lv::view(kKeyA), 5), bob(18, lv::view(kKeyA), 2);
  lv::Bytes f1 = seal(alice, "opus 1"), f2 = seal(alice, "opus 2");
  auto h1 = header_of(f1), h2 = header_of(f2);
  EXPECT_EQ(h1.kid, 0x52u);
  EXPECT_EQ(h2.ctr, h1.ctr + 1);
  EXPECT_LT(h1.ctr, 1ull << 48);
  auto p = open_frame(bob, 5, lv::view(f2), t0);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(lv::to_string(lv::view(*p)), "opus 2");
  EXPECT_EQ(bob.receivers.count(0x52), 1u);
  // The same frame claimed by another connection's device is refused.
  auto wrong = open_frame(bob, 4, lv::view(f1), t0);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "a frame with another sender's KID");
}

TEST(CallKeys, OpenFailures) {
  CallKeyStore alice(18, lv::view(kKeyA), 5), bob(18, lv::view(kKeyA), 2);
  CallKeyStore stranger(18, lv::view(kKeyB), 5), later(19, lv::view(kKeyA), 5);
  lv::Bytes good = seal(alice, "hello");
  lv::Bytes bad_tag = good;
  bad_tag.back() ^= 1;
  lv::Bytes cut(good.begin(), good.begin() + header_of(good).size + 5);
  struct Case {
    const char* name;
    lv::Bytes frame;
    std::string prefix;
  } cases[] = {
      {"empty", {}, "sframe header: "},
      {"header cut", lv::Bytes{0x99, 0x01}, "sframe header: "},
      {"tag", bad_tag, "sframe decrypt: "},
      {"too short", cut, "sframe decrypt: "},
      {"other key", seal(stranger, "x"), "sframe decrypt: "},
      {"unknown epoch", seal(later, "x"), "no key for KID 83"},
  };
  for (auto& c : cases) {
    auto r = open_frame(bob, 5, lv::view(c.frame), t0);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text().rfind(c.prefix, 0), 0u) << c.name << ": " << r.error().text();
  }
}

TEST(CallKeys, SetKeysSwitchesSenderAndRetiresOldEpochAfterTenSeconds) {
  CallKeyStore alice(3, lv::view(kKeyA), 0), bob(3, lv::view(kKeyA), 1);
  lv::Bytes old_frame = seal(alice, "epoch 3");
  ASSERT_TRUE(open_frame(bob, 0, lv::view(old_frame), t0).ok());

  set_epoch_key(alice, 4, lv::view(kKeyB), 0, t0);
  set_epoch_key(bob, 4, lv::view(kKeyB), 1, t0);
  lv::Bytes new_frame = seal(alice, "epoch 4");
  EXPECT_EQ(header_of(new_frame).kid, 4u);
  EXPECT_EQ(bob.epochs.at(3).retire_at, t0 + std::chrono::seconds(10));
  EXPECT_FALSE(bob.epochs.at(4).retire_at.has_value());

  // The previous epoch stays readable until its retirement instant.
  EXPECT_TRUE(open_frame(bob, 0, lv::view(old_frame), t0 + std::chrono::milliseconds(9999)).ok());
  EXPECT_TRUE(open_frame(bob, 0, lv::view(new_frame), t0 + std::chrono::seconds(10)).ok());
  EXPECT_EQ(bob.epochs.count(3), 0u);
  EXPECT_EQ(bob.receivers.count(3), 0u);
  auto r = open_frame(bob, 0, lv::view(old_frame), t0 + std::chrono::seconds(11));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "no key for KID 3");
}

TEST(CallKeys, SetKeysRepeatingTheEpochChangesNothing) {
  CallKeyStore s(7, lv::view(kKeyA), 2);
  lv::Bytes f1 = seal(s, "a");
  set_epoch_key(s, 7, lv::view(kKeyB), 9, t0);
  EXPECT_EQ(s.own_index, 2u);
  lv::Bytes f2 = seal(s, "b");
  EXPECT_EQ(header_of(f2).kid, header_of(f1).kid);
  EXPECT_EQ(header_of(f2).ctr, header_of(f1).ctr + 1);
}

TEST(CallKeys, EpochSixteenLaterReplacesTheSlotAndItsReceivers) {
  CallKeyStore alice(2, lv::view(kKeyA), 1), bob(2, lv::view(kKeyA), 0);
  ASSERT_TRUE(open_frame(bob, 1, lv::view(seal(alice, "x")), t0).ok());
  ASSERT_EQ(bob.receivers.count(0x12), 1u);
  set_epoch_key(bob, 18, lv::view(kKeyC), 0, t0);
  EXPECT_EQ(bob.epochs.at(2).epoch, 18u);
  EXPECT_EQ(bob.receivers.count(0x12), 0u);
  set_epoch_key(alice, 18, lv::view(kKeyC), 1, t0);
  auto p = open_frame(bob, 1, lv::view(seal(alice, "y")), t0);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(lv::to_string(lv::view(*p)), "y");
}

TEST(CallKeys, UsedUpCounterSealsTheLastFrameThenFails) {
  CallKeyStore s(1, lv::view(kKeyA), 0);
  seal(s, "first");
  s.sender->counter = s.sender->counter_limit;
  lv::Bytes last = seal(s, "last");
  EXPECT_EQ(header_of(last).ctr, UINT64_MAX);
  auto r = seal_frame(s, lv::view(std::string("more")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("sframe: ", 0), 0u);
  // A new KID (new epoch) gives a fresh context.
  set_epoch_key(s, 2, lv::view(kKeyB), 0, t0);
  EXPECT_TRUE(seal_frame(s, lv::view(std::string("again"))).ok());
}

TEST(CallKeys, NoEpochSlotForSending) {
  CallKeyStore s(1, lv::view(kKeyA), 0);
  s.epochs.clear();
  auto r = seal_frame(s, lv::view(std::string("x")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "no key for this epoch");
}

// Leaving and rejoining a call within one MLS epoch builds a new store from
// the same call key, leaf and epoch; restarting the program does the same. No
// (key, nonce) pair may repeat across those send contexts. The key is fixed by
// (call key, KID), the nonce by (key, counter), so the pair is (KID, counter).
TEST(CallKeys, RejoinInTheSameEpochNeverRepeatsKeyAndNonce) {
  std::set<std::pair<uint64_t, uint64_t>> used;
  std::set<lv::Bytes> nonces;
  for (int join = 0; join < 50; ++join) {
    CallKeyStore s(42, lv::view(kKeyA), 3);
    for (int i = 0; i < 200; ++i) {
      lv::Bytes f = seal(s, "frame");
      auto h = header_of(f);
      ASSERT_TRUE(used.insert({h.kid, h.ctr}).second) << "join " << join << " frame " << i;
      nonces.insert(sframe::frame_nonce(lv::view(s.sender->salt), h.ctr));
    }
    // Within a store an epoch change and its return (16 epochs on) also
    // re-derives; the counter is fresh again but the base key differs.
    set_epoch_key(s, 43, lv::view(kKeyB), 3, t0);
    seal(s, "other epoch");
  }
  EXPECT_EQ(nonces.size(), 50u * 200u);
}

}  // namespace
}  // namespace lorvane::calls
