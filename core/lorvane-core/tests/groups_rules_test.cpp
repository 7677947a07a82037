// The checks every member makes on a received commit and on add approvals:
// which rule breaks first, and that a check which can't reach an account's
// chain is undecided rather than broken.
#include <gtest/gtest.h>

#include "client/groups.h"
#include "groups_fixture.h"
#include "lv/codec.h"

using namespace lorvane;
using namespace lorvane::testing;

namespace {

// Runs check_add_approval and check_commit_rules over tables of small variations on a valid input
// and compares the outcome, flattened to text by kind_and_text, with the expected wording. The
// fixture first builds signed account chains and stores them in one AccountState; approvals and
// commits are then made against that state. Group commits start from change(), which derives the
// extension the rules expect, and a case then alters what it wants to test. Times are seconds
// around kT, the moment passed to the checks as T.
constexpr uint64_t kT = 2000000;
// The epoch of the commits under test. An approval made in epoch 10 passes, one made in epoch 11
// is from a later epoch and breaks a rule.
constexpr uint64_t kEpoch = 10;

// Shared accounts, keys and state for all the tests here. gtest builds a new fixture for each
// test, so a chain or setting changed in one test doesn't reach the next.
struct GroupsRules : ::testing::Test {
  SigningKey kM = key_from(1), kA = key_from(2), kA2 = key_from(3), kB = key_from(4),
             kB2 = key_from(5), kC = key_from(6), kD = key_from(7), kX = key_from(8);
  TestChain me{kM, "me.test", 1000000};
  TestChain a{kA, "a.test", 1000000};
  TestChain b{kB, "b.test", 1000000};
  TestChain c{kC, "c.test", 1000000};
  TestChain d{kD, "d.test", 1000000};
  // An account whose chain this device can't get.
  std::string unreachable = "gv:aaaaaaaaaaaaaaaaaaaaaaaa";
  // Must stay declared after the keys and chains: members are initialised in declaration order,
  // and make_state() uses them. group and request come later, so make_state() can't read them.
  AccountState state;
  lv::Bytes group = lv::Bytes(32, 0x11);
  lv::Bytes request = lv::Bytes(16, 0x22);

  GroupsRules() : state(make_state()) {}

  // Finishes a's and b's chains before handing them to hold_chain, so the state gets them with
  // every device change in. Nothing is held for the unreachable account.
  AccountState make_state() {
    // a's second device went away 4,000 s before T; b has two devices.
    a.add(kA, kA2, 1500000).remove(kA, kA2, kT - 4000);
    b.add(kB, kB2, 1000000);
    AccountState s = state_for(me, kM);
    for (const TestChain* ch : {&a, &b, &c, &d}) hold_chain(s, *ch);
    return s;
  }

  // The group before a commit: a is the only admin and has been in it longest. b and me both have
  // since 1, a tie that matters when a successor to the last admin is picked.
  GroupExtension old_ext() const {
    GroupExtension e;
    e.kind = "group";
    e.hub = "hs.test";
    e.admins = {a.id};
    e.since = {{a.id, 0}, {b.id, 1}, {me.id, 1}};
    return e;
  }

