// Account chain validation: genesis rules, continuation, signer rules, the
// commitment rule and the operations.
#include <gtest/gtest.h>

#include <functional>

#include "account.h"
#include "identity.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "support/seeded_keys.h"

using namespace lorvane;

namespace {

using lorvane::testing::key_from;

// Builds account chains in memory, without a homeserver, and compares the validated states or the
// exact error texts. Small helpers each make one operation as JSON, sign() wraps a body in a
// chain-entry envelope, and Chain keeps the id, hash and entry count that the next body has to
// name. Chain checks nothing itself, so a test can append a bad entry and leave the verdict to
// validate_steps. steps_error turns that verdict into one text, which is what the tables compare.
const SigningKey kDev = key_from(1), kDev2 = key_from(2), kStranger = key_from(3);
const RecoverySeed kSeed = derive_recovery_seed(lv::Bytes(16, 0x42));
// Recovery keys are derived from the seed by index. The genesis commits to key 1, so kRec1 may
// sign the first recovery, and kRec2 only once an entry has committed to 2. These constants are
// initialised from top to bottom, so the seed has to stay above them.
const SigningKey kRec1 = derive_identity_key(kSeed, 1), kRec2 = derive_identity_key(kSeed, 2);

// The name member is written even when it is empty. Cases that need an add-device without a name
// build the JSON by hand.
JsonValue add(const SigningKey& k, std::string name = "") {
  return json_object({{"op", json_text("add-device")},
                      {"key", json_bytes32(k.public_key())},
                      {"name", json_text(name)}});
}
JsonValue remove(const SigningKey& k) {
  return json_object({{"op", json_text("remove-device")}, {"key", json_bytes32(k.public_key())}});
}
JsonValue home(std::string h) {
  return json_object({{"op", json_text("set-home")}, {"home", json_text(h)}});
}
JsonValue handle(std::string h) {
  return json_object({{"op", json_text("set-handle")}, {"handle", json_text(h)}});
}
// Publishes a commitment to the recovery key of this index and not the key itself. recovery(1) in
// the genesis is what later lets kRec1 sign.
JsonValue recovery(uint32_t index) {
  return json_object({{"op", json_text("set-recovery")},
                      {"next", json_bytes32(recovery_commitment(kSeed, index))}});
}
JsonValue ops(JsonArray list) { return JsonValue::array(std::move(list)); }

// One each of the operations a genesis needs. The added device is also the one that signs, since a
// genesis signed by another key is refused.
JsonValue genesis_ops() {
  return ops({add(kDev, "laptop"), home("hs.example"), handle("@a"), recovery(1)});
}

SignedEnvelope sign(const JsonValue& body, const SigningKey& key) {
  return sign_object("chain-entry", body, key).value();
}

// Has neither id nor prev. The account ID is derived from the finished envelope, so it can't stand
// inside it, and there is no earlier entry to name.
JsonValue genesis_body(JsonValue list = genesis_ops(), uint64_t ts = 1000) {
  return json_object({{"seq", json_uint(0)}, {"ts", json_uint(ts)}, {"ops", std::move(list)}});
}

// Builds a chain entry by entry, tracking what the next entry must name.
struct Chain {
  std::vector<SignedEnvelope> entries;
  std::string id;
  // Hash of the entry pushed last, which the next entry has to carry as prev.
  Key32 hash{};
  // The time next() uses when none is given. It stays at the genesis time of 1000, which works
  // because equal times are allowed.
  uint64_t ts = 1000;

  Chain() { push(sign(genesis_body(), kDev)); }
  explicit Chain(const SignedEnvelope& genesis) { push(genesis); }

