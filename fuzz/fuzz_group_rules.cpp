// Arbitrary records and change lists judged by the group rules: any outcome
// but a crash is fine, the judgement is the same when asked twice, and a
// change an admin's device derives itself (no device added) always passes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "account.h"
#include "client/authz.h"
#include "client/groups.h"
#include "identity.h"
#include "lv/codec.h"

using namespace lorvane;

namespace {

// People 0 to 3 have chains; the index one past them is free for someone the account doesn't know.
constexpr int kPeople = 4;

// The key depends only on the two numbers, so pick_device can name the very keys that hold_person
// put on a chain. Person 2, device 1 gives a seed of 32 bytes of 34 (16 * 2 + 1 + 1). Seeds stay
// distinct while n is below 16 and the sum fits in a byte.
SigningKey device_of(int person, int n) {
  return SigningKey::from_seed(lv::Bytes(32, static_cast<uint8_t>(16 * person + n + 1))).value();
}

// A chain of one entry with two devices, held as fetched fresh: the device
// checks never go to the (unreachable) homeserver.
std::string hold_person(AccountState& a, int person) {
  const SigningKey first = device_of(person, 0);
  JsonValue ops = JsonValue::array(
      {json_object({{"op", json_text("add-device")},
                    {"key", json_bytes32(first.public_key())},
                    {"name", json_text("one")}}),
       json_object({{"op", json_text("add-device")},
                    {"key", json_bytes32(device_of(person, 1).public_key())},
                    {"name", json_text("two")}}),
       json_object({{"op", json_text("set-home")}, {"home", json_text("hs.test")}}),
       json_object({{"op", json_text("set-handle")},
                    {"handle", json_text("p" + std::to_string(person) + ".hs.test")}}),
       json_object({{"op", json_text("set-recovery")},
                    {"next", json_bytes32(recovery_commitment(
                                 derive_recovery_seed(lv::Bytes(16, 0x42)), 1))}})});
  // The signer is the first device, whose key this same entry adds.
  SignedEnvelope entry =
      sign_object(
          "chain-entry",
          json_object({{"seq", json_uint(0)}, {"ts", json_uint(1000)}, {"ops", std::move(ops)}}),
          first)
          .value();
  std::vector<SignedEnvelope> chain = {entry};
  // The id is worked out from the signed entry's text, so a change to the ops, the time or the key
  // gives this person another id.
  std::string id = account_id_for(lv::view(envelope_json_text(entry)));
  KnownAccount& k = a.known_accounts[id];
  k.chain = clone_signed_envelopes(chain);
  // The steps come from the same chain that is stored above; no uint64_t time can be later than
  // the one set here.
  k.checked = {{validate_steps(chain).value(), std::numeric_limits<uint64_t>::max()}};
  k.handle = "p" + std::to_string(person) + ".hs.test";
  return id;
}

// An index means the same person throughout: people[p] is the id whose chain lists device_of(p, 0)
// and device_of(p, 1).
struct World {
  AccountState account;
  std::vector<std::string> people;
};

// Built on the first call and kept for the whole process, so each input is judged against the same
// ids and chains.
World& world() {
  static World* w = [] {
    SigningKey me = device_of(0, 0);
    auto* out = new World{
        new_account_state({}, new_api_session("http://127.0.0.1:9"), "hs.test", "gv:me",
                          "me.hs.test", me, new_mls_identity("gv:me", me, std::nullopt).value()),
        {}};
    for (int p = 0; p < kPeople; ++p) out->people.push_back(hold_person(out->account, p));
    // Person 0's id exists only after hold_person has run, and that needs an account to store
    // into, so the account starts as "gv:me" and takes its id here. Its device is already person
    // 0's first one.
    out->account.id = out->people[0];
    return out;
  }();
  return *w;
}

// Draws are independent, so the same device can turn up twice in a list, or in several lists.
// Person 4 gives "gv:stranger" with a key that is on no chain here.
MemberDevice pick_device(FuzzedDataProvider& in) {
  const World& w = world();
  int person = in.ConsumeIntegralInRange<int>(0, kPeople);  // kPeople: someone unknown
  int n = in.ConsumeIntegralInRange<int>(0, 2);             // 2: not on the chain
  std::string id = person < kPeople ? w.people[person] : "gv:stranger";
  return {id, device_of(person, n).public_key()};
}

// Two sources: text that reads as a record is used as it is, otherwise one is built from further
// draws. Once the input is spent, the draws give zeros, so a built record is then "direct" on
// "other.test" with no admins.
GroupExtension pick_extension(FuzzedDataProvider& in) {
  std::string text = in.ConsumeRandomLengthString(400);
  if (auto read = read_group_extension(lv::view(text)); read.ok()) return *read;
  // Mostly well-formed records built from the people, so the rules get past
  // their first checks.
  const World& w = world();
  GroupExtension e;
  e.kind = in.ConsumeBool() ? "group" : "direct";
  e.hub = in.ConsumeBool() ? "hs.test" : "other.test";
  for (int p = 0; p < kPeople; ++p) {
    // One byte decides everything for a person. 0x37 makes them an admin (bit 0), sets since to 3
    // (bit 1, value from the high four bits) and adds a used entry (bit 2). 0x01 gives an admin
    // with no since entry.
    uint8_t bits = in.ConsumeIntegral<uint8_t>();
    if (bits & 1) e.admins.push_back(w.people[p]);
    if (bits & 2) e.since[w.people[p]] = bits >> 4;
    if (bits & 4) e.used["u" + std::to_string(p)] = in.ConsumeIntegralInRange<uint64_t>(0, 4000);
  }
  return e;
}

// Keeps the error's details in the text, so two refusals for different reasons don't compare as
// equal.
std::string outcome(const lv::Status& s) { return s.ok() ? "ok" : error_debug_form(s.error()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  World& w = world();
  CommitChange c;
  c.group = lv::Bytes(32, 7);
  // The range stops at kPeople - 1, so the committer is always someone with a chain.
  c.committer = w.people[in.ConsumeIntegralInRange<int>(0, kPeople - 1)];
  for (int n = in.ConsumeIntegralInRange<int>(0, 6); n > 0; --n)
    c.members_before.push_back(pick_device(in));
  for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) c.added.push_back(pick_device(in));
  for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
    MemberDevice d = pick_device(in);
    // A removal is put down either to the committer or to the removed device's own person.
    std::string by = in.ConsumeBool() ? c.committer : d.account_id;
    c.removed.push_back({d.account_id, d.device_key, by});
  }
  c.epoch = in.ConsumeIntegralInRange<uint64_t>(0, 1000);
  const uint64_t t = in.ConsumeIntegralInRange<uint64_t>(0, 5000);
  c.old_extension = pick_extension(in);
  c.new_extension = pick_extension(in);

