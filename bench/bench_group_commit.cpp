// Receiving one commit in a full group (25 people, 250 devices): the core's
// apply_commit (the group rules, merging, the chat's bookkeeping and notes)
// beside the MLS library processing and merging the same commit bare. Three
// commits: an admin removing a person with 10 devices, an admin change, and
// a member's approved add of a person with 10 devices. Every chain the rules
// ask for is held as fetched fresh, so nothing goes to a homeserver.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account.h"
#include "client/groups.h"
#include "client/membership.h"
#include "client/sync.h"
#include "identity.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "mls.h"

namespace {

using namespace lorvane;

// The first call to world() builds one group in memory and records three commits made in turn,
// each stored with a snapshot of the receiver's MLS storage and chats from just before it. The
// timing functions look a case up by name and put its snapshot back, because applying a commit
// moves the receiver on to the next epoch. A commit has to be merged by its maker and followed by
// the other two held accounts before the next is made, since each builds on the epoch the last one
// left. The helpers that check a setup step abort the process when it fails, so nothing is timed
// on a half-built group.
constexpr int kPeople = 25;
constexpr int kVictimDevices = 10;  // person 24
// 24 people share the other 240 devices: person 0 (the admin) has 10 like
// everyone else.
constexpr int kDevicesEach = 10;

// A person's keys are indexed by device number, and keys[0] also signs the chain. The id is
// derived from the chain's first entry, so changing that entry gives a different person.
struct Person {
  std::string id;
  std::vector<SigningKey> keys;
  std::vector<SignedEnvelope> chain;
};

// Puts everything into a single entry with seq 0: one add-device for each key, then home, handle
// and recovery.
Person make_person(int n, int devices) {
  Person p;
  for (int d = 0; d < devices; ++d) p.keys.push_back(SigningKey::generate());
  JsonValue ops = JsonValue::array();
  for (int d = 0; d < devices; ++d)
    ops.push_element(json_object({{"op", json_text("add-device")},
                                  {"key", json_bytes32(p.keys[d].public_key())},
                                  {"name", json_text("d" + std::to_string(d))}}));
  ops.push_element(json_object({{"op", json_text("set-home")}, {"home", json_text("hs.test")}}));
  ops.push_element(json_object({{"op", json_text("set-handle")},
                                {"handle", json_text("p" + std::to_string(n) + ".hs.test")}}));
  ops.push_element(json_object(
      {{"op", json_text("set-recovery")},
       {"next", json_bytes32(recovery_commitment(derive_recovery_seed(lv::Bytes(16, 0x42)), 1))}}));
  // The signer is one of the devices this same entry adds, so the chain vouches for itself from
  // its first entry.
  p.chain.push_back(
      sign_object(
          "chain-entry",
          json_object({{"seq", json_uint(0)}, {"ts", json_uint(1000)}, {"ops", std::move(ops)}}),
          p.keys[0])
          .value());
  // The id is computed from the signed envelope's text, so this has to come after the entry is in
  // the chain.
  p.id = account_id_for(lv::view(envelope_json_text(p.chain[0])));
  return p;
}

// Stores the chain together with its already validated steps, so validation is paid for here in
// the setup. The time beside the steps is the largest uint64_t, which no clock reading can pass.
void hold(AccountState& a, const Person& p) {
  KnownAccount& k = a.known_accounts[p.id];
  k.chain = clone_signed_envelopes(p.chain);
  k.checked = {{validate_steps(p.chain).value(), std::numeric_limits<uint64_t>::max()}};
  k.handle = "p.hs.test";
  k.home = "hs.test";
}

// Builds an account around one of the person's existing device keys, so its MLS identity matches a
// key their chain lists. The session points at a loopback port and is there only because the state
// needs one.
std::unique_ptr<AccountState> device_state(const Person& p, int device) {
  const SigningKey& key = p.keys[device];
  return std::make_unique<AccountState>(
      new_account_state({}, new_api_session("http://127.0.0.1:9"), "hs.test", p.id, "p.hs.test",
                        key, new_mls_identity(p.id, key, std::nullopt).value()));
}

// One received commit and the receiver's state just before it.
struct Case {
  lv::Bytes commit;
  MlsStorage::Map before;
  ChatMap chats;
};

// The three accounts are separate members of the same group, each with its own storage. A std::map
// keeps the references the benchmarks take into cases valid.
struct World {
  std::vector<Person> people;
  std::unique_ptr<AccountState> admin, member, receiver;
  lv::Bytes group;
  std::string chat;
  std::map<std::string, Case> cases;
};

// Makes a key package for a device that is added but never acts. The identity is local and goes
// away on return, so a device that must later open a welcome needs a package from its own lasting
// identity instead.
lv::Bytes package_of(const Person& p, int device) {
  MlsIdentity mls = new_mls_identity(p.id, p.keys[device], std::nullopt).value();
  return generate_key_package(mls, 1, false).value().at(0);
}

// Lets an account enter the group from a welcome, under the checks the core builds for that
// account. The inviter it reports isn't used.
void join(AccountState& a, const lv::Bytes& welcome) {
  std::optional<std::string> inviter;
  auto joined = handle_welcome(*a.mls_identity.storage, welcome, a.mls_identity,
                               welcome_checks_for(a), inviter);
  if (!joined.ok()) {
    std::fprintf(stderr, "join: %s\n", joined.error().text().c_str());
    std::abort();
  }
}

// The others follow a commit that `by` made and merged.
void follow(World& w, AccountState& by, const lv::Bytes& commit) {
  for (AccountState* a : {w.admin.get(), w.member.get(), w.receiver.get()}) {
    // The maker already reached the new epoch by merging its own pending commit, so it is skipped.
    if (a == &by) continue;
    // The callback accepts any change: this only brings the MLS state forward, and leaves the
    // account's chats as they were.
    auto r = process_mls_message(*a->mls_identity.storage, commit,
                                 [](const CommitChange&) -> lv::Status { return {}; });
    if (!r.ok()) {
      std::fprintf(stderr, "follow: %s\n", r.error().text().c_str());
      std::abort();
    }
  }
}

// Derives the extension for a change of people from what the account holds now. It has to be
// called before the commit is made, as both the old extension and the epoch are read from the
// current group state.
GroupExtension next_extension(AccountState& a, const lv::Bytes& group, const PersonSet& before,
                              const PersonSet& after) {
  auto old = load_group_extension(*a.mls_identity.storage, group);
  auto epoch = group_epoch(*a.mls_identity.storage, group);
  if (!old.ok() || !epoch.ok()) {
    std::fprintf(stderr, "%s: %s\n", a.handle.c_str(),
                 (old.ok() ? epoch.error() : old.error()).text().c_str());
    std::abort();
  }
  return next_group_extension(*old, before, after, *epoch);
}

// Takes the maker's fresh commit, still pending on its side, and leaves all three accounts in the
// epoch after it.
void record(World& w, const std::string& name, AccountState& by, DeviceCommit commit) {
  // The snapshot comes before follow(), which processes this very commit on the receiver; taken
  // later, it would hold a state where the commit is already applied.
  Case c{commit.commit_bytes, w.receiver->mls_identity.storage->snapshot(), w.receiver->chats};
  if (!merge_pending_commit(*by.mls_identity.storage, w.group).ok()) std::abort();
  follow(w, by, commit.commit_bytes);
  w.cases.emplace(name, std::move(c));
}

World& world() {
  // Built once and kept for the life of the process. The library may call a benchmark function
  // several times while it settles on an iteration count, and those calls share this setup.
  static World* w = [] {
    auto* out = new World;
    World& x = *out;
    for (int n = 0; n < kPeople; ++n)
      x.people.push_back(make_person(n, n == 24 ? kVictimDevices : kDevicesEach));
    x.admin = device_state(x.people[0], 0);
    x.receiver = device_state(x.people[1], 0);
    x.member = device_state(x.people[2], 0);
    for (AccountState* a : {x.admin.get(), x.receiver.get(), x.member.get()})
      for (const Person& p : x.people) hold(*a, p);
    for (const Person& p : x.people)
      if (p.id != x.receiver->id)
        x.receiver->peers[p.id] = Contact{"p.hs.test", std::nullopt, ContactState::contact};

    x.group = lv::random_bytes(32);
    x.chat = group_chat_id(x.group);
    GroupExtension ext;
    ext.kind = "group";
    ext.hub = "hs.test";
    ext.admins = {x.people[0].id};
    // The creator is admin since epoch 0, the epoch a new MLS group starts in.
    ext.since = {{x.people[0].id, 0}};
    (void)create_mls_group(x.admin->mls_identity, x.group, ext).value();
    std::vector<lv::Bytes> packages;
    PersonSet everyone;
    for (const Person& p : x.people) {
      everyone.insert(p.id);
      for (size_t d = 0; d < p.keys.size(); ++d) {
        // The admin's own device is in the group by creating it, so 249 packages are collected for
        // the 250 devices.
        if (&p == &x.people[0] && d == 0) continue;
        // The receiver and the member use their own identities here, because opening the welcome
        // takes the private keys that belong to these packages.
        if (&p == &x.people[1] && d == 0)
          packages.push_back(
              generate_key_package(x.receiver->mls_identity, 1, false).value().at(0));
        else if (&p == &x.people[2] && d == 0)
          packages.push_back(generate_key_package(x.member->mls_identity, 1, false).value().at(0));
        else
          packages.push_back(package_of(p, static_cast<int>(d)));
      }
    }
    DeviceCommit add =
        commit_device_changes(x.admin->mls_identity, x.group, packages, {},
                              next_extension(*x.admin, x.group, {x.people[0].id}, everyone))
            .value();
    // The admin merges first, so that its group is in the epoch the two welcomes lead into.
    if (!merge_pending_commit(*x.admin->mls_identity.storage, x.group).ok()) std::abort();
    join(*x.receiver, *add.welcome_bytes);
    join(*x.member, *add.welcome_bytes);
    // core_apply looks this chat up after each commit, so it has to be in the receiver's chats
    // before the first snapshot is taken.
    Chat chat;
    chat.kind = ChatKind::group;
    chat.group = x.group;
    chat.name = "Full";
    insert_chat(x.receiver->chats, x.chat, std::move(chat));

    // An admin change: person 3 made an admin.
    GroupExtension admins = load_group_extension(*x.admin->mls_identity.storage, x.group).value();
    admins.admins.push_back(x.people[3].id);
    record(x, "admin change", *x.admin,
           commit_device_changes(x.admin->mls_identity, x.group, {}, {}, admins).value());

    // The admin removes person 24 with their 10 devices.
    const Person& victim = x.people[24];
    std::vector<MemberDevice> gone;
    // Removal names each device by person and public key, so all 10 are listed for the person to
    // be gone entirely.
    for (const SigningKey& k : victim.keys) gone.push_back({victim.id, k.public_key()});
    PersonSet fewer = everyone;
    fewer.erase(victim.id);
    record(x, "remove 10 devices", *x.admin,
           commit_device_changes(x.admin->mls_identity, x.group, {}, gone,
                                 next_extension(*x.admin, x.group, everyone, fewer))
               .value());

    // A member who isn't an admin adds them back with the admin's approval.
    const uint64_t epoch = group_epoch(*x.member->mls_identity.storage, x.group).value();
    lv::Bytes request = lv::random_bytes(16);
    // The same expiry goes into the signed approval and into the extension's used entry below. It
    // lies well past the setup, since core_apply passes the current time on every round.
    const uint64_t exp = server_now() + 86400;
    // Signed with person 0's first key, the one the admin account runs on, although the member
    // makes the commit.
    JsonValue approval =
        envelope_to_json(sign_object("add-approval",
                                     json_object({{"group", JsonValue::bytes(x.group)},
                                                  {"request", JsonValue::bytes(request)},
                                                  {"who", json_text(victim.id)},
                                                  {"by", json_text(x.people[0].id)},
                                                  {"epoch", json_uint(epoch)},
                                                  {"exp", json_uint(exp)}}),
                                     x.people[0].keys[0])
                             .value());
    std::vector<lv::Bytes> back;
    // The devices keep the keys the person's chain lists; only the key packages are new.
    for (int d = 0; d < kVictimDevices; ++d) back.push_back(package_of(victim, d));
    GroupExtension added = next_extension(*x.member, x.group, fewer, everyone);
    added.approval = clone_json_value(approval);
    // The request is entered under its base64url text, the same random bytes the approval carries.
    added.used[lv::base64url_encode(request)] = exp;
    record(x, "approved add of 10 devices", *x.member,
           commit_device_changes(x.member->mls_identity, x.group, back, {}, added).value());
    return out;
  }();
  return *w;
}

// Puts back only storage and chats. The receiver's other state, such as peers and known accounts,
// carries over between rounds and cases.
void restore(World& w, const Case& c) {
  w.receiver->mls_identity.storage->replace(c.before);
  w.receiver->chats = c.chats;
}

void core_apply(benchmark::State& state, const std::string& name) {
  World& w = world();
  const Case& c = w.cases.at(name);
  for (auto _ : state) {
    state.PauseTiming();
    restore(w, c);
    std::vector<ClientEvent> updates;
    state.ResumeTiming();
    lv::Status s = apply_commit(*w.receiver, w.group, c.commit, server_now(), updates);
    if (!s.ok()) state.SkipWithError(s.error().text().c_str());
    const Chat* chat = find_chat(w.receiver->chats, w.chat);
    // An ok status isn't enough: a chat left frozen means the commit wasn't taken as a normal one,
    // and its timing would describe another path.
    if (!chat || !chat->frozen.empty())
      state.SkipWithError(chat ? chat->frozen.c_str() : "no chat");
    benchmark::DoNotOptimize(updates);
  }
}

void bare_mls(benchmark::State& state, const std::string& name) {
  World& w = world();
  const Case& c = w.cases.at(name);
  restore(w, c);
  // Loaded once from the restored storage; each round works on a copy, so storage is neither read
  // nor written while timing.
  const mls::Group start = load_mls_group(*w.receiver->mls_identity.storage, w.group).value();
  // The copy of the group and the last round's result are made and dropped
  // while the timing is paused (the last ones after the loop, when it has
  // stopped): only the processing is timed.
  std::optional<mls::Group> g;
  // decltype only names the result type, so nothing is processed here while g is still empty.
  std::optional<decltype(g->process(c.commit))> processed;
  for (auto _ : state) {
    state.PauseTiming();
    processed.reset();
    g.emplace(start);
    state.ResumeTiming();
    processed.emplace(g->process(c.commit));
    if (!processed->ok()) {
      state.SkipWithError("process failed");
      break;
    }
    // The processed message can be of another kind, in which case get_if gives null.
    auto* staged = std::get_if<mls::StagedCommit>(&**processed);
    if (!staged || !staged->next) {
      state.SkipWithError("not a commit");
      break;
    }
    benchmark::DoNotOptimize(staged->next->epoch());
  }
}

// The library's own load, process, merge and store through its storage:
// what any receiver of a commit does at the least.
void bare_mls_stored(benchmark::State& state, const std::string& name) {
  World& w = world();
  const Case& c = w.cases.at(name);
  for (auto _ : state) {
    state.PauseTiming();
    restore(w, c);
    state.ResumeTiming();
    bool ok = w.receiver->mls_identity.storage->write([&](mls::Storage& s) {
      auto g = mls::load_group(s, w.group);
      if (!g.ok()) return false;
      auto processed = g->process(c.commit);
      if (!processed.ok()) return false;
      auto* staged = std::get_if<mls::StagedCommit>(&*processed);
      if (!staged || !staged->next) return false;
      // The staged commit already carries the group as it stands in the next epoch, so saving it
      // completes the merge.
      mls::Group next = *staged->next;
      return mls::save_group(s, next).ok();
    });
    if (!ok) {
      state.SkipWithError("process failed");
      break;
    }
  }
}

}  // namespace

// The string is the key into World::cases and must match the name given to record(), or at()
// throws. The order here is free, since each case carries its own snapshot.
BENCHMARK_CAPTURE(core_apply, remove_person_10_devices, std::string("remove 10 devices"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bare_mls, remove_person_10_devices, std::string("remove 10 devices"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bare_mls_stored, remove_person_10_devices, std::string("remove 10 devices"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(core_apply, admin_change, std::string("admin change"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bare_mls, admin_change, std::string("admin change"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bare_mls_stored, admin_change, std::string("admin change"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(core_apply, approved_add_10_devices, std::string("approved add of 10 devices"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bare_mls, approved_add_10_devices, std::string("approved add of 10 devices"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bare_mls_stored, approved_add_10_devices,
                  std::string("approved add of 10 devices"))
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