  // Takes an envelope as it is, valid or not. The account ID is set by the first one only, while
  // the hash moves on with each.
  void push(const SignedEnvelope& e) {
    if (entries.empty()) id = account_id_for(lv::view(envelope_json_text(e)));
    entries.push_back(e);
    hash = hash_envelope(e);
  }
  // The body the next entry would carry.
  JsonValue next(JsonValue list, std::optional<uint64_t> at = std::nullopt) const {
    // seq is the number of entries so far, so it is 1 after the genesis alone. Nothing is stored
    // here, which lets a test make many variants of the same next entry.
    return json_object({{"id", json_text(id)},
                        {"seq", json_uint(entries.size())},
                        {"prev", json_bytes32(hash)},
                        {"ts", json_uint(at.value_or(ts))},
                        {"ops", std::move(list)}});
  }
  Chain& then(const JsonValue& body, const SigningKey& key) {
    push(sign(body, key));
    return *this;
  }
  // next() builds the body before push() changes the hash and the count, so the entry names the
  // one before it.
  Chain& then_ops(JsonArray list, const SigningKey& key) {
    return then(next(ops(std::move(list))), key);
  }
  // Returns a longer copy and leaves the chain as it was, so each row of a table starts from the
  // same valid entries.
  std::vector<SignedEnvelope> with(const SignedEnvelope& e) const {
    auto out = entries;
    out.push_back(e);
    return out;
  }
};

// Success becomes a text as well, "(ok)", so a table needs just one string for either outcome.
std::string steps_error(std::span<const SignedEnvelope> entries) {
  auto r = validate_steps(entries);
  return r.ok() ? "(ok)" : r.error().text();
}

// A body member replaced, added or removed.
JsonValue with_member(JsonValue body, std::string name, std::optional<JsonValue> value) {
  // Members are copied in their order. A given value replaces the old one in place or, if the name
  // is new, goes to the end; without a value the member is left out. That lets a case spoil one
  // member and keep the others as they were.
  JsonMap out;
  bool done = false;
  for (auto& m : body.as_map()) {
    if (m.key == name) {
      done = true;
      if (value) out.push_back({m.key, *value});
    } else {
      out.push_back(m);
    }
  }
  if (!done && value) out.push_back({name, *value});
  return JsonValue::map(std::move(out));
}

// Signs a text as it stands, without requiring a JSON value. The signature is good, so validation
// gets past the envelope and fails on the body.
SignedEnvelope signed_text(std::string body_text, const SigningKey& key) {
  SignedEnvelope e;
  e.t = "chain-entry";
  e.b = std::move(body_text);
  // The signature covers the type together with the body text, so both have to be set before this
  // line.
  e.s = key.sign(signing_input(e.t, e.b));
  e.k = key.public_key();
  return e;
}

}  // namespace

TEST(ChainGenesis, ValidGenesisState) {
  Chain c;
  auto steps = validate_steps(c.entries);
  ASSERT_TRUE(steps.ok()) << steps.error().text();
  ASSERT_EQ(steps->size(), 1u);
  const ChainState& s = steps->front().state;
  EXPECT_EQ(s.id, c.id);
  // "gv:" and 24 characters.
  EXPECT_EQ(s.id.size(), 27u);
  EXPECT_EQ(s.home, "hs.example");
  EXPECT_EQ(s.handle, "@a");
  EXPECT_EQ(s.seq, 0u);
  EXPECT_EQ(s.ts, 1000u);
  EXPECT_EQ(s.hash, hash_envelope(c.entries[0]));
  EXPECT_EQ(s.commitment, recovery_commitment(kSeed, 1));
  EXPECT_EQ(s.recovery_uses, 0u);
  ASSERT_EQ(s.devices.size(), 1u);
  EXPECT_EQ(s.devices.at(kDev.public_key()), "laptop");
  EXPECT_EQ(steps->front().signer, kDev.public_key());
  EXPECT_FALSE(steps->front().recovery_signed);
  // validate_chain returns the final state alone, which is the state of the last step.
  EXPECT_EQ(validate_chain(c.entries).value(), s);
}