  const std::string first = outcome(check_commit_rules(w.account, t, c));
  if (outcome(check_commit_rules(w.account, t, c)) != first) std::abort();

  // What an admin's own device derives for the same people must pass.
  const GroupExtension& old = c.old_extension;
  bool admin = false;
  for (const std::string& id : old.admins) admin = admin || id == c.committer;
  // The derived change below is promised to pass only for a group whose old record already lists
  // the committer as an admin.
  if (old.kind != "group" || !admin) return 0;
  c.added.clear();
  PersonSet before, after;
  for (const MemberDevice& m : c.members_before) before.insert(m.account_id);
  std::vector<MemberDevice> after_members;
  for (const MemberDevice& m : c.members_before) {
    bool gone = false;
    // Both id and key must match. With person 1's devices 0 and 1 as members and only device 0
    // removed, person 1 still counts in after.
    for (const RemovedDevice& r : c.removed)
      gone = gone || (r.account_id == m.account_id && r.device_key == m.device_key);
    if (!gone) after_members.push_back(m);
  }
  for (const MemberDevice& m : after_members) after.insert(m.account_id);
  // The promise doesn't cover a result that is over either size limit.
  if (after.size() > kMaxGroupPeople || after_members.size() > kMaxGroupDevices) return 0;
  // Only the additions and the new record are replaced; the committer, epoch, members and removals
  // stay as drawn, so the derived record is judged against the same removals it was made from.
  c.new_extension = next_group_extension(old, before, after, c.epoch);
  if (!check_commit_rules(w.account, t, c).ok()) std::abort();
  return 0;
}
