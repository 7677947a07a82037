// Linking a new device through the command table on the loopback
// homeserver: the new device's address and codes, the approval on the
// account's device, and the link bundle, which the new device adopts only
// from a current device of its account. Also the device list and removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app.h"
#include "client/devices.h"
#include "client/sync.h"
#include "hpke/hpke.h"
#include "lv/codec.h"
#include "support/homeserver.h"
#include "support/http_relay.h"
#include "support/own_devices.h"
#include "support/session_accounts.h"

namespace lorvane {
namespace {

using Json = nlohmann::json;
using testing::failing_command;
using testing::run_command;

// Takes a fresh client through device linking against a loopback homeserver that the suite's tests
// share. The new device begins a link and gets an address. The account's device approves that
// address and, unless it was scanned, hands back a code that the new device must confirm.
// finish_approval then puts the device on the account's chain and sends the sealed bundle.
// finish_link gives the new device its account state, and the next inbox poll adopts the bundle.
// The helpers set up two contacts and forge bundles sealed to the new device's own key, to show
// which ones are turned away.
struct Linking : ::testing::Test {
  static void SetUpTestSuite() {
    hs = new TestHomeserver("link.test");
    ASSERT_TRUE(hs->ok()) << hs->error();
  }
  static void TearDownTestSuite() {
    delete hs;
    hs = nullptr;
  }
  static TestHomeserver* hs;

  // Ann and Bob, contacts with a direct chat in which each said something.
  struct Pair {
    testing::Registered ann, bob;
  };
  // The syncs in between are needed: Bob can accept Ann's request only once his sync has brought
  // it in, and Ann's sync brings the acceptance back before she sends. On return both chats hold
  // "hello bob" and then "hi ann", the two bodies the linked device is later expected to show.
  static Pair contacts() {
    Pair p{testing::register_on(hs->url(), "ann"), testing::register_on(hs->url(), "bob")};
    Json invite = run_command(p.bob.client, "create_invite");
    run_command(p.ann.client, "add", {{"code", invite}});
    run_command(p.bob.client, "sync");
    run_command(p.bob.client, "accept", {{"chat", "d:" + p.ann.account().id}});
    run_command(p.ann.client, "sync");
    run_command(p.ann.client, "send", {{"chat", "d:" + p.bob.account().id}, {"text", "hello bob"}});
    run_command(p.bob.client, "sync");
    run_command(p.bob.client, "send", {{"chat", "d:" + p.ann.account().id}, {"text", "hi ann"}});
    run_command(p.ann.client, "sync");
    return p;
  }

  // Reads the chain from the homeserver at each call, so the difference between two calls counts
  // the entries appended in between, whatever appended them.
  static size_t chain_length(AccountState& a) { return fetch_own_chain(a).value().entries.size(); }

  // A link delivery to the account's devices.
  static void send_link_delivery(AccountState& a, lv::Bytes data) {
    JsonValue to = JsonValue::array();
    to.push_element(json_text(a.id));
    JsonValue deliveries = JsonValue::array();
    // A new random id per delivery keeps the forged bundles apart as items of their own.
    deliveries.push_element(json_object({{"id", JsonValue::bytes(lv::random_bytes(16))},
                                         {"kind", json_text("link")},
                                         {"to", std::move(to)},
                                         {"data", JsonValue::bytes(std::move(data))}}));
    // Posted in the account's own session, so what is forged is the content of the delivery and
    // not its sender.
    auto sent = call_client_api(a.session, "POST", "send",
                                build_one_member_object("deliveries", std::move(deliveries)));
    ASSERT_TRUE(sent.ok()) << sent.error().text();
  }

