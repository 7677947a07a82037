// One inbox batch of 1,000 (and one of 10,000) application messages in 10
// groups, applied and saved, as a poll hands it over: the reply's JSON text is parsed, every
// delivery is decrypted, checked and stored, then the profile is written.
// Reports items per second and the shares of MLS, JSON and saving; the MLS
// and JSON shares come from the same work done alone on the same state.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "accept_all_devices.h"
#include "account.h"
#include "api.h"
#include "client/group_state.h"
#include "client/membership.h"
#include "client/mod.h"
#include "client/store.h"
#include "client/sync.h"
#include "identity.h"
#include "json.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "mls.h"
#include "signed.h"

namespace fs = std::filesystem;
using namespace lorvane;
using Clock = std::chrono::steady_clock;

namespace {

// Each batch size gets one prepared profile with ten groups and one ready-made inbox reply, and
// the benchmark times parsing, applying and saving that reply. The setup plays both ends of the
// conversation: a peer identity with its own MLS storage encrypts, while the account under test
// holds the receiving state. Decrypting uses up MLS message keys and applying changes the chats,
// so the starting state is snapshotted at the end of setup and put back before every pass. The MLS
// and JSON shares come from a second, untimed pass over the same messages.
constexpr int kGroups = 10;

// A one-entry account chain: the device, the home, the handle and a recovery key.
std::vector<SignedEnvelope> genesis_chain(const SigningKey& device, const std::string& name) {
  JsonValue ops = JsonValue::array(
      {json_object({{"op", json_text("add-device")},
                    {"key", json_bytes32(device.public_key())},
                    {"name", json_text("first")}}),
       json_object({{"op", json_text("set-home")}, {"home", json_text("hs.test")}}),
       json_object({{"op", json_text("set-handle")}, {"handle", json_text(name + ".hs.test")}}),
       json_object({{"op", json_text("set-recovery")},
                    {"next", json_bytes32(recovery_commitment(
                                 derive_recovery_seed(lv::random_bytes(16)), 1))}})});
  std::vector<SignedEnvelope> chain;
  // The entry is signed with the same device key that its add-device operation introduces, so the
  // chain can be checked from its own contents. It is dated a day back, which puts it before
  // everything else in the batch's profile.
  chain.push_back(sign_object("chain-entry",
                              json_object({{"seq", json_uint(0)},
                                           {"ts", json_uint(server_now() - 86400)},
                                           {"ops", std::move(ops)}}),
                              device)
                      .value());
  return chain;
}

// What one batch size needs, built once and reused. messages and plaintexts run in delivery order,
// so equal indexes belong together; snapshot and chats hold the state from before the first
// delivery is applied.
struct Batch {
  AccountState me;
  std::string reply;                // the inbox reply as the homeserver sends it
  std::vector<lv::Bytes> messages;  // the MLS bytes of every delivery
  std::vector<lv::Bytes> plaintexts;
  lv::Secret snapshot;
  ChatMap chats;
};

// Returns a Batch pointer just so that make_batch can write "return fail(...)"; abort ends the
// process first.
Batch* fail(const lv::Error& e) {
  fprintf(stderr, "setup: %s\n", e.text().c_str());
  abort();
}

// Builds the account, the peer and the groups, then per_group messages for each of the kGroups
// groups. With per_group 100 that is 1,000 deliveries.
Batch* make_batch(int per_group) {
  auto* b = new Batch;
  // The process id and the size keep parallel runs and the two batch sizes in separate folders;
  // leftovers under the same name are cleared first.
  const fs::path dir = fs::temp_directory_path() /
                       ("bench-sync-" + std::to_string(getpid()) + "-" + std::to_string(per_group));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string my_id = account_id_for(lv::view(std::string("bench me")));
  SigningKey peer_device = SigningKey::generate();
  const std::vector<SignedEnvelope> peer_chain = genesis_chain(peer_device, "peer");
  // The peer's id is derived from the first entry of its chain, so the chain has to exist before
  // the id does.
  const std::string peer_id = account_id_for(lv::view(envelope_json_text(peer_chain[0])));
  SigningKey device = SigningKey::generate();
  ApiSession session = new_api_session("http://127.0.0.1:9");
  session.set_client_base(std::string("http://127.0.0.1:9/api/v1/"));
  b->me = new_account_state(dir, std::move(session), "hs.test", my_id, "me.hs.test", device,
                            new_mls_identity(my_id, device, std::nullopt).value());
  b->me.runtime.device_sync_due.clear();
  b->me.peers[peer_id] = Contact{"peer.hs.test", std::nullopt, ContactState::contact};
  // The sender's chain as a user's profile holds it after the first fetch of the hour; without
  // it every delivery would ask the (unreachable) server for the sender's devices.
  KnownAccount& known = b->me.known_accounts[peer_id];
  known.chain = clone_signed_envelopes(peer_chain);
  known.handle = "peer.hs.test";
  known.home = "hs.test";
  known.checked = {{validate_steps(peer_chain).value(), server_now()}};
  MlsIdentity peer = new_mls_identity(peer_id, peer_device, std::nullopt).value();

  JsonValue items = JsonValue::array();
  int cursor = 0;
  std::vector<lv::Bytes> groups;
  for (int g = 0; g < kGroups; ++g) {
    lv::Bytes gid = lv::random_bytes(32);
    GroupExtension ext;
    ext.kind = "group";
    ext.hub = "hs.test";
    ext.admins = {my_id};
    ext.since[my_id] = 0;
    (void)create_mls_group(b->me.mls_identity, gid, ext).value();
    // An MLS group starts at epoch 0 and its first commit makes epoch 1, so the peer's entry is 1,
    // the same epoch the deliveries below carry.
    ext.since[peer_id] = 1;
    lv::Bytes kp = generate_key_package(peer, 1, false).value().at(0);
    DeviceCommit commit = commit_device_changes(b->me.mls_identity, gid, {kp}, {}, ext).value();
    // The account's own commit takes effect when merged. Without this its group would stay at
    // epoch 0 and couldn't read what the peer encrypts in epoch 1.
    if (auto m = merge_pending_commit(*b->me.mls_identity.storage, gid); !m.ok()) {
      fprintf(stderr, "merge: %s\n", m.error().text().c_str());
      abort();
    }
    std::optional<std::string> inviter;
    // Puts the group into the peer's own storage, from which the message loop loads it to encrypt.
    auto joined = handle_welcome(
        *peer.storage, *commit.welcome_bytes, peer,
        accept_all_devices({device.public_key(), peer_device.public_key()}), inviter);
    if (!joined.ok()) return fail(joined.error());
    Chat chat;
    chat.kind = ChatKind::group;
    chat.group = gid;
    b->me.chats["g:" + lv::base64url_encode(gid)] = std::move(chat);
    groups.push_back(gid);
  }
  // Messages interleaved across the groups, as a busy inbox has them.
  for (int i = 0; i < per_group; ++i) {
    // With per_group 100, cursors 1 to 10 carry message 0 of groups 0 to 9, cursors 11 to 20 carry
    // message 1, and so on up to 1000.
    for (int g = 0; g < kGroups; ++g) {
      JsonValue content =
          json_object({{"t", json_text("text")},
                       {"id", JsonValue::bytes(lv::random_bytes(16))},
                       {"ts", json_uint(1700000000 + i)},
                       {"body", json_text("message " + std::to_string(i) +
                                          " of a busy afternoon in group " + std::to_string(g))}});
      JsonValue body = json_object({{"id", json_text(peer_id)},
                                    {"group", JsonValue::bytes(groups[g])},
                                    {"ts", json_uint(1700000000 + i)},
                                    {"c", std::move(content)}});
      std::string text = envelope_json_text(sign_object("app-message", body, peer_device).value());
      auto sender = load_mls_group(*peer.storage, groups[g]);
      if (!sender.ok()) return fail(sender.error());
      auto data = sender->encrypt(lv::view(text));
      if (!data.ok()) return fail(data.error());
      // Encrypting moves the sender's ratchet forward. The group is loaded afresh for each
      // message, so without storing it back the next one would reuse the same key generation.
      if (auto s = store_mls_group(*peer.storage, *sender); !s.ok()) return fail(s.error());
      b->plaintexts.push_back(lv::to_bytes(text));
      // This copy must come before the bytes are moved into the delivery below.
      b->messages.push_back(*data);
      JsonValue delivery = json_object({{"id", JsonValue::bytes(lv::random_bytes(16))},
                                        {"from", json_text(peer_id)},
                                        {"kind", json_text("mls")},
                                        {"mls", json_text("app")},
                                        {"group", JsonValue::bytes(groups[g])},
                                        {"epoch", json_uint(1)},
                                        {"data", JsonValue::bytes(std::move(*data))}});
      items.push_element(json_object(
          {{"cursor", json_text(std::to_string(++cursor))}, {"delivery", std::move(delivery)}}));
    }
  }
  b->reply = write_json_text(json_object({{"items", std::move(items)}})).value();
  // Taken once the groups are at epoch 1 and before the account has decrypted a message, so each
  // restore makes the whole batch readable again.
  b->snapshot = dump_mls_state(*b->me.mls_identity.storage);
  b->chats = b->me.chats;
  return b;
}

Batch& batch(int per_group) {
  static std::map<int, Batch*> made;
  // A reference into the map, so the pointer assigned below is kept and later repetitions of the
  // same size skip the setup.
  Batch*& b = made[per_group];
  if (!b) b = make_batch(per_group);
  return *b;
}

// Puts back the MLS store and the chats, and empties the signed originals and events a pass leaves
// behind. Call it with the timer paused, before each pass over the messages.
void restore(Batch& b) {
  (void)load_mls_state(*b.me.mls_identity.storage, b.snapshot);
  b.me.chats = b.chats;
  b.me.signed_originals.clear();
  b.me.runtime.events.clear();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_ApplyAndSaveBatch(benchmark::State& state) {
  // The argument counts messages over all groups: 1000 gives 100 per group.
  const int per_group = static_cast<int>(state.range(0)) / kGroups;
  Batch& b = batch(per_group);
  double total = 0, mls = 0, json = 0, save = 0;
  size_t applied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    restore(b);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    JsonValue reply = parse_json_bytes(b.reply).value();
    const auto t1 = Clock::now();
    std::vector<ClientEvent> events =
        apply_inbox_items(b.me, *json_get_array(reply, "items").value());
    const auto t2 = Clock::now();
    // Marks the run as failed, so that a save that broke off early doesn't pass for a quick one.
    if (!save_finished_work(b.me).ok()) state.SkipWithError("save failed");
    const auto t3 = Clock::now();
    applied = events.size();

    // The same decryption alone, and the JSON of the contents alone.
    state.PauseTiming();
    // The timed pass has used up the message keys, so the same ciphertexts need the snapshot again
    // before they can be decrypted.
    restore(b);
    const auto m0 = Clock::now();
    for (const lv::Bytes& m : b.messages) {
      benchmark::DoNotOptimize(
          process_mls_message(*b.me.mls_identity.storage, m, expected_application_message_error));
    }
    const auto m1 = Clock::now();
    for (const lv::Bytes& p : b.plaintexts) {
      auto env = parse_signed_envelope_bytes(p);
      benchmark::DoNotOptimize(parse_json_bytes(env.value().b));
    }
    const auto j1 = Clock::now();
    state.ResumeTiming();

    total += seconds(t3 - t0);
    mls += seconds(m1 - m0);
    // Parsing the reply is part of the timed total; parsing the contents is measured in the
    // separate pass and added to it.
    json += seconds(t1 - t0) + seconds(j1 - m1);
    save += seconds(t3 - t2);
  }
  const double n = static_cast<double>(state.iterations());
  // Three passes over 1,000 messages in 1.5 s in total give 2,000 items per second.
  state.counters["items_per_s"] = benchmark::Counter(kGroups * per_group * n / total);
  // The MLS time is measured outside the total it is divided by, so the shares are estimates and
  // needn't add up to 1.
  state.counters["mls_share"] = mls / total;
  state.counters["json_share"] = json / total;
  state.counters["save_share"] = save / total;
  state.counters["events"] = static_cast<double>(applied);
}

}  // namespace

// Arguments should be multiples of kGroups, or the division drops the remainder. Wall time is
// reported, to match the clock used for the shares.
BENCHMARK(BM_ApplyAndSaveBatch)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(7);
BENCHMARK_MAIN();