TEST(ChainGenesis, Refusals) {
  const char* seq_rule = "genesis must have seq 0 and no id or prev";
  const char* needs = "genesis needs set-home, set-handle, and set-recovery";
  JsonValue g = genesis_body();
  // The key is taken out after signing and a kid put in its place. An entry has to carry its
  // public key, since a chain is checked from its own contents.
  SignedEnvelope kid_entry = sign(g, kDev);
  kid_entry.k.reset();
  kid_entry.kid = "x";
  SignedEnvelope bad_sig = sign(g, kDev);
  // One flipped bit is enough; body and key stay as they were.
  bad_sig.s[0] ^= 1;
  // Each row spoils one thing in a valid genesis. An id of null still counts as present. An empty
  // home or handle counts as missing, and of repeated operations the last one counts: "@a"
  // followed by "" leaves no handle. The signer has to be a device once the operations have run,
  // so adding and then removing it fails too.
  struct Case {
    const char* name;
    SignedEnvelope entry;
    std::string error;
  } cases[] = {
      {"ops in any order",
       sign(genesis_body(ops({recovery(1), handle("@a"), add(kDev), home("h")})), kDev), "(ok)"},
      {"kid instead of k", kid_entry, "signed: k isn't a public key"},
      {"bad signature", bad_sig, "signed: bad signature"},
      {"another record type", sign_object("auth", g, kDev).value(),
       "signed: type \"auth\", want \"chain-entry\""},
      {"body not JSON", signed_text("{\"seq\":0,", kDev), ""},
      {"body not an object", signed_text("[1]", kDev), "missing uint field \"seq\""},
      {"seq missing", sign(with_member(g, "seq", std::nullopt), kDev),
       "missing uint field \"seq\""},
      {"seq text", sign(with_member(g, "seq", json_text("0")), kDev), "missing uint field \"seq\""},
      {"seq negative", sign(with_member(g, "seq", JsonValue::integer(-1)), kDev),
       "field \"seq\" isn't a uint"},
      {"seq 1", sign(with_member(g, "seq", json_uint(1)), kDev), seq_rule},
      {"id present", sign(with_member(g, "id", JsonValue::null()), kDev), seq_rule},
      {"prev present", sign(with_member(g, "prev", json_bytes32(Key32{})), kDev), seq_rule},
      {"extra member", sign(with_member(g, "note", json_text("hi")), kDev),
       "unexpected member \"note\""},
      {"signer not added", sign(g, kDev2), "genesis must be signed by the device it adds"},
      {"signer added then removed",
       sign(genesis_body(ops({add(kDev), home("h"), handle("@a"), recovery(1), remove(kDev)})),
            kDev),
       "genesis must be signed by the device it adds"},
      {"set-handle without handle",
       sign(genesis_body(ops({add(kDev), home("h"), json_object({{"op", json_text("set-handle")}}),
                              recovery(1)})),
            kDev),
       needs},
      {"no home", sign(genesis_body(ops({add(kDev), handle("@a"), recovery(1)})), kDev), needs},
      {"empty home",
       sign(genesis_body(ops({add(kDev), home(""), handle("@a"), recovery(1)})), kDev), needs},
      {"no recovery", sign(genesis_body(ops({add(kDev), home("h"), handle("@a")})), kDev), needs},
      {"last repeated op counts",
       sign(genesis_body(ops({add(kDev), home("h"), handle("@a"), handle(""), recovery(1)})), kDev),
       needs},
      {"ts missing", sign(with_member(g, "ts", std::nullopt), kDev), "missing uint field \"ts\""},
      {"ts negative", sign(with_member(g, "ts", JsonValue::integer(-5)), kDev),
       "field \"ts\" isn't a uint"},
  };
  for (auto& c : cases) {
    std::vector<SignedEnvelope> one{c.entry};
    std::string got = steps_error(one);
    // An empty error stands for any text that starts with "json: ", because what follows is the
    // parser's own wording.
    if (c.error.empty())
      EXPECT_EQ(got.rfind("json: ", 0), 0u) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.error) << c.name;
  }
  // Without a genesis there is no state to return, so an empty list is an error and not an empty
  // success.
  EXPECT_EQ(steps_error({}), "empty chain");
}

