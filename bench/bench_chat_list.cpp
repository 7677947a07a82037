// The "chats" reply for an account of 200 chats: 40 groups of 25 people and
// 160 direct chats, each with its MLS group in the store, holding 1,000 or
// 100,000 messages in all, mostly read. Answering means writing the reply's
// text from the account state; beside it, nlohmann-json writing the same
// reply built in advance, in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api.h"
#include "app.h"
#include "app/views.h"
#include "client/group_state.h"
#include "client/membership.h"
#include "client/mod.h"
#include "identity.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "mls.h"

using namespace lorvane;

namespace {

constexpr int kGroups = 40;
constexpr int kGroupPeople = 25;
constexpr int kDirect = 160;

// Account ids as real ones look: "gv:" and 24 base32 characters of a hash.
std::string account(int i) { return account_id_for(lv::to_bytes("person " + std::to_string(i))); }

lv::Bytes key_package_of(const std::string& id) {
  SigningKey k = SigningKey::generate();
  MlsIdentity m = new_mls_identity(id, k, std::nullopt).value();
  return generate_key_package(m, 1, false).value().at(0);
}

lv::Bytes make_group(AccountState& a, const std::string& kind,
                     const std::vector<std::string>& others, const std::vector<lv::Bytes>& kps) {
  lv::Bytes gid = lv::random_bytes(32);
  GroupExtension ext;
  ext.kind = kind;
  ext.hub = "hub.example";
  ext.admins = {a.id};
  ext.since[a.id] = 0;
  for (const std::string& o : others) ext.since[o] = 1;
  create_mls_group(a.mls_identity, lv::view(gid), ext).value();
  commit_device_changes(a.mls_identity, lv::view(gid), kps, {}, std::nullopt).value();
  if (!merge_pending_commit(*a.mls_identity.storage, lv::view(gid)).ok()) std::abort();
  return gid;
}

StoredMessage message_of(const AccountState& a, const std::string& peer, size_t n) {
  StoredMessage m;
  m.id = lv::base64url_encode(lv::random_bytes(16));
  m.out = n % 3 == 0;
  m.from = m.out ? a.id : peer;
  m.body = "message number " + std::to_string(n) + ", with a few words of text in it";
  m.ts = 1700000000 + n * 37;
  if (m.out) m.extras.change().read_by = {peer};
  if (n % 7 == 0) m.extras.change().reactions["\xF0\x9F\x91\x8D"] = {peer};
  return m;
}

// One account state per message count, built once: the MLS groups dominate.
struct Profile {
  AccountState a;
  std::vector<std::string> people;
  std::vector<lv::Bytes> group_kps, direct_kps;
};

Profile& base_profile() {
  static Profile* p = [] {
    auto* p = new Profile;
    SigningKey device = SigningKey::generate();
    std::string me = account(0);
    p->a = new_account_state({}, new_api_session("https://hs.example"), "hs.example", me, "me",
                             device, new_mls_identity(me, device, std::nullopt).value());
    for (int i = 1; i <= kDirect + kGroupPeople; ++i) {
      std::string id = account(i);
      p->people.push_back(id);
      p->a.peers[id] = Contact{"person" + std::to_string(i), std::nullopt, ContactState::contact};
    }
    // Group members are contacts of this account; their key packages are
    // used once per group they join.
    for (int g = 0; g < kGroups; ++g) {
      std::vector<std::string> others;
      std::vector<lv::Bytes> kps;
      for (int k = 0; k < kGroupPeople - 1; ++k) {
        others.push_back(p->people[(g * 7 + k) % p->people.size()]);
        kps.push_back(key_package_of(others.back()));
      }
      lv::Bytes gid = make_group(p->a, "group", others, kps);
      Chat c;
      c.kind = ChatKind::group;
      c.group = gid;
      c.name = "Group " + std::to_string(g);
      c.topic = "what group " + std::to_string(g) + " is about";
      p->a.chats["g:" + lv::base64url_encode(gid)] = std::move(c);
    }
    for (int d = 0; d < kDirect; ++d) {
      const std::string& peer = p->people[d];
      lv::Bytes gid = make_group(p->a, "direct", {peer}, {key_package_of(peer)});
      Chat c;
      c.peer = peer;
      c.group = gid;
      p->a.chats["d:" + peer] = std::move(c);
    }
    return p;
  }();
  return *p;
}

// Spreads `total` messages over the chats; all but the last one or two of
// every third chat are read.
void fill_messages(AccountState& a, size_t total) {
  size_t per_chat = total / a.chats.size();
  size_t i = 0;
  for (auto& [id, chat] : a.chats.change_all()) {
    std::string peer = chat.peer ? *chat.peer : a.peers.begin()->first;
    chat.messages.clear();
    chat.messages.reserve(per_chat);
    for (size_t n = 0; n < per_chat; ++n) chat.messages.push_back(message_of(a, peer, n));
    chat.seen = per_chat - (i % 3 == 0 ? 2 : 0);
    ++i;
  }
}

// The reply as the program answers it: the command entry writes the account
// state straight into the reply's text, which the bridge puts into its
// envelope as it is.
void BM_AnswerChats(benchmark::State& state) {
  AccountState& a = base_profile().a;
  fill_messages(a, static_cast<size_t>(state.range(0)));
  Client client("/nonexistent");
  client.account_state = std::move(a);
  const nlohmann::json no_args = nlohmann::json::object();
  size_t bytes = 0;
  for (auto _ : state) {
    auto answer = dispatch_reply(client, "chats", no_args);
    if (!answer) std::abort();
    std::string envelope = "{\"ok\":" + std::move(*answer).text() + "}";
    bytes = envelope.size();
    benchmark::DoNotOptimize(envelope);
  }
  a = std::move(*client.account_state);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

// The floor: nlohmann-json writing the same reply held as a value built in
// advance. The value is read back from the reply's text, so its nodes lie
// together: one built by the view lies scattered among the view's passing
// allocations, and reading it costs cache misses that aren't writing.
void BM_DumpPrebuiltReply(benchmark::State& state) {
  AccountState& a = base_profile().a;
  fill_messages(a, static_cast<size_t>(state.range(0)));
  const nlohmann::json reply = nlohmann::json::parse(chat_list_text(a));
  for (auto _ : state) {
    std::string text = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    benchmark::DoNotOptimize(text);
  }
}

}  // namespace

BENCHMARK(BM_DumpPrebuiltReply)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnswerChats)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