  // Sealed to the HPKE key the new device left in its proof, as anyone who
  // can read that proof (the homeserver) could.
  static lv::Bytes seal_to_proof(AccountState& a, const Key32& device, std::string_view plain) {
    // The proof is looked up by the device's public key in base64url. Its envelope body is JSON
    // text whose "hpke" member is the key to seal to.
    JsonValue reply =
        call_client_api(a.session, "GET",
                        "link/proof/" + lv::base64url_encode(lv::ByteView(device.data(), 32)))
            .value();
    SignedEnvelope proof = read_signed_envelope(*json_get(reply, "proof")).value();
    lv::Bytes hpke_key = json_get_bytes(parse_json_bytes(proof.b).value(), "hpke").value();
    // Sealed with the bundle's info string and the account id, as a true bundle would be. With
    // others the new device couldn't open it, and the check of the signer would go untested.
    auto sealed = hpke::seal_base(hpke::kXWing, lv::view(hpke_key), lv::view(kLinkBundleInfo),
                                  lv::view(a.id), lv::view(plain))
                      .value();
    // The encapsulated key goes first and the ciphertext right after it, in a single byte string.
    lv::Bytes out = sealed.enc;
    out.insert(out.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
    return out;
  }

  // The account id and device are the right ones, so the body itself gives no reason to refuse it.
  // The contact and the random account key are the traces it would leave if it were adopted: a
  // stranger among the peers and a key that differs from Ann's.
  static JsonValue forged_body(AccountState& a, const Key32& device, const std::string& contact) {
    JsonValue contacts = JsonValue::array();
    contacts.push_element(json_text(contact));
    return json_object({{"id", json_text(a.id)},
                        {"device", json_bytes32(device)},
                        {"contacts", std::move(contacts)},
                        {"groups", JsonValue::array()},
                        {"account-key", JsonValue::bytes(lv::random_bytes(16))}});
  }
};
TestHomeserver* Linking::hs = nullptr;

// Walks the typed-code path and interrupts it on the way: finishing too early on both sides, a
// bundle that can't be built, and two forged bundles that reach the inbox ahead of the true one.
// The later steps rely on the state the earlier ones leave, so their order matters.
TEST_F(Linking, TypedAddressCodeAndBundleFromTheAccountsDeviceOnly) {
  Pair p = contacts();
  AccountState& ann = p.ann.account();
  const std::string bob_id = p.bob.account().id;
  // Kept as a copy, because the account's key is taken away and put back further down, and the
  // linked device's key is compared with it at the end.
  const Key16 real_key = *ann.account_key;

  Client fresh(testing::fresh_dir("new"));
  // Blanks, a doubled "@" and capitals have to come off again: begin_link must answer with the
  // plain handle.
  std::string typed_handle = "  @@" + ann.handle + " ";
  std::transform(typed_handle.begin(), typed_handle.end(), typed_handle.begin(), ::toupper);
  Json begun = run_command(fresh, "begin_link",
                           {{"server", " " + hs->url() + " "}, {"handle", typed_handle}});
  const std::string address = begun["code"];
  EXPECT_EQ(begun["handle"], ann.handle);
  EXPECT_TRUE(begun["qr"].get<std::string>().starts_with("<svg"));
  EXPECT_TRUE(address.ends_with("@link.test")) << address;
  // The same answer as begin_link gave, QR image included, so a page opened later can show the
  // link in progress again.
  EXPECT_EQ(run_command(fresh, "pending_link"), begun);
  EXPECT_EQ(run_command(fresh, "finish_link"), Json(nullptr));  // not on the account yet
  // Finishing too early leaves the link in place. The file goes only when finish_link succeeds, as
  // checked further down.
  EXPECT_TRUE(std::filesystem::exists(fresh.profile_dir / "link.json"));
  EXPECT_EQ(
      failing_command(fresh, "begin_link", {{"server", hs->url()}, {"handle", "not a handle"}}),
      "@not a handle isn't a handle");

  // Typed on Ann's device in capitals, with blanks and without the prefix
  // or the server part.
  std::string typed = address.substr(5, address.find('@') - 5);
  std::transform(typed.begin(), typed.end(), typed.begin(), ::toupper);
  // Blanks in the middle too, not just at the ends, as when a long code is typed in groups.
  typed.insert(10, "  ");
  const std::string code =
      run_command(p.ann.client, "start_approval", {{"code", typed}, {"name", " Laptop "}});
  // Two groups of four with a separator at index 4. Characters 0 to 3 and 5 to 8 are kept below,
  // so the new device is given eight characters, in lower case.
  ASSERT_EQ(code.size(), 9u) << code;
  EXPECT_EQ(run_command(p.ann.client, "finish_approval"), Json(false));  // no code confirmed yet

  std::string confirm = code.substr(0, 4) + code.substr(5);
  std::transform(confirm.begin(), confirm.end(), confirm.begin(), ::tolower);
  run_command(fresh, "confirm_link", {{"code", confirm}});

  // The bundle fails after the device is added (no account key at hand):
  // repeating adds nothing.
  const size_t before = chain_length(ann);
  ann.account_key.reset();
  EXPECT_EQ(
      failing_command(p.ann.client, "finish_approval"),
      "your account key is on your other devices. Link this device from one of them, or enter your "
      "recovery code.");
  // The device was added although the command failed, so the approval has to stay open for a later
  // call to send the bundle alone.
  EXPECT_EQ(chain_length(ann), before + 1);

  // What the homeserver, or a device that was removed, can seal to the new
  // device's key goes to its inbox first.
  const Key32 new_device = read_link_address(address).value().device;
  // A registered account, so that its absence from the peers below can't be put down to an id that
  // doesn't exist.
  const std::string stranger = testing::register_on(hs->url(), "eve").account().id;
  // The first forgery is the bare body with no signed envelope around it, which gives the first of
  // the two notes expected below.
  send_link_delivery(
      ann, seal_to_proof(ann, new_device,
                         write_json_text(forged_body(ann, new_device, stranger)).value()));
  // This key is added and then removed, so the chain knows it but it is no longer a current
  // device. Being on the chain at some time must not be enough to sign a bundle.
  SigningKey removed = SigningKey::generate();
  testing::append_own_entry(ann, json_object({{"op", json_text("add-device")},
                                              {"key", json_bytes32(removed.public_key())},
                                              {"name", json_text("old")}}));
  testing::append_own_entry(ann, json_object({{"op", json_text("remove-device")},
                                              {"key", json_bytes32(removed.public_key())}}));
  // The envelope type and the signature are right here. What is wrong is the standing of the
  // signer, which gives the second note.
  SignedEnvelope by_removed =
      sign_object(kLinkBundleType, forged_body(ann, new_device, stranger), removed).value();
  send_link_delivery(ann, seal_to_proof(ann, new_device, envelope_json_text(by_removed)));

  ann.account_key = real_key;
  EXPECT_EQ(run_command(p.ann.client, "finish_approval"), Json(true));
  // One entry from the failed attempt and two for the removed key make three. Had the repeated
  // call added the device again, there would be four.
  EXPECT_EQ(chain_length(ann), before + 3);  // the add and the removed device's two entries
  EXPECT_EQ(failing_command(p.ann.client, "finish_approval"), "no approval in progress");

  Json me = run_command(fresh, "finish_link");
  EXPECT_EQ(me, (Json{{"handle", ann.handle}, {"id", ann.id}, {"server", "link.test"}}));
  EXPECT_FALSE(std::filesystem::exists(fresh.profile_dir / "link.json"));
  EXPECT_EQ(run_command(fresh, "pending_link"), Json(nullptr));

  AccountState& linked = *fresh.account_state;
  auto events = poll_inbox(linked, true);
  ASSERT_TRUE(events.ok()) << events.error().text();
  std::vector<std::string> skipped;
  for (const ClientEvent& e : *events)
    if (const auto* n = std::get_if<EvNote>(&e)) skipped.push_back(n->text);
  // Compared as a whole list: both forgeries are skipped in the order they were sent, and no third
  // note says that the true bundle was skipped as well.
  EXPECT_EQ(skipped, (std::vector<std::string>{
                         "skipped an item: signed: a member that isn't part of the envelope",
                         "skipped an item: a link bundle that none of your other devices signed"}));
  EXPECT_EQ(linked.account_key, real_key);
  // The secret is dropped once a bundle is adopted. The relay test below shows that it is kept
  // while the bundle is still waiting.
  EXPECT_FALSE(linked.link_secret);
  EXPECT_TRUE(linked.peers.contains(bob_id));
  EXPECT_FALSE(linked.peers.contains(stranger));
  const Chat* chat = find_chat(linked.chats, "d:" + bob_id);
  ASSERT_NE(chat, nullptr);
  std::vector<std::string> bodies;
  for (const StoredMessage& m : chat->messages) bodies.push_back(m.body);
  // Both messages are older than this device, so they must have come over with the link, in their
  // old order.
  EXPECT_EQ(bodies, (std::vector<std::string>{"hello bob", "hi ann"}));

  // Ann's next pass brings the new device into the chat's group.
  run_command(p.ann.client, "sync");
  run_command(fresh, "sync");
  // Looked up again after each sync, since a sync may change the chats and leave the earlier
  // pointer stale.
  chat = find_chat(linked.chats, "d:" + bob_id);
  ASSERT_TRUE(chat && chat->group);
  run_command(p.bob.client, "sync");
  run_command(p.bob.client, "send", {{"chat", "d:" + ann.id}, {"text", "both of you"}});
  run_command(fresh, "sync");
  chat = find_chat(linked.chats, "d:" + bob_id);
  EXPECT_EQ(chat->messages.back().body, "both of you");

  // Both devices are listed; the old one can't be removed twice, nor Ann's
  // own device from itself.
  Json devices = run_command(p.ann.client, "devices");
  ASSERT_EQ(devices.size(), 2u) << devices.dump();
  EXPECT_TRUE(std::is_sorted(devices.begin(), devices.end(),
                             [](const Json& a, const Json& b) { return a["key"] < b["key"]; }));
  // The list gives keys as hex text, so the raw key is encoded the same way before comparing.
  const std::string own_key = lv::hex_encode(lv::ByteView(ann.device.public_key().data(), 32));
  std::string other_key;
  for (const Json& d : devices) {
    EXPECT_EQ(d["this_device"], d["key"] == own_key);
    if (d["key"] != own_key) {
      other_key = d["key"];
      EXPECT_EQ(d["name"], "Laptop");
    }
  }
  EXPECT_EQ(failing_command(p.ann.client, "remove_device", {{"key", own_key}}),
            "this device can't remove itself");
  std::string upper = other_key;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Capitals are accepted here. The repeat below uses the spelling from the list, so its error is
  // about the device being gone and not about the case.
  EXPECT_EQ(run_command(p.ann.client, "remove_device", {{"key", upper}}), Json(nullptr));
  EXPECT_EQ(failing_command(p.ann.client, "remove_device", {{"key", other_key}}),
            "that device isn't on this account");
  EXPECT_EQ(run_command(p.ann.client, "devices").size(), 1u);
}

// The new device's first pass can't read its own account's chain (its
// server is down for a moment): the bundle isn't lost, it comes again.
TEST_F(Linking, ABundleThatMeetsAServerDownComesAgain) {
  // A name of its own: the suite's server may have seen the other cases'.
  testing::Registered ann = testing::register_on(hs->url(), "di");
  // Only the new device goes through the relay. Ann talks to the homeserver directly, so the rule
  // set below can't disturb her side.
  testing::HttpRelay relay(hs->url());
  Client fresh(testing::fresh_dir("new-relayed"));
  Json begun =
      run_command(fresh, "begin_link", {{"server", relay.url()}, {"handle", ann.account().handle}});
  const std::string address = begun["code"];
  // The code is passed without prefix and server part: with "@" at index p, substr takes the p - 5
  // characters from index 5 on.
  const std::string code =
      run_command(ann.client, "start_approval",
                  {{"code", address.substr(5, address.find('@') - 5)}, {"name", "Laptop"}});
  run_command(fresh, "confirm_link", {{"code", code.substr(0, 4) + code.substr(5)}});
  ASSERT_EQ(run_command(ann.client, "finish_approval"), Json(true));
  run_command(fresh, "finish_link");
  ASSERT_TRUE(fresh.account_state);
  AccountState& linked = *fresh.account_state;

  // Set only after finish_link, so the account state already exists. The inbox still delivers the
  // bundle, but the chain that would show whether its signer is a current device can't be read.
  relay.set_rule([](const testing::RawRequest& r) {
    testing::RelayTurn turn;
    if (r.method == "GET" && r.path.starts_with("/api/v1/chain/")) turn.refuse = 503;
    return turn;
  });
  // The poll as a whole succeeds. The bundle is neither adopted nor thrown away, so the key is
  // still unset and the link secret still there.
  ASSERT_TRUE(poll_inbox(linked, true).ok());
  EXPECT_FALSE(linked.account_key);
  EXPECT_TRUE(linked.link_secret);

  relay.pass_everything();
  ASSERT_FALSE(linked.runtime.held_items.empty());
  // Makes the held item due at once, so the next poll tries it again without the test waiting.
  linked.runtime.held_retry_at = 0;
  ASSERT_TRUE(poll_inbox(linked, true).ok());
  EXPECT_EQ(linked.account_key, ann.account().account_key);
  EXPECT_FALSE(linked.link_secret);
}

TEST_F(Linking, ScannedAddressNeedsNoCodeAndOtherServersAreRefused) {
  auto ann = testing::register_on(hs->url(), "cy");
  Client fresh(testing::fresh_dir("scanned"));
  Json begun =
      run_command(fresh, "begin_link", {{"server", hs->url()}, {"handle", ann.account().handle}});
  const std::string address = begun["code"];
  // The same device part under another server name, so the server is the one thing that can be
  // refused.
  std::string elsewhere = address.substr(0, address.find('@')) + "@other.test";
  EXPECT_EQ(failing_command(ann.client, "start_approval",
                            {{"code", elsewhere}, {"name", ""}, {"scanned", true}}),
            "that device is signing in through other.test, but your account is on link.test");
  // A scanned address gives an empty code: there is nothing to compare, and finish_approval goes
  // through without confirm_link having run.
  EXPECT_EQ(run_command(ann.client, "start_approval",
                        {{"code", address}, {"name", ""}, {"scanned", true}}),
            Json(""));
  EXPECT_EQ(run_command(ann.client, "finish_approval"), Json(true));
  // The device counts as signed in from its entry on the chain, even before it has called
  // finish_link itself.
  EXPECT_EQ(failing_command(ann.client, "start_approval", {{"code", address}, {"name", ""}}),
            "that device is already signed in");
  Json me = run_command(fresh, "finish_link");
  EXPECT_EQ(me["id"], ann.account().id);
  auto events = poll_inbox(*fresh.account_state, true);
  ASSERT_TRUE(events.ok()) << events.error().text();
  EXPECT_EQ(fresh.account_state->account_key, ann.account().account_key);
  Json devices = run_command(ann.client, "devices");
  ASSERT_EQ(devices.size(), 2u);
  // The blank name given at the approval is replaced by a default one in the list.
  for (const Json& d : devices) {
    if (!d["this_device"]) {
      EXPECT_EQ(d["name"], "New device");
    }
  }
  // An account here already: no link begins.
  EXPECT_EQ(
      failing_command(fresh, "begin_link", {{"server", hs->url()}, {"handle", "x.link.test"}}),
      "there's already an account here");
}

}  // namespace
}  // namespace lorvane
