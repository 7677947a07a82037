// Cross-check against an independent implementation (@hpke/core with
// @hpke/hybridkem-x-wing under node): each side seals, the other opens, and
// both derive the same key pair and exported secrets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "hpke/hpke.h"
#include "lv/crypto.h"
#include "support/testdata.h"

using hpke_test::hex;
using hpke_test::unhex;

namespace {

const std::string kPeerDir = std::string(LORVANE_SOURCE_DIR) + "/libs/hpke/interop";

// Hands one JSON request to the node peer through a file and returns the JSON it prints. Failing
// to start, a non-zero exit and unparsable output all throw, which gtest reports as a failed test.
nlohmann::json run_peer(const nlohmann::json& request) {
  // ctest runs the cases as parallel processes: each needs a file of its own.
  auto path = std::filesystem::path(testing::TempDir()) /
              ("hpke-interop-request-" + std::to_string(::getpid()) + ".json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before node opens it.
  std::ofstream(path) << request.dump();
  // stderr joins stdout so that the exception below can quote it; a successful peer must therefore
  // print nothing but its JSON.
  std::string cmd = "node '" + kPeerDir + "/peer.mjs' '" + path.string() + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot start node");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int rc = pclose(p);
  // Removed before the exit status is looked at, so a failed run leaves no request file behind.
  std::filesystem::remove(path);
  if (rc != 0) throw std::runtime_error("node peer failed: " + out);
  return nlohmann::json::parse(out);
}

struct Case {
  const char* name;
  const char* peer_kem;
  hpke::Kem kem;  // with the code point the peer uses
};

class HpkeInterop : public testing::TestWithParam<Case> {};

TEST_P(HpkeInterop, SealHereOpenThereAndBack) {
  ASSERT_TRUE(std::filesystem::exists(kPeerDir + "/node_modules/@hpke/core"))
      << "run npm ci in " << kPeerDir;
  const Case& c = GetParam();
  lv::Bytes ikm = lv::random_bytes(32);
  // The key material is random, so a failure prints it to let the same key pair be derived again.
  SCOPED_TRACE("ikm " + hex(ikm));
  lv::Bytes info = lv::to_bytes(std::string_view("interop info")), aad = lv::random_bytes(9);
  lv::Bytes export_ctx = lv::to_bytes(std::string_view("exporter"));
  // The empty second message gives a ciphertext that is nothing but the tag.
  std::vector<lv::Bytes> ours = {lv::random_bytes(1024), {}, lv::random_bytes(3)};
  std::vector<lv::Bytes> theirs = {lv::random_bytes(100), lv::random_bytes(1)};

  auto kp = hpke::derive_key_pair(c.kem, ikm);
  ASSERT_TRUE(kp);
  auto sender = hpke::setup_base_sender(c.kem, kp->public_key, info);
  ASSERT_TRUE(sender) << sender.error().text();
  nlohmann::json req = {{"kem", c.peer_kem},
                        {"ikm", hex(ikm)},
                        {"info", hex(info)},
                        {"aad", hex(aad)},
                        {"enc", hex(sender->enc)},
                        {"export_context", hex(export_ctx)},
                        {"export_length", 42},
                        {"cts", nlohmann::json::array()},
                        {"seals", nlohmann::json::array()}};
  // Messages are sealed in list order because the nonce follows the sequence number; the peer has
  // to open them in this same order.
  for (auto& m : ours) req["cts"].push_back(hex(*sender->context.seal(aad, m)));
  for (auto& m : theirs) req["seals"].push_back(hex(m));

  nlohmann::json reply = run_peer(req);
  EXPECT_EQ(reply["kem_id"].get<int>(), c.kem.id);
  EXPECT_EQ(reply["public_key"].get<std::string>(), hex(kp->public_key));
  EXPECT_EQ(reply["private_key"].get<std::string>(), hex(kp->private_key));
  ASSERT_EQ(reply["opened"].size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i)
    EXPECT_EQ(reply["opened"][i].get<std::string>(), hex(ours[i]));
  // Exports come from the exporter secret, not the message counter, so both sides agree although
  // the sender has sealed three messages by now.
  std::string our_export = hex(*sender->context.export_secret(export_ctx, 42));
  EXPECT_EQ(reply["receiver_export"].get<std::string>(), our_export);

  // The way back uses a second, separate setup: the peer sent its own enc, and its ciphertexts are
  // opened in the order of theirs.
  auto receiver = hpke::setup_base_receiver(c.kem, unhex(reply["enc"]), kp->private_key, info);
  ASSERT_TRUE(receiver) << receiver.error().text();
  ASSERT_EQ(reply["cts"].size(), theirs.size());
  for (size_t i = 0; i < theirs.size(); ++i) {
    auto pt = receiver->open(aad, unhex(reply["cts"][i]));
    ASSERT_TRUE(pt) << pt.error().text();
    EXPECT_EQ(*pt, theirs[i]);
  }
  EXPECT_EQ(hex(*receiver->export_secret(export_ctx, 42)),
            reply["sender_export"].get<std::string>());

  // Our own code point differs from the peer's, so its ciphertexts must not open under it.
  if (c.kem.kind == hpke::KemKind::XWing) {
    auto other =
        hpke::setup_base_receiver(hpke::kXWing, unhex(reply["enc"]), kp->private_key, info);
    // Setup succeeds because the id does not enter the KEM output, just the key schedule; the
    // mismatch therefore appears at open.
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->open(aad, unhex(reply["cts"][0])));
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, HpkeInterop,
                         testing::Values(Case{"XWing", "xwing", hpke::xwing_with_id(0x647A)},
                                         Case{"X25519", "x25519", hpke::kDhkemX25519}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
