// The pieces of a verification round that need no chat: the code both sides
// derive, which of two rounds wins, and what a replacing round inherits.
#include <gtest/gtest.h>

#include "client/verify.h"
#include "lv/crypto.h"

namespace lorvane {
namespace {

TEST(VerifyCode, BothSidesDeriveTheSameCode) {
  const std::string a = "gv:" + std::string(24, 'a'), b = "gv:" + std::string(24, 'b');
  const lv::Bytes auth = lv::random_bytes(32), s1 = lv::random_bytes(32), s2 = lv::random_bytes(32);
  // The two hashes must differ, or swapping them below would prove nothing.
  Key32 ha{}, hb{};
  ha[0] = 1;
  hb[0] = 2;
  const std::string mine =
      verification_code(a, b, lv::view(auth), ha, hb, lv::view(s1), lv::view(s2));
  // The other side passes its own id, hash and secret first, so all three pairs swap together
  // while auth stays shared.
  EXPECT_EQ(mine, verification_code(b, a, lv::view(auth), hb, ha, lv::view(s2), lv::view(s1)));
  ASSERT_EQ(mine.size(), 9u);
  EXPECT_EQ(mine[4], '-');
  for (size_t i = 0; i < mine.size(); ++i)
    if (i != 4) {
      // The alphabet leaves out I, L, O and U; with the dash at index 4 the code reads as two
      // groups of four.
      EXPECT_NE(std::string("0123456789ABCDEFGHJKMNPQRSTVWXYZ").find(mine[i]), std::string::npos);
    }
  // Every input counts.
  EXPECT_NE(mine, verification_code(a, b, lv::view(auth), hb, ha, lv::view(s1), lv::view(s2)));
  EXPECT_NE(mine, verification_code(a, b, lv::view(lv::random_bytes(32)), ha, hb, lv::view(s1),
                                    lv::view(s2)));
  // Repeating s1 in place of s2 shows that the second secret matters too.
  EXPECT_NE(mine, verification_code(a, b, lv::view(auth), ha, hb, lv::view(s1), lv::view(s1)));
}

TEST(VerifyRounds, TheIncomingRoundWinsWhenTheLocalOneIsAnsweredOldOrLarger) {
  Key16 low{}, high{};
  low[0] = 1;
  high[0] = 2;
  VerifyRound local;
  local.id = high;
  local.started = 1000;
  // Both rounds have age 0 here, so the smaller id decides: 1 beats 2.
  EXPECT_TRUE(incoming_round_wins(local, low, 1000));
  // Id 3 is larger than the local 2 and loses at age 119, but wins once the age reaches 120.
  EXPECT_FALSE(incoming_round_wins(local, Key16{3}, 1119));
  EXPECT_TRUE(incoming_round_wins(local, Key16{3}, 1120));
  EXPECT_FALSE(incoming_round_wins(local, Key16{3}, 500));  // a start in the future counts as now
  VerifyRound answered = local;
  // Once theirs is set the round counts as answered, and even a larger id replaces it at age 0.
  answered.theirs = Key32{};
  EXPECT_TRUE(incoming_round_wins(answered, Key16{3}, 1000));
  VerifyRound decided = local;
  // The outcome alone is enough here, as theirs stays unset in this copy.
  decided.outcome = VerifyRound::Outcome::code;
  EXPECT_TRUE(incoming_round_wins(decided, Key16{3}, 1000));
}

TEST(VerifyRounds, AReplacingRoundInheritsWithinTenMinutes) {
  VerifyRound shown;
  shown.started = 1000;
  shown.outcome = VerifyRound::Outcome::code;
  shown.restarts = 2;
  // Age is 1599 - 1000 = 599 seconds, just inside the limit, so the restart count carries over and
  // the shown code makes this a retry. The secret and the peer's answer are not inherited.
  VerifyRound next = new_verify_round(Key16{5}, 7, &shown, 1599);
  EXPECT_TRUE(next.retry);
  EXPECT_EQ(next.restarts, 2);
  EXPECT_EQ(next.epoch, 7u);
  EXPECT_EQ(next.mine.size(), 32u);
  EXPECT_FALSE(next.theirs);
  // At exactly 600 seconds nothing carries over.
  VerifyRound late = new_verify_round(Key16{5}, 7, &shown, 1600);
  EXPECT_FALSE(late.retry);
  EXPECT_EQ(late.restarts, 0);
  EXPECT_FALSE(new_verify_round(Key16{5}, 7, nullptr, 1000).retry);
}

TEST(VerifyRounds, CommitmentIsTheHashOfLabelAndSecret) {
  const lv::Bytes secret(32, 0x42);
  // Label and secret are joined with no separator or length; both sides must hash the same bytes
  // for a commitment to check out.
  std::string input = "gostavel code commit" + std::string(32, '\x42');
  lv::Bytes want = lv::sha256(lv::view(input));
  Key32 got = verify_commitment(lv::view(secret));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
}

}  // namespace
}  // namespace lorvane