TEST(ChainEntries, Continuation) {
  Chain c;
  c.then_ops({add(kDev2, "phone")}, kDev);
  ASSERT_EQ(steps_error(c.entries), "(ok)");
  std::string not2 = "entry 2 doesn't continue the chain";
  // A valid entry 2 with no operations, which is allowed. The rows change one or two of its
  // members, so the error comes from those.
  JsonValue good = c.next(ops({}));
  // 31 of the 32 hash bytes. The value still reads as bytes, so it fails the comparison with the
  // real hash and not as a missing field.
  lv::Bytes short_prev(c.hash.begin(), c.hash.end() - 1);
  // The chain stands at time 1000: an entry at 1000 or 5000 passes and one at 999 is refused. prev
  // may be written as bytes or as their base64url text, while "***" decodes to nothing and counts
  // as missing.
  struct Case {
    const char* name;
    JsonValue body;
    std::string error;
  } cases[] = {
      {"same ts", c.next(ops({}), 1000), "(ok)"},
      {"later ts", c.next(ops({}), 5000), "(ok)"},
      {"ts one second earlier", c.next(ops({}), 999), "ts goes backwards"},
      {"id missing", with_member(good, "id", std::nullopt), "missing text field \"id\""},
      {"id a number", with_member(good, "id", json_uint(5)), "missing text field \"id\""},
      {"other id", with_member(good, "id", json_text("gv:aaaaaaaaaaaaaaaaaaaaaaaa")), not2},
      {"seq skips", with_member(good, "seq", json_uint(3)), not2},
      {"seq repeats", with_member(good, "seq", json_uint(1)), not2},
      {"seq negative", with_member(good, "seq", JsonValue::integer(-2)),
       "field \"seq\" isn't a uint"},
      {"prev missing", with_member(good, "prev", std::nullopt), "missing byte field \"prev\""},
      {"prev not base64url", with_member(good, "prev", json_text("***")),
       "missing byte field \"prev\""},
      {"prev of 31 bytes", with_member(good, "prev", JsonValue::bytes(short_prev)), not2},
      {"prev names the genesis",
       with_member(good, "prev", json_bytes32(hash_envelope(c.entries[0]))), not2},
      {"prev as base64url text", with_member(good, "prev", json_text(lv::base64url_encode(c.hash))),
       "(ok)"},
      {"ts missing", with_member(good, "ts", std::nullopt), "missing uint field \"ts\""},
      {"extra member", with_member(good, "note", json_text("x")), "unexpected member \"note\""},
      // The member check comes only after id, seq, prev and ts.
      {"extra member and wrong seq",
       with_member(with_member(good, "note", json_text("x")), "seq", json_uint(7)), not2},
      {"extra member and earlier ts",
       with_member(with_member(good, "note", json_text("x")), "ts", json_uint(1)),
       "ts goes backwards"},
      {"ops missing", with_member(good, "ops", std::nullopt), "missing array field \"ops\""},
      {"ops an object", with_member(good, "ops", json_object({})), "missing array field \"ops\""},
  };
  // Signed by the device that entry 1 added, so the signer rules are met and only the body can be
  // at fault.
  for (auto& cs : cases) EXPECT_EQ(steps_error(c.with(sign(cs.body, kDev2))), cs.error) << cs.name;

  // A bare number is valid JSON without members. In a later entry id is the first member looked
  // for, while a genesis without members is refused over seq.
  std::vector<SignedEnvelope> not_object = c.with(signed_text("7", kDev));
  EXPECT_EQ(steps_error(not_object), "missing text field \"id\"");
}

TEST(ChainEntries, SignerRules) {
  Chain c;
  c.then_ops({add(kDev2)}, kDev);
  // Each row adds entry 2 to a chain with two devices and a commitment to recovery key 1. A device
  // may repeat that commitment but not move it. The recovery key has to move it, so recovery(1)
  // isn't enough for kRec1. kRec2 comes from the same seed and is still a stranger here, as
  // nothing has committed to it. Whoever signs, at least one device has to remain.
  struct Case {
    const char* name;
    JsonArray ops;
    // Points at one of the constants above, which outlive the table.
    const SigningKey* key;
    std::string error;
  } cases[] = {
      {"current device", {home("other")}, &kDev2, "(ok)"},
      {"stranger", {}, &kStranger, "entry 2 signed by an unauthorized key"},
      {"a later recovery key", {recovery(3)}, &kRec2, "entry 2 signed by an unauthorized key"},
      {"device moves the commitment",
       {recovery(2)},
       &kDev,
       "set-recovery must be signed by the recovery key"},
      {"device repeats the commitment", {recovery(1)}, &kDev, "(ok)"},
      {"recovery key leaves the commitment",
       {remove(kDev), remove(kDev2), add(kStranger)},
       &kRec1,
       "a recovery-signed entry must commit to the next recovery key"},
      {"recovery key repeats the commitment",
       {recovery(1)},
       &kRec1,
       "a recovery-signed entry must commit to the next recovery key"},
      {"device removes every device", {remove(kDev), remove(kDev2)}, &kDev, "no devices left"},
      {"recovery key removes every device",
       {remove(kDev), remove(kDev2), recovery(2)},
       &kRec1,
       "no devices left"},
  };
  for (auto& cs : cases)
    EXPECT_EQ(steps_error(c.with(sign(c.next(ops(cs.ops)), *cs.key))), cs.error) << cs.name;
}