  // An approval by a for adding c that passes every check when signed with kA. The cases change a
  // field of it before signing, so the signature still fits the changed body.
  JsonValue approval_body() const {
    return json_object({{"group", JsonValue::bytes(group)},
                        {"request", JsonValue::bytes(request)},
                        {"who", json_text(c.id)},
                        {"by", json_text(a.id)},
                        {"epoch", json_uint(kEpoch)},
                        {"exp", json_uint(kT + 1000)}});
  }
  // Replaces one field, or drops it when value is nullopt. The old member is filtered out and the
  // new one appended, so a replaced field moves to the end. The body is taken by value because its
  // members are moved out.
  static JsonValue with(JsonValue body, std::string name, std::optional<JsonValue> value) {
    JsonMap out;
    for (JsonMember& m : body.as_map())
      if (m.key != name) out.push_back(std::move(m));
    if (value) out.push_back({name, std::move(*value)});
    return JsonValue::map(std::move(out));
  }
  static SignedEnvelope sign(const JsonValue& body, const SigningKey& k,
                             std::string_view type = "add-approval") {
    return sign_object(type, body, k).value();
  }
};

// Puts the kind of failure in front of the text, so a case fails if a check reports the right
// words as the wrong kind. Errors that are neither a broken rule nor undecided, such as a missing
// field, get "error: ".
std::string kind_and_text(const lv::Status& s) {
  if (s.ok()) return "ok";
  std::string kind = is_rule_broken(s.error()) ? "rule: "
                     : is_undecided(s.error()) ? "undecided: "
                                               : "error: ";
  return kind + s.error().text();
}

TEST_F(GroupsRules, AddApprovalChecksInOrder) {
  GroupExtension ext = old_ext();
  // The unreachable account has to be an admin here, or its case would stop at "isn't an admin"
  // before any chain is looked up.
  ext.admins.push_back(unreachable);
  ext.used = {{"c3BlbnQ", kT + 50}};
  JsonValue body = approval_body();
  SignedEnvelope kid_only = sign(body, kA);
  kid_only.k.reset();
  kid_only.kid = "a key id";
  // Keeps the signature made over the body naming c, while the body now names b, so the signature
  // no longer matches.
  SignedEnvelope tampered = sign(body, kA);
  tampered.t = "add-approval";
  tampered.b = write_json_text(with(clone_json_value(body), "who", json_text(b.id))).value();

  struct Case {
    const char* name;
    SignedEnvelope approval;
    std::string want;
  };
  // Cases marked "before" break two rules at once and pin which is reported. The longest lifetime
  // is 7 * 86400 + 3600 = 608400 seconds from T: that value passes and 608401 fails. Expiry is
  // inclusive as well: exp equal to T passes, T - 1 doesn't.
  const Case cases[] = {
      {"valid", sign(body, kA), "ok"},
      {"no by", sign(with(body, "by", std::nullopt), kA), "error: missing text field \"by\""},
      {"by isn't an admin (before the too-long expiry)",
       sign(with(with(body, "by", json_text(b.id)), "exp", json_uint(kT + 700000)), kB),
       "rule: @b.test isn't an admin"},
      {"no signing key", kid_only, "rule: the approval doesn't name its signing key"},
      {"body changed after signing", tampered,
       "rule: the approval isn't signed by one of the admin's devices"},
      {"signed as another record type", sign(body, kA, "add-request"),
       "rule: the approval isn't signed by one of the admin's devices"},
      {"signed by someone else's device", sign(body, kB),
       "rule: the approval isn't signed by one of the admin's devices"},
      {"signed by a device removed more than an hour before T", sign(body, kA2),
       "rule: the approval isn't signed by one of the admin's devices"},
      {"admin's chain unreachable", sign(with(body, "by", json_text(unreachable)), kA),
       "undecided: couldn't find @" + unreachable + "'s homeserver"},
      {"no exp", sign(with(body, "exp", std::nullopt), kA), "error: missing uint field \"exp\""},
      {"exactly seven days and an hour", sign(with(body, "exp", json_uint(kT + 608400)), kA), "ok"},
      {"longer than that (before the wrong group)",
       sign(with(with(body, "exp", json_uint(kT + 608401)), "group",
                 JsonValue::bytes(lv::Bytes(32, 1))),
            kA),
       "rule: the approval lasts longer than 7 days"},
      {"another group", sign(with(body, "group", JsonValue::bytes(lv::Bytes(32, 1))), kA),
       "rule: the approval is for a different group or person"},
      {"another person", sign(with(body, "who", json_text(d.id)), kA),
       "rule: the approval is for a different group or person"},
      {"made in the commit's epoch", sign(with(body, "epoch", json_uint(kEpoch)), kA), "ok"},
      {"from a later epoch", sign(with(body, "epoch", json_uint(kEpoch + 1)), kA),
       "rule: the approval is from a later epoch"},
      {"expires exactly at T", sign(with(body, "exp", json_uint(kT)), kA), "ok"},
      {"expired (before already used)",
       sign(with(with(body, "exp", json_uint(kT - 1)), "request", json_text("c3BlbnQ")), kA),
       "rule: the approval expired"},
      {"already used", sign(with(body, "request", json_text("c3BlbnQ")), kA),
       "rule: that approval was already used"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::string got =
        kind_and_text(check_add_approval(state, group, ext, cs.approval, c.id, kEpoch, kT));
    // Only the start is compared for undecided results, as the text may go on with details of the
    // failed lookup.
    if (cs.want.starts_with("undecided"))
      EXPECT_TRUE(got.starts_with(cs.want)) << got;
    else
      EXPECT_EQ(got, cs.want);
  }
}

// Adds a group of three people and five devices, with helpers that build commits on it. a's kA2 is
// still in the group although a's chain dropped it 4,000 s before T.
struct GroupsCommitRules : GroupsRules {
  // Order matters: the case where the last admin is removed erases the first entry to leave a with
  // kA2 alone.
  std::vector<MemberDevice> members() const {
    return {{a.id, kA.public_key()},
            {a.id, kA2.public_key()},
            {b.id, kB.public_key()},
            {b.id, kB2.public_key()},
            {me.id, kM.public_key()}};
  }
  // A commit whose extension is what every device derives for it.
  CommitChange change(const std::string& committer, std::vector<MemberDevice> added,
                      std::vector<RemovedDevice> removed) const {
    CommitChange ch;
    ch.group = group;
    ch.committer = committer;
    ch.members_before = members();
    ch.added = std::move(added);
    ch.removed = std::move(removed);
    ch.old_extension = old_ext();
    ch.epoch = kEpoch;
    // People are compared as sets, not devices. Someone stays in after while any of their devices
    // remains: removing b's kB2 keeps b through kB, so b's since and the admins needn't change.
    PersonSet before, after;
    for (const MemberDevice& m : ch.members_before) before.insert(m.account_id);
    for (const MemberDevice& m : ch.members_before) {
      bool gone = false;
      for (const RemovedDevice& r : ch.removed)
        gone = gone || (r.account_id == m.account_id && r.device_key == m.device_key);
      if (!gone) after.insert(m.account_id);
    }
    for (const MemberDevice& m : ch.added) after.insert(m.account_id);
    // Derived from the lists as they stand now. A case that edits members_before or old_extension
    // afterwards keeps this result unless it sets new_extension again.
    ch.new_extension = next_group_extension(ch.old_extension, before, after, kEpoch);
    return ch;
  }
  // b, who isn't an admin, adds c with a's approval. Marking it used means an entry in used under
  // the request's base64url form, holding the approval's own expiry, kT + 1000.
  CommitChange approved_add(bool mark_used) const {
    CommitChange ch = change(b.id, {{c.id, kC.public_key()}}, {});
    ch.new_extension.approval = envelope_to_json(sign(approval_body(), kA));
    if (mark_used) ch.new_extension.used[lv::base64url_encode(request)] = kT + 1000;
    return ch;
  }
};

TEST_F(GroupsCommitRules, FirstBrokenRule) {
  struct Case {
    const char* name;
    CommitChange change;
    std::string want;
  };
  std::vector<Case> cases;
  // Takes the commit by value and moves it into the table, so a case that needs its commit again
  // has to copy it first.
  auto add = [&](const char* name, CommitChange ch, std::string want) {
    cases.push_back({name, std::move(ch), std::move(want)});
  };
  add("an admin adds a person", change(a.id, {{c.id, kC.public_key()}}, {}), "ok");
  add("an admin adds three people at once",
      change(a.id, {{c.id, kC.public_key()}, {d.id, kD.public_key()}}, {}), "ok");
  add("a device that isn't on its account", change(a.id, {{c.id, kX.public_key()}}, {}),
      "rule: a commit added a device that isn't @c.test's, or was removed from the account");
  // An added device can't be checked without its account's chain, so the commit is undecided, not
  // broken.
  add("a device whose account can't be fetched", change(a.id, {{unreachable, kX.public_key()}}, {}),
      "undecided: couldn't find @");
  {
    CommitChange ch = change(a.id, {}, {});
    ch.new_extension.kind = "direct";
    add("the kind changed", std::move(ch), "rule: a commit changed the group's kind or link");
  }
  {
    CommitChange ch = change(a.id, {}, {});
    ch.new_extension.replaces = Key32{1};
    add("the link changed", std::move(ch), "rule: a commit changed the group's kind or link");
  }
  {
    CommitChange ch = change(a.id, {}, {});
    // With a, b and me already there, this makes 29 people. since still lists only three, so the
    // size rule has to be checked before the since rule for this text to come out.
    for (int i = 0; i < 26; ++i) ch.members_before.push_back({"gv:p" + std::to_string(i), Key32{}});
    ch.new_extension = ch.old_extension;
    add("26 people after", std::move(ch), "rule: a commit went over 25 people or 250 devices");
  }
  {
    CommitChange ch = change(a.id, {}, {});
    // 5 + 246 = 251 devices, one over. They all belong to me, so the number of people stays at
    // three and only the device limit can break.
    for (int i = 0; i < 246; ++i) ch.members_before.push_back({me.id, Key32{uint8_t(i), 1}});
    add("251 devices after", std::move(ch), "rule: a commit went over 25 people or 250 devices");
  }
  {
    CommitChange ch = change(a.id, {}, {});
    // 5 + 245 = 250 devices, exactly the limit. These made-up keys aren't on me's chain and the
    // commit still passes: devices already in the group aren't checked the way added ones are.
    for (int i = 0; i < 245; ++i) ch.members_before.push_back({me.id, Key32{uint8_t(i), 1}});
    add("250 devices after", std::move(ch), "ok");
  }
  add("a member removes someone else's current device",
      change(b.id, {}, {{a.id, kA.public_key(), b.id}}),
      "rule: @b.test removed someone without being an admin");
  add("a member removes their own device", change(b.id, {}, {{b.id, kB2.public_key(), b.id}}),
      "ok");
  // b isn't an admin, but kA2 left a's chain more than an hour before T, so any member may clear
  // it out. Compare kA above, which is still current.
  add("a member removes a device its account dropped",
      change(b.id, {}, {{a.id, kA2.public_key(), b.id}}), "ok");
  {
    CommitChange ch = change(a.id, {{c.id, kC.public_key()}}, {});
    // Overwrites the value change() derived for c. The commit's own epoch, 10, isn't the since a
    // newcomer gets.
    ch.new_extension.since[c.id] = kEpoch;
    add("since doesn't follow", std::move(ch),
        "rule: a commit's member list (since) doesn't match who's in the group");
  }
  {
    CommitChange ch = change(a.id, {}, {});
    ch.new_extension.admins.clear();
    add("no admin left", std::move(ch), "rule: a commit left the group's admins wrong");
  }
  {
    CommitChange ch = change(a.id, {}, {});
    ch.new_extension.admins.push_back(c.id);
    add("an admin who isn't in the group", std::move(ch),
        "rule: a commit left the group's admins wrong");
  }
  {
    CommitChange ch = change(a.id, {}, {});
    // r1 expires exactly at T and so is still live, while r2 ran out a second earlier. Dropping r1
    // is what breaks the rule; the next case drops an entry like r2 alone and passes.
    ch.old_extension.used = {{"r1", kT}, {"r2", kT - 1}};
    ch.new_extension.used = {};
    add("a live approval dropped", std::move(ch),
        "rule: a commit dropped an add approval that hadn't expired");
  }
  {
    CommitChange ch = change(a.id, {}, {});
    ch.old_extension.used = {{"r2", kT - 1}};
    ch.new_extension.used = {};
    add("an expired approval dropped", std::move(ch), "ok");
  }
  {
    CommitChange ch = change(b.id, {}, {});
    ch.new_extension.hub = "elsewhere.test";
    add("a member moves the hub", std::move(ch), "rule: only an admin can move the group");
  }
  {
    CommitChange ch = change(a.id, {}, {});
    ch.new_extension.hub = "elsewhere.test";
    add("an admin moves the hub", std::move(ch), "ok");
  }
  {
    CommitChange ch = change(b.id, {}, {});
    ch.new_extension.admins = {a.id, b.id};
    add("a member makes themself admin", std::move(ch),
        "rule: only an admin can change who's an admin");
  }
  {
    // a's remaining device in the group is the one its account dropped.
    CommitChange ch = change(b.id, {}, {{a.id, kA2.public_key(), b.id}});
    // Without kA, a's only device in the group is kA2, so removing it takes a out altogether. The
    // extension has to be derived again below, since change() still counted a as a member.
    ch.members_before.erase(ch.members_before.begin());
    ch.new_extension =
        next_group_extension(ch.old_extension, {a.id, b.id, me.id}, {b.id, me.id}, kEpoch);
    CommitChange other = ch;
    // b and me have the same since, so the tie is settled inside next_group_extension. The test
    // reads its choice and names the other person in the second commit. Both the copy and this
    // read must come before ch is moved away.
    std::string successor = ch.new_extension.admins.at(0);
    other.new_extension.admins = {successor == b.id ? me.id : b.id};
    add("a member removes the last admin; the longest-standing takes over", std::move(ch), "ok");
    add("... but naming anyone else", std::move(other),
        "rule: only an admin can change who's an admin");
  }
  add("a member adds without an approval", change(b.id, {{c.id, kC.public_key()}}, {}),
      "rule: @b.test added @c.test without an admin's approval");
  add("a member adds with an approval", approved_add(true), "ok");
  add("... not marked used", approved_add(false), "rule: the approval wasn't marked used");
  {
    CommitChange ch = approved_add(true);
    // An approval that already stood in the old extension counts as none: a new add needs a new
    // one.
    ch.old_extension.approval = ch.new_extension.approval;
    add("... reusing the previous commit's approval", std::move(ch),
        "rule: @b.test added @c.test without an admin's approval");
  }
  {
    CommitChange ch = approved_add(true);
    ch.new_extension.approval = json_text("not an envelope");
    add("... a malformed approval", std::move(ch), "rule: a malformed approval: signed: ");
  }
  {
    // The approval covers c only, but the limit of one person is reported first.
    CommitChange ch = change(b.id, {{c.id, kC.public_key()}, {d.id, kD.public_key()}}, {});
    ch.new_extension.approval = envelope_to_json(sign(approval_body(), kA));
    add("a member adds two people", std::move(ch),
        "rule: a member who isn't an admin can add one person at a time");
  }
  {
    CommitChange ch = change(b.id, {}, {});
    ch.old_extension.approval = envelope_to_json(sign(approval_body(), kA));
    // An unchanged approval left in the extension isn't a new use, so b may commit without adding
    // anyone. The next case differs only in that the old extension had none.
    ch.new_extension.approval = ch.old_extension.approval;
    add("a member carries the old approval over", std::move(ch), "ok");
  }
  {
    CommitChange ch = change(b.id, {}, {});
    ch.new_extension.approval = envelope_to_json(sign(approval_body(), kA));
    add("a member sets an approval without adding", std::move(ch),
        "rule: an approval used without an Add");
  }
  {
    CommitChange ch = change(b.id, {}, {});
    // Spending shows in used as well as in approval: a new entry there without an add breaks the
    // same rule.
    ch.new_extension.used["fresh"] = kT + 5;
    add("a member spends an approval without adding", std::move(ch),
        "rule: an approval used without an Add");
  }

  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::string got = kind_and_text(check_commit_rules(state, kT, cs.change));
    // A wanted text ending in a space or "@" is a prefix; what follows, a parser's message or an
    // account's name, isn't pinned.
    if (cs.want.back() == ' ' || cs.want.ends_with("@"))
      EXPECT_TRUE(got.starts_with(cs.want)) << got;
    else
      EXPECT_EQ(got, cs.want);
  }
}

// Direct chats have no admins, and their extension is expected to stay as it was apart from the
// hub.
TEST_F(GroupsCommitRules, DirectChats) {
  GroupExtension direct;
  direct.kind = "direct";
  direct.hub = "hs.test";
  direct.since = {{b.id, 0}, {me.id, 0}};
  // The new extension is a plain copy of the old one, not derived, so membership changes leave
  // since untouched.
  auto make = [&](std::vector<MemberDevice> added, std::vector<RemovedDevice> removed) {
    CommitChange ch;
    ch.group = group;
    ch.committer = b.id;
    ch.members_before = {
        {b.id, kB.public_key()}, {b.id, kB2.public_key()}, {me.id, kM.public_key()}};
    ch.added = std::move(added);
    ch.removed = std::move(removed);
    ch.old_extension = direct;
    ch.new_extension = direct;
    ch.epoch = kEpoch;
    return ch;
  };
  // b may move the hub here, though in a group that takes an admin.
  CommitChange moved = make({}, {});
  moved.new_extension.hub = "elsewhere.test";
  EXPECT_EQ(kind_and_text(check_commit_rules(state, kT, moved)), "ok");
  // b removes the other side's only device and passes, with since still listing both people.
  EXPECT_EQ(
      kind_and_text(check_commit_rules(state, kT, make({}, {{me.id, kM.public_key(), b.id}}))),
      "ok");
  EXPECT_EQ(kind_and_text(check_commit_rules(state, kT, make({{c.id, kC.public_key()}}, {}))),
            "rule: a commit added a third person to a direct chat");
  // Even one of the chat's own two people can't be made an admin.
  CommitChange admins = make({}, {});
  admins.new_extension.admins = {b.id};
  EXPECT_EQ(kind_and_text(check_commit_rules(state, kT, admins)),
            "rule: a commit changed a direct chat's settings");
}

TEST_F(GroupsCommitRules, DeviceTimesAroundT) {
  // Removed 3,000 s before T still counts (within the hour); 4,000 s doesn't.
  TestChain e{kX, "e.test", 1000000};
  // The removals are written in time order, kE3 at 1,996,000 and kE2 at 1,997,000. With an hour's
  // allowance the line falls at 2,000,000 - 3,600 = 1,996,400, between the two.
  SigningKey kE2 = key_from(9), kE3 = key_from(10);
  e.add(kX, kE2, 1500000)
      .add(kX, kE3, 1500000)
      .remove(kX, kE3, kT - 4000)
      .remove(kX, kE2, kT - 3000);
  // e isn't among the chains the fixture stored, so it has to be held before the commits that add
  // its devices are checked.
  hold_chain(state, e);
  EXPECT_EQ(
      kind_and_text(check_commit_rules(state, kT, change(a.id, {{e.id, kE2.public_key()}}, {}))),
      "ok");
  EXPECT_EQ(
      kind_and_text(check_commit_rules(state, kT, change(a.id, {{e.id, kE3.public_key()}}, {}))),
      "rule: a commit added a device that isn't @e.test's, or was removed from the account");
}

}  // namespace
