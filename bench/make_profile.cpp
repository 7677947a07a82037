// Writes a profile folder holding one account with many chats and messages,
// through the core's own store, for the start-up benchmark:
//   make_profile <folder> [chats] [groups] [messages]
// Defaults: 200 chats of which 40 are groups of 25 people, 100,000 messages
// spread evenly, nearly all read. Every chat has its MLS group in the
// device's store, with every member's device in it, as a real account's
// chats do: opening the profile and listing its chats read them. The folder
// gets no key (the benchmark runs without a keychain), and the account's
// server is a closed loopback port.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "client/group_state.h"
#include "client/membership.h"
#include "client/mod.h"
#include "client/store.h"
#include "identity.h"
#include "lv/crypto.h"
#include "mls.h"
#include "signed.h"

namespace {

using namespace lorvane;

const char* const kWords[] = {"the",  "meeting", "moved", "to",    "Thursday", "photos", "from",
                              "last", "weekend", "are",   "up",    "can",      "you",    "bring",
                              "cake", "I'll",    "call",  "later", "thanks",   "ok",     "see",
                              "soon", "train",   "late",  "again", "lunch",    "at",     "noon"};

std::string sentence(uint64_t n) {
  std::string out;
  size_t words = 3 + n % 14;
  for (size_t i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += kWords[(n * 7 + i * 13) % (sizeof kWords / sizeof *kWords)];
  }
  return out + (n % 5 ? "." : "?");
}

std::string person_id(size_t i) {
  return account_id_for(lv::view("bench person " + std::to_string(i)));
}

int fail(const std::string& what) {
  std::fprintf(stderr, "make_profile: %s\n", what.c_str());
  return 1;
}

// One device of another account, whose key packages join the groups.
struct Person {
  std::string id;
  MlsIdentity mls;
};

lv::Result<Person> person(size_t i) {
  Person p{person_id(i), {}};
  SigningKey key = LV_TRY(SigningKey::from_seed(lv::random_bytes(32)));
  p.mls = LV_TRY(new_mls_identity(p.id, key, std::nullopt));
  return p;
}

// A group of this kind made by the account, holding one device of each of
// `others`, committed and merged.
lv::Status make_group(const AccountState& a, lv::ByteView gid, const std::string& kind,
                      const std::vector<const Person*>& others) {
  GroupExtension ext;
  ext.kind = kind;
  ext.hub = a.server;
  ext.admins = {a.id};
  ext.since[a.id] = 0;
  std::vector<lv::Bytes> kps;
  for (const Person* o : others) {
    ext.since[o->id] = 1;
    std::vector<lv::Bytes> one = LV_TRY(generate_key_package(o->mls, 1, false));
    kps.push_back(std::move(one.at(0)));
  }
  LV_TRY(create_mls_group(a.mls_identity, gid, ext));
  LV_TRY(commit_device_changes(a.mls_identity, gid, kps, {}, std::nullopt));
  return merge_pending_commit(*a.mls_identity.storage, gid);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: make_profile <folder> [chats] [groups] [messages]");
  std::filesystem::path dir = argv[1];
  size_t chats = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
  size_t groups = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 40;
  size_t messages = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 100000;
  if (chats == 0 || groups > chats)
    return fail("need at least one chat and no more groups than chats");
  const size_t kGroupSize = 25;
  const size_t directs = chats - groups;
  const size_t people = std::max(directs, kGroupSize - 1);

  auto device = SigningKey::from_seed(lv::random_bytes(32));
  if (!device.ok()) return fail(device.error().text());
  std::string id = person_id(0xffffff);
  auto mls = new_mls_identity(id, *device, std::nullopt);
  if (!mls.ok()) return fail(mls.error().text());
  ApiSession session = new_api_session("http://127.0.0.1:9");
  session.set_client_base("http://127.0.0.1:9/");
  AccountState a = new_account_state(dir, std::move(session), "bench.test", id, "bench.bench.test",
                                     std::move(device).value(), std::move(mls).value());

  std::vector<std::string> ids;
  std::vector<Person> devices;
  for (size_t i = 0; i < people; ++i) {
    auto p = person(i);
    if (!p.ok()) return fail(p.error().text());
    devices.push_back(std::move(p).value());
    ids.push_back(devices.back().id);
    a.peers[ids.back()] =
        Contact{"person" + std::to_string(i) + ".bench.test", std::nullopt, ContactState::contact};
  }

  const uint64_t now = server_now() * 1000;
  uint64_t n = 0;
  for (size_t c = 0; c < chats; ++c) {
    Chat chat;
    std::string chat_id;
    bool group = c < groups;
    std::vector<const Person*> members;
    chat.group = lv::random_bytes(32);
    if (group) {
      chat.kind = ChatKind::group;
      chat.name = "Group " + std::to_string(c + 1);
      chat_id = "g:" + encode_id(*chat.group);
      for (size_t k = 0; k < kGroupSize - 1; ++k)
        members.push_back(&devices[(c + k) % (kGroupSize - 1)]);
    } else {
      chat.peer = ids[c - groups];
      chat_id = "d:" + *chat.peer;
      members.push_back(&devices[c - groups]);
    }
    if (auto st = make_group(a, lv::view(*chat.group), group ? "group" : "direct", members);
        !st.ok())
      return fail(st.error().text());
    size_t count = messages / chats + (c < messages % chats ? 1 : 0);
    for (size_t k = 0; k < count; ++k, ++n) {
      StoredMessage m;
      m.id = encode_id(lv::random_bytes(16));
      m.out = n % 3 == 0;
      m.from = m.out ? id : group ? ids[(c + k) % (kGroupSize - 1)] : *chat.peer;
      m.body = sentence(n);
      m.ts = now - (count - k) * 60000 - c * 7;
      if (k > 0 && n % 11 == 0) m.extras.change().reply = chat.messages[k - 1].id;
      if (n % 17 == 0) m.extras.change().reactions["\U0001F44D"] = {ids[n % ids.size()]};
      chat.messages.push_back(std::move(m));
    }
    // Mostly read: every tenth chat has a few new messages.
    chat.seen = chat.messages.size() - (c % 10 == 0 ? std::min<size_t>(3, count) : 0);
    insert_chat(a.chats, chat_id, std::move(chat));
  }

  if (auto st = save_profile_state(a); !st.ok()) return fail(st.error().text());
  std::printf("%s: %zu chats (%zu groups), %llu messages\n", dir.c_str(), chats, groups,
              static_cast<unsigned long long>(n));
  return 0;
}