// The recovery key may rewrite the account; each use moves the commitment on.
TEST(ChainEntries, RecoveryRewritesAccount) {
  Chain c;
  c.then_ops({add(kDev2)}, kDev);
  // The two removals leave no device until the third operation adds one. That passes because the
  // device count matters at the end of the entry, not between its operations.
  c.then_ops({remove(kDev), remove(kDev2), add(kStranger, "new"), home("elsewhere"), handle("@b"),
              recovery(2)},
             kRec1);
  auto steps = validate_steps(c.entries);
  ASSERT_TRUE(steps.ok()) << steps.error().text();
  const ChainStep& r = steps->back();
  EXPECT_TRUE(r.recovery_signed);
  EXPECT_EQ(r.signer, kRec1.public_key());
  EXPECT_EQ(r.state.recovery_uses, 1u);
  EXPECT_EQ(r.state.commitment, recovery_commitment(kSeed, 2));
  EXPECT_EQ(r.state.devices, (DeviceMap{{kStranger.public_key(), "new"}}));
  EXPECT_EQ(r.state.home, "elsewhere");
  EXPECT_EQ(r.state.seq, 2u);
  // Gives the index of the seed's key that the chain now commits to, which is the one to sign the
  // next recovery with: 2 after this recovery, 3 after the one below.
  EXPECT_EQ(find_recovery_key_index(kSeed, r.state), 2u);

  // Key 1 is spent; key 2 signs the next recovery.
  EXPECT_EQ(steps_error(c.with(sign(c.next(ops({recovery(3)})), kRec1))),
            "entry 3 signed by an unauthorized key");
  c.then_ops({recovery(3)}, kRec2);
  auto again = validate_chain(c.entries);
  ASSERT_TRUE(again.ok()) << again.error().text();
  // Counts recovery-signed entries over the whole chain: entries 2 and 3 here.
  EXPECT_EQ(again->recovery_uses, 2u);
  EXPECT_EQ(find_recovery_key_index(kSeed, *again), 3u);
  // An entry after a broken one is never reached.
  std::vector<SignedEnvelope> broken = c.entries;
  broken[1].s[5] ^= 1;
  EXPECT_EQ(steps_error(broken), "signed: bad signature");
}

TEST(ChainOps, OperationsAndTheirErrors) {
  // One byte short of a key, and below a commitment one byte too long. Both values read as bytes,
  // so they fail on their size and not as missing fields.
  JsonValue bad_key =
      json_object({{"op", json_text("add-device")}, {"key", JsonValue::bytes(lv::Bytes(31, 1))}});
  JsonValue bad_next = json_object(
      {{"op", json_text("set-recovery")}, {"next", JsonValue::bytes(lv::Bytes(33, 1))}});
  // Each operation has its own set of members: name belongs to add-device and is refused in
  // remove-device. An operation that isn't known is an error and is not passed over, so a
  // validator can't silently miss a change.
  struct Case {
    const char* name;
    JsonArray ops;
    std::string error;
  } cases[] = {
      {"empty ops", {}, "(ok)"},
      {"unknown op", {json_object({{"op", json_text("grant-admin")}})}, "unknown op grant-admin"},
      {"op not text", {json_object({{"op", JsonValue::integer(1)}})}, "missing text field \"op\""},
      {"op missing", {json_object({{"key", json_bytes32(Key32{})}})}, "missing text field \"op\""},
      {"op element not an object", {json_text("add-device")}, "missing text field \"op\""},
      {"extra member in op",
       {json_object(
           {{"op", json_text("set-home")}, {"home", json_text("h")}, {"x", json_uint(1)}})},
       "unexpected member \"x\""},
      {"member of another op",
       {json_object({{"op", json_text("remove-device")},
                     {"key", json_bytes32(kDev.public_key())},
                     {"name", json_text("n")}})},
       "unexpected member \"name\""},
      {"key missing",
       {json_object({{"op", json_text("add-device")}})},
       "missing byte field \"key\""},
      {"key a number",
       {json_object({{"op", json_text("remove-device")}, {"key", json_uint(3)}})},
       "missing byte field \"key\""},
      {"key 31 bytes", {bad_key}, "key size"},
      {"next 33 bytes", {bad_next}, "commitment size"},
      {"next missing",
       {json_object({{"op", json_text("set-recovery")}})},
       "missing byte field \"next\""},
      {"home missing",
       {json_object({{"op", json_text("set-home")}})},
       "missing text field \"home\""},
      {"home not text",
       {json_object({{"op", json_text("set-home")}, {"home", json_uint(1)}})},
       "missing text field \"home\""},
      {"remove absent device", {remove(kStranger)}, "remove-device of a device that isn't current"},
      {"the first failure ends the list",
       {remove(kStranger), json_text("x")},
       "remove-device of a device that isn't current"},
  };
  // Each list is tried as entry 1 after a plain genesis, signed by the genesis device, so only the
  // operations can go wrong.
  Chain c;
  for (auto& cs : cases)
    EXPECT_EQ(steps_error(c.with(sign(c.next(ops(cs.ops)), kDev))), cs.error) << cs.name;
}

