// own_chain against a scripted homeserver: who signed each entry (a named
// device, a device without a name, the recovery key) and what the chain
// shows after it.
#include <gtest/gtest.h>

#include "app.h"
#include "client/session.h"
#include "support/session_accounts.h"
#include "support/session_chains.h"
#include "support/session_fake_server.h"

namespace lorvane {
namespace {

using Json = nlohmann::json;
using testing::api_error_reply;
using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeServer;
using testing::fresh_dir;
using testing::json_reply;
using testing::k72h;
using testing::kT0;
using testing::TestAccount;

// The account starts with one device, so the three entries replay as one, two and three devices,
// and the recovery use is counted from the last entry on. No device name is given here, hence "a
// device" as the signer.
TEST(OwnChain, SignersByNameDeviceAndRecoveryKey) {
  TestAccount carol("carol.fake.test");
  // Entry 1 adds a device; entry 2 is signed with the recovery key.
  const std::vector<SignedEnvelope> chain =
      carol.grown(carol.chain, {kT0 + 10, kT0 + 20 + k72h}, {kT0 + 20 + k72h});
  // Captured by reference, so setting it later turns the same running server into one that answers
  // 503 to each request.
  bool failing = false;
  FakeServer fake([&](const FakeRequest& r) -> FakeReply {
    if (failing) return api_error_reply(503, "unavailable");
    // Operations other than the chain get a 404, so what the reply says about the chain has to
    // come from the entries served here.
    if (r.op().rfind("chain/", 0) != 0) return api_error_reply(404, "not-found");
    JsonValue list = JsonValue::array();
    for (const auto& e : chain) list.push_element(envelope_to_json(e));
    return json_reply(json_object({{"entries", std::move(list)}}));
  });
  Client client(fresh_dir("own"));
  // The account is put together directly, without a sign-in, and its session points at the fake
  // server. Its id, handle and device are carol's own, since own_chain asks about the account that
  // is signed in.
  client.account_state = new_account_state(
      client.profile_dir, new_api_session(fake.url()), "fake.test", carol.id, carol.handle,
      carol.device, new_mls_identity(carol.id, carol.device, std::nullopt).value());

  auto got = dispatch_command(client, "own_chain", Json::object());
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The chain is asked for afresh.
  ASSERT_FALSE(fake.requests().empty());
  EXPECT_NE(fake.requests().back().path.find("fresh=1"), std::string::npos)
      << fake.requests().back().path;

  const Json& entries = (*got)["entries"];
  ASSERT_EQ(entries.size(), 3u);
  struct Want {
    const char* by;
    bool by_recovery;
    uint64_t devices, recovery_uses;
  } want[] = {{"a device", false, 1, 0}, {"a device", false, 2, 0}, {"recovery key", true, 3, 1}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Json& e = entries[i];
    EXPECT_EQ(e["by"], want[i].by);
    EXPECT_EQ(e["by_recovery"], want[i].by_recovery);
    EXPECT_EQ(e["state"]["devices"], want[i].devices);
    EXPECT_EQ(e["state"]["recovery_uses"], want[i].recovery_uses);
    EXPECT_EQ(e["state"]["handle"], "carol.fake.test");
    EXPECT_EQ(e["state"]["home"], "fake.test");
    EXPECT_EQ(e["seq"], i);
    // The key is dereferenced without a check, so each entry of the scripted chain must carry one.
    const Key32 k = *chain[i].k;
    EXPECT_EQ(e["signer"], lv::hex_encode(lv::ByteView(k.data(), k.size())));
    // The hash is taken over the envelope's JSON text as envelope_json_text writes it. A change to
    // that text changes the hashes here too.
    EXPECT_EQ(e["hash"], lv::hex_encode(lv::sha256(lv::view(envelope_json_text(chain[i])))));
  }
  EXPECT_EQ(entries[2]["ts"], kT0 + 20 + k72h);

  // The first call succeeded, so a chain kept from it could still be shown. With the server down
  // the command must fail instead of passing old entries off as fresh.
  failing = true;
  auto down = dispatch_command(client, "own_chain", Json::object());
  EXPECT_FALSE(down.ok());
}

}  // namespace
}  // namespace lorvane