TEST(ChainOps, ApplyChangesStateInPlace) {
  // A bare state with one device, and no chain around it. apply_chain_ops looks only at the
  // operations: signer, sequence and the genesis rules are checked elsewhere.
  ChainState st;
  st.devices[kDev.public_key()] = "laptop";
  // Renaming: an add-device of a present key only sets its name; a missing
  // or non-text name is the empty name.
  JsonValue body = json_object(
      {{"ops", ops({add(kDev, "renamed"), add(kDev2, "phone"),
                    json_object({{"op", json_text("add-device")},
                                 {"key", json_bytes32(kStranger.public_key())},
                                 {"name", json_uint(4)}}),
                    json_object({{"op", json_text("set-handle")}, {"handle", json_uint(1)}})})}});
  ASSERT_TRUE(apply_chain_ops(st, body).ok());
  EXPECT_EQ(st.devices, (DeviceMap{{kDev.public_key(), "renamed"},
                                   {kDev2.public_key(), "phone"},
                                   {kStranger.public_key(), ""}}));
  // A handle that isn't text is taken as the empty handle and the operation succeeds. set-home is
  // stricter and refuses a home that isn't text.
  EXPECT_EQ(st.handle, "");
  // Keys come out in ascending byte order.
  Key32 prev{};
  bool first = true;
  for (auto& [k, name] : st.devices) {
    // The first key has no predecessor to be compared with.
    if (!first) {
      EXPECT_LT(prev, k);
    }
    prev = k;
    first = false;
  }

  // Operations before a failing one have already been applied.
  ChainState partial;
  auto r = apply_chain_ops(partial, json_object({{"ops", ops({home("h1"), remove(kDev)})}}));
  EXPECT_EQ(r.error().text(), "remove-device of a device that isn't current");
  // The home set before the failure stays in the state: there is no roll-back, so a caller that
  // needs the old state has to work on a copy.
  EXPECT_EQ(partial.home, "h1");

  // Both bodies fail before an operation is reached: the first is no object, the second has no
  // ops.
  ChainState untouched;
  EXPECT_EQ(apply_chain_ops(untouched, json_text("x")).error().text(), "not an object");
  EXPECT_EQ(apply_chain_ops(untouched, json_object({{"seq", json_uint(0)}})).error().text(),
            "missing array field \"ops\"");
}

TEST(ChainNames, DeviceNameOf) {
  // The map from before the entry wins over the one after it. kDev2 is in both and gives its old
  // name, so an empty name counts as found and "phone" isn't used. The later map helps with a
  // device that was just added, and a key in neither gives no name at all.
  DeviceMap before{{kDev.public_key(), "laptop"}, {kDev2.public_key(), ""}};
  DeviceMap after{{kDev2.public_key(), "phone"}, {kStranger.public_key(), "tablet"}};
  EXPECT_EQ(device_name_of(before, after, kDev.public_key()), "laptop");
  EXPECT_EQ(device_name_of(before, after, kDev2.public_key()), "");
  EXPECT_EQ(device_name_of(before, after, kStranger.public_key()), "tablet");
  EXPECT_EQ(device_name_of(before, after, kRec1.public_key()), std::nullopt);
  EXPECT_EQ(default_device_name(), "a device");

  // A chain read back from its JSON form validates to the same steps.
  Chain c;
  // The second entry is signed by the device the first one added and removes the original one, so
  // validation only succeeds if the device set is carried along from step to step.
  c.then_ops({add(kDev2, "phone")}, kDev).then_ops({remove(kDev)}, kDev2);
  std::vector<JsonValue> json;
  // Each envelope is written to text and parsed again, so the comparison below covers hashes and
  // signatures after a full round trip.
  for (auto& e : c.entries) json.push_back(parse_json_bytes(envelope_json_text(e)).value());
  auto read = read_signed_envelopes(json);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(validate_steps(*read).value(), validate_steps(c.entries).value());
}
