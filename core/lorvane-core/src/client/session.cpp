/*
 * Turns a signing key and a homeserver into a working account, and keeps that account's view of
 * other accounts honest. Both ways in, sign_up for a new account and import_profile_dir for an
 * existing folder, build an AccountState and pass it to ensure_session, which settles a pending
 * move and otherwise runs log_in to get the token for later requests. log_in in turn calls
 * fetch_account_chain and, when flags left by earlier work ask for it, upload_key_packages. The
 * methods share that AccountState: its session, known chains, verified devices and retry flags.
 * Problems that need the user's attention are queued as events on it, beside any error returned.
 */
#include "client/session.h"

#include <qrencode.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "account.h"
#include "client/account_keys.h"
#include "client/moving.h"
#include "client/store.h"
#include "diag.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "mls.h"
#include "platform.h"
#include "text.h"

namespace lorvane {
namespace fs = std::filesystem;

namespace {

// Sent twice: in the add-device operation of the genesis entry and in the auth body of each
// sign-in.
constexpr std::string_view kDeviceName = "Lorvane";
// A stored chain entry may be undone by a recovery entry only while it is at
// most this much older than the recovery entry (by the entries' own ts).
constexpr uint64_t kRecoveryWindow = 259200;

// Only queues the event on the runtime state. profile_state_json doesn't write these events, so
// they live no longer than this AccountState.
void alert(AccountState& a, std::string level, std::string text) {
  a.runtime.events.push_back(EvAccountAlert{std::move(level), std::move(text)});
}

lv::Error missing_argument(std::string_view key) {
  return lv::err("missing argument \"" + std::string(key) + "\"");
}

}  // namespace

// ---- Registration

RegisterAttempt register_account(const SigningKey& device, std::string_view home,
                                 std::string_view handle, const Key16& entropy,
                                 const ApiSession& session, std::string_view invite) {
  RecoverySeed seed = derive_recovery_seed(lv::ByteView(entropy.data(), entropy.size()));
  // The genesis entry carries only the commitment for index 1, computed from the seed. The entropy
  // behind it stays with the caller, which turns it into the recovery words.
  Key32 next = recovery_commitment(seed, 1);
  JsonValue ops = JsonValue::array();
  ops.push_element(json_object({{"op", json_text("add-device")},
                                {"key", json_bytes32(device.public_key())},
                                {"name", json_text(kDeviceName)}}));
  ops.push_element(json_object({{"op", json_text("set-home")}, {"home", json_text(home)}}));
  ops.push_element(json_object({{"op", json_text("set-handle")}, {"handle", json_text(handle)}}));
  ops.push_element(json_object({{"op", json_text("set-recovery")}, {"next", json_bytes32(next)}}));
  JsonValue body = json_object(
      {{"seq", json_uint(0)}, {"ts", json_uint(server_now())}, {"ops", std::move(ops)}});
  auto signed_genesis = sign_object("chain-entry", body, device);
  // The error travels in reply beside an empty envelope, so a caller must check reply before it
  // uses genesis.
  if (!signed_genesis.ok()) return {SignedEnvelope{}, std::move(signed_genesis).error()};
  SignedEnvelope genesis = std::move(*signed_genesis);
  JsonValue request =
      json_object({{"genesis", envelope_to_json(genesis)}, {"invite", json_text(invite)}});
  auto reply = call_client_api(session, "POST", "register", request);
  return {std::move(genesis), std::move(reply)};
}

lv::Result<nlohmann::json> sign_up(Client& client, const JsonValue& args) {
  std::string invite;
  if (const JsonValue* v = json_get(args, "invite"); v && v->is_text()) invite = v->as_text();
  const JsonValue* server_arg = json_get(args, "server");
  if (!server_arg || !server_arg->is_text()) return missing_argument("server");
  const JsonValue* name_arg = json_get(args, "name");
  if (!name_arg || !name_arg->is_text()) return missing_argument("name");

  std::error_code ec;
  // Checked in memory and on disk before any request goes out, so that a second sign-up can't
  // register an account whose save would overwrite the identity already here.
  if (client.account_state || fs::exists(client.profile_dir / "state.json", ec))
    return lv::err(client.profile_dir.string() + " already holds an identity");

  ApiSession session = new_api_session(server_arg->as_text());
  JsonValue doc = LV_TRY_CTX("fetching the server document", fetch_server_document(session));
  std::string server_name = LV_TRY(json_get_text(doc, "name"));
  auto handles = json_get_text(doc, "handles");
  if (!handles.ok()) return std::move(handles).error().wrap("this server doesn't give out handles");
  // The server's "handles" text is the suffix: the name "ann" with "example.org" gives
  // "ann.example.org".
  std::string handle = name_arg->as_text() + "." + *handles;

  SigningKey device = SigningKey::generate();
  Key16 entropy{};
  lv::random_fill(entropy);
  // Clears the entropy on every way out, including the early returns hidden in LV_TRY. It must
  // outlive the last use, which is making the recovery words near the end.
  struct Wipe {
    Key16& k;
    ~Wipe() { lv::wipe(k.data(), k.size()); }
  } wipe_entropy{entropy};

  // The caller's invite wins, then one offered in the server document. With neither, nothing is
  // sent, and "registration" only decides which of the two errors the user reads.
  if (invite.empty()) {
    if (const JsonValue* v = json_get(doc, "invite"); v && v->is_text()) {
      invite = v->as_text();
    } else {
      const JsonValue* reg = json_get(doc, "registration");
      if (reg && reg->is_text() && reg->as_text() == "closed")
        return lv::err(server_name + " isn't taking new accounts");
      return lv::err(server_name + " needs a registration invite code");
    }
  }

  RegisterAttempt attempt = register_account(device, server_name, handle, entropy, session, invite);
  // The timestamp is inside the signed body, so a retry has to build and sign a new genesis entry.
  // Replacing the whole attempt keeps genesis and reply paired for the id check below. There is
  // one retry, and only for a clock skew error.
  if (!attempt.reply.ok() && is_clock_skew_error(attempt.reply.error()))
    attempt = register_account(device, server_name, handle, entropy, session, invite);
  JsonValue reply = LV_TRY(std::move(attempt.reply));
  std::string id = LV_TRY(json_get_text(reply, "id"));
  // The id is computed again from the exact text of the genesis entry, so the server can't hand
  // this device an identity other than the one it signed.
  if (id != account_id_for(lv::view(envelope_json_text(attempt.genesis))))
    return lv::err("server returned an identity ID that doesn't match the genesis entry");

  // Must come before new_account_state, which takes the device key by move.
  MlsIdentity mls = LV_TRY(new_mls_identity(id, device, std::nullopt));
  AccountState account = new_account_state(client.profile_dir, std::move(session), server_name, id,
                                           handle, std::move(device), std::move(mls));
  // The server holds the account from here on: keep the identity on disk
  // before anything else can fail, so that it is never orphaned.
  std::optional<lv::Error> problem;
  // From here on a failure no longer returns. The first one is kept in problem and the remaining
  // steps still run, because the caller has to receive the recovery words whatever happens.
  if (auto saved = save_before_request(account); !saved.ok()) problem = std::move(saved).error();

  if (auto s = ensure_session(account); !s.ok()) {
    if (!problem) problem = std::move(s).error();
    account.key_package_refresh = true;  // the next sign-in stocks them
    // The recovery seed exists only now: the key and its sealed recovery
    // copy are made now, and the copy is stored by the next sign-in.
    RecoverySeed seed = derive_recovery_seed(lv::ByteView(entropy.data(), entropy.size()));
    if (auto k = keep_account_key_for_later(account, seed); !k.ok() && !problem)
      problem = std::move(k).error();
  } else {
    // Passes false because a new account has no earlier packages to replace. A failure sets the
    // refresh flag, and the next log_in then uploads with replace set.
    if (auto up = upload_key_packages(account, false); !up.ok()) {
      if (!problem) problem = std::move(up).error();
      account.key_package_refresh = true;
    }
    // The recovery seed exists only now, so the recovery copy of the account
    // key can only be made now.
    RecoverySeed seed = derive_recovery_seed(lv::ByteView(entropy.data(), entropy.size()));
    if (auto k = create_account_key(account, seed); !k.ok() && !problem)
      problem = std::move(k).error();
  }
  // The profile is written here, not after the command: a failed save is
  // this reply's warning, beside the recovery words it must still show.
  if (auto saved = save_profile_state(account); !saved.ok() && !problem)
    problem = std::move(saved).error();

  lv::SecretString words = new_recovery_words(entropy);
  nlohmann::json out = {{"id", account.id},
                        {"handle", account.handle},
                        {"recovery_words", std::string(words.begin(), words.end())}};
  // The alarm is queued before the account moves into the client, so it travels along with the
  // runtime state.
  if (problem) {
    out["warning"] = problem->text();
    alert(account, "alarm",
          "Your account was created, but setting it up didn't finish (" + problem->text() +
              "). Write down your recovery words now; the rest is tried again when Lorvane signs "
              "in.");
  }
  client.account_state = std::move(account);
  return out;
}

// ---- Signing in

std::string clock_notice_text(int64_t offset, std::string_view server) {
  return "Your computer's clock is " + describe_clock_skew(-offset) + " your homeserver's (" +
         std::string(server) +
         "). Lorvane uses the server's time, so it keeps working, but other apps may not: set "
         "the date and time in your system settings.";
}

lv::Status ensure_session(AccountState& account) {
  if (account.pending_move) {
    auto moved = finish_move(account);
    if (!moved.ok()) {
      alert(account, "alarm", moved.error().text() + ".");
    } else if (*moved) {
      // A move that finish_move reports as done ends here without log_in. If it reports false or
      // fails, the sign-in goes ahead with the account's session as it stands.
      return {};
    }
  }
  return log_in(account);
}

lv::Status log_in(AccountState& account) {
  const uint64_t before = unix_now();
  JsonValue challenge_body = json_object(
      {{"id", json_text(account.id)}, {"key", json_bytes32(account.device.public_key())}});
  JsonValue challenge =
      LV_TRY(call_client_api(account.session, "POST", "auth/challenge", challenge_body));

  const JsonValue* now = json_get(challenge, "now");
  if (now && now->is_integer() && now->as_integer() >= 0) {
    const uint64_t after = unix_now();
    // The server read its clock somewhere between the two local readings, so their middle is the
    // best match. With before 1000, after 1004 and a server time of 8202, the midpoint is 1002 and
    // the offset is +7200: the server is ahead. The offset is set before server_now() is read for
    // the auth body below.
    const int64_t midpoint = static_cast<int64_t>((before + after) / 2);
    const int64_t offset = now->as_integer() - midpoint;
    set_clock_offset(offset);
    const int64_t size = offset < 0 ? -offset : offset;
    // Up to 60 seconds counts as in step and forgets the last notice, so a later drift is reported
    // afresh. Beyond that, a notice repeats only when the offset has moved at least 61 seconds
    // since the last one: after a notice at 120, an offset of 150 stays quiet and 181 is reported.
    if (size <= 60) {
      account.runtime.clock_notice_offset.reset();
    } else {
      const auto& last = account.runtime.clock_notice_offset;
      int64_t moved = last ? *last - offset : 0;
      if (moved < 0) moved = -moved;
      if (!last || moved >= 61) {
        account.runtime.clock_notice_offset = offset;
        alert(account, "notice", clock_notice_text(offset, account.server));
      }
    }
  }

  lv::Bytes nonce = LV_TRY(json_get_bytes(challenge, "nonce"));
  JsonValue auth_body = json_object({{"id", json_text(account.id)},
                                     {"nonce", JsonValue::bytes(std::move(nonce))},
                                     {"server", json_text(account.server)},
                                     {"ts", json_uint(server_now())},
                                     {"name", json_text(kDeviceName)}});
  SignedEnvelope auth = LV_TRY(sign_object("auth", auth_body, account.device));
  JsonValue session =
      LV_TRY(call_client_api(account.session, "POST", "auth/session",
                             build_one_member_object("auth", envelope_to_json(auth))));
  std::string token = LV_TRY(json_get_text(session, "token"));
  // Set before the chain fetch and the uploads below, which go through this same session.
  account.session.set_token(std::move(token));

  // The own chain only refreshes the handle here; signing in doesn't hang on it.
  if (auto own = fetch_account_chain(account, account.id, "", false); own.ok()) {
    // A chain without a handle leaves the stored one alone, so the account doesn't lose its
    // displayed name.
    if (!own->state.handle.empty()) account.handle = own->state.handle;
  }

  if (account.key_package_refresh) {
    // A failed upload fails the sign-in with the flag still set, so the next one tries again. The
    // flag is cleared before the save so that state.json no longer holds it, and is set again if
    // that save fails.
    LV_CHECK(upload_key_packages(account, true));
    account.key_package_refresh = false;
    // A sign-in runs on its own and inside other work (a new device's setup,
    // a rejoin): it keeps what it renewed itself.
    if (auto saved = save_profile_state(account); !saved.ok()) {
      account.key_package_refresh = true;
      return saved;
    }
  }
  // Signing in doesn't hang on it either: the copy waits for the next one.
  if (account.pending_key_copy) {
    if (auto stored = store_pending_key_copy(account); stored.ok()) {
      (void)save_profile_state(account);
    } else {
      record_diag_line("couldn't store the recovery copy of the account key: " +
                       stored.error().text());
    }
  }
  return {};
}

// ---- Account chains

bool is_account_id(std::string_view id) {
  // 27 is the 3 characters of the prefix plus 24 of base32. The length test comes first, so substr
  // can't run past the end. Upper case and the digits 0, 1, 8 and 9 are refused.
  if (id.size() != 27 || id.substr(0, 3) != "gv:") return false;
  for (char c : id.substr(3))
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  return true;
}

namespace {

// keep means the served chain adds nothing to the stored one, extend means it continues it, and
// recovered means it replaces the stored tail from the fork on.
enum class ChainOutcome { keep, extend, recovered };

// How a served chain relates to the stored copy; the error names the
// conflict.
lv::Result<ChainOutcome> compare_chains(const std::vector<SignedEnvelope>& stored,
                                        const std::vector<ChainStep>& s,
                                        const std::vector<SignedEnvelope>& served,
                                        const std::vector<ChainStep>& f) {
  const size_t shorter = std::min(stored.size(), served.size());
  // After the loop k is the number of leading entries that match as text. With 5 stored and 3
  // served, all matching, k is 3 and the stored copy is kept, so a server that lags can't roll an
  // account back. With 3 stored and 5 served, k is again 3, now the stored size, and the chain is
  // extended. Equal chains are kept.
  size_t k = 0;
  while (k < shorter && envelope_json_text(stored[k]) == envelope_json_text(served[k])) ++k;
  if (k == served.size()) return ChainOutcome::keep;
  if (k == stored.size()) return ChainOutcome::extend;
  if (k == 0) return lv::err("a different identity's chain");
  const lv::Error unsigned_fork = lv::err("the chain forks at entry " + std::to_string(k) +
                                          " without the recovery key: refusing it");
  // The served branch forks with a recovery entry, which may undo stored entries only if none of
  // them is recovery-signed and none is too old. With a fork ts of 1,000,000, a stored entry at
  // 740,000 gives 999,200, which is less, so the fork is refused; one at 740,800 gives exactly
  // 1,000,000 and may be undone. The age is acted on after the loop, so a recovery-signed entry
  // anywhere in the tail decides the error first.
  if (f[k].recovery_signed) {
    bool older = false;
    for (size_t j = k; j < s.size(); ++j) {
      if (s[j].recovery_signed)
        return lv::err(
            "the chain forks over a recovery-signed entry: the recovery code may have leaked");
      if (s[j].state.ts + kRecoveryWindow < f[k].state.ts) older = true;
    }
    if (older)
      return lv::err("the chain forks over an entry more than 72 hours older than the fork");
    return ChainOutcome::recovered;
  }
  if (!s[k].recovery_signed) return unsigned_fork;
  // The stored copy took a recovery entry; the served branch wins only when
  // that entry undid entries it had no right to (older than the window).
  bool older = false;
  // The mirror of the case above, with the roles swapped. A device that took the recovery entry
  // first gives it up when the other branch holds an entry too old to be undone, and so lands on
  // the branch that a device which saw that entry first has kept. A recovery-signed entry in the
  // served branch rules this out.
  for (size_t j = k; j < f.size(); ++j) {
    if (f[j].recovery_signed) return unsigned_fork;
    if (f[j].state.ts + kRecoveryWindow < s[k].state.ts) older = true;
  }
  if (older) return ChainOutcome::recovered;
  return unsigned_fork;
}

}  // namespace

lv::Result<FetchedChain> fetch_account_chain(AccountState& a, std::string_view id,
                                             std::string_view home, bool fresh) {
  // Ids come from other people's credentials and homes from their chains:
  // neither may reshape the request.
  if (!is_account_id(id)) return lv::err(json_quoted(id) + " isn't an account id");
  std::string path = "chain/" + escape_url_component(id) + "?home=" + escape_url_component(home);
  if (fresh) path += "&fresh=1";
  JsonValue reply = LV_TRY(call_client_api(a.session, "GET", path));
  const JsonArray* items = LV_TRY(json_get_array(reply, "entries"));
  std::vector<SignedEnvelope> served = LV_TRY(read_signed_envelopes(*items));
  std::vector<ChainStep> f = LV_TRY(validate_steps(served));
  // A chain can be valid in itself and still be another account's, so the id it yields is compared
  // with the one asked for.
  if (f.back().state.id != id) return lv::err("chain doesn't belong to " + std::string(id));

  const std::string key(id);
  // An account seen for the first time has nothing to compare with and is taken as served. keep
  // can only come from compare_chains, so wherever it is tested true, held and s are filled.
  ChainOutcome outcome = ChainOutcome::extend;
  std::vector<ChainStep> s;
  const std::vector<SignedEnvelope>* held = held_chain(a, key);
  if (held) {
    // Raises the alarm and makes the error together. Every use returns at once, before
    // known_accounts is touched, so the stored copy survives a conflict and is what the next fetch
    // is compared with.
    auto conflict = [&](const lv::Error& why) {
      std::string name = handle_for_account(a, id);
      alert(a, "alarm",
            "The account history served for @" + name +
                " conflicts with what this device saw before (" + why.text() +
                "). Someone may be trying to slip a device into their account. Check with them in "
                "person, and verify them again.");
      return lv::err("@" + name + "'s chain conflicts with this device's copy: " + why.text());
    };
    auto stored_steps = validate_steps(*held);
    if (!stored_steps.ok()) return conflict(stored_steps.error());
    s = std::move(*stored_steps);
    auto compared = compare_chains(*held, s, served, f);
    if (!compared.ok()) return conflict(compared.error());
    outcome = *compared;
  }

  // The user's own recovery gets no notice here, since the text speaks of someone else.
  if (outcome == ChainOutcome::recovered && key != a.id) {
    alert(a, "notice",
          "@" + handle_for_account(a, id) +
              " used their recovery code, which undid recent changes to their "
              "account. If you verified them, verify again.");
  }
  FetchedChain out;
  if (outcome == ChainOutcome::keep) {
    out.entries = clone_signed_envelopes(*held);
    // Taken from the stored steps, not the served ones, which may stop earlier.
    out.state = s.back().state;
  } else {
    out.entries = std::move(served);
    out.state = f.back().state;
    a.known_accounts[key].chain = clone_signed_envelopes(out.entries);
  }
  KnownAccount& known = a.known_accounts[key];
  known.handle = out.state.handle;
  known.home = out.state.home;

  // Once changed is set this block is skipped, so the notice comes once and the verified set is
  // left as it was. A single device outside the set is enough to trigger it.
  if (auto v = a.verified.find(key); v != a.verified.end() && !v->second.changed) {
    bool unverified = false;
    for (const auto& [device, name] : out.state.devices)
      unverified = unverified || !v->second.devices.count(device);
    if (unverified) {
      v->second.changed = true;
      alert(a, "notice",
            "@" + handle_for_account(a, id) +
                " has a device you didn't verify. If you didn't expect that, ask "
                "them about it, then verify them again.");
    } else {
      // A removed device leaves the verified set, so that its key coming
      // back counts as a device nobody verified.
      std::erase_if(v->second.devices,
                    [&](const Key32& d) { return !out.state.devices.contains(d); });
    }
  }
  return out;
}

lv::Result<OwnChain> fetch_own_chain(AccountState& account) {
  FetchedChain fetched = LV_TRY(fetch_account_chain(account, account.id, "", true));
  OwnChain out;
  // FetchedChain doesn't carry the steps, so the entries are validated once more to get them, in
  // the same order as the entries. This has to happen before the entries are moved out.
  out.steps = LV_TRY(validate_steps(fetched.entries));
  out.entries = std::move(fetched.entries);
  return out;
}

std::string handle_for_account(const AccountState& a, std::string_view id) {
  if (id == a.id) return a.handle;
  std::string key(id);
  if (auto p = a.peers.find(key); p != a.peers.end()) return p->second.handle;
  if (auto k = a.known_accounts.find(key); k != a.known_accounts.end() && k->second.handle)
    return *k->second.handle;
  return key;
}

// ---- Device-link addresses and codes

namespace {

// The last group may be shorter: the ten characters "abcdefghij" become "abcd-efgh-ij".
std::string grouped_base32(lv::ByteView data) {
  std::string b32 = lv::base32_encode(data);
  std::string out;
  for (size_t i = 0; i < b32.size(); i += 4) {
    if (i) out += '-';
    out += b32.substr(i, 4);
  }
  return out;
}

}  // namespace

std::string format_link_address(const Key32& device_public, const Key32& hpke_hash,
                                std::string_view server) {
  // The public key comes first, then the hash. Both are 32 bytes long, so position alone tells
  // them apart and no separator is encoded.
  lv::Bytes data(device_public.begin(), device_public.end());
  data.insert(data.end(), hpke_hash.begin(), hpke_hash.end());
  return "link-" + grouped_base32(data) + "@" + std::string(server);
}

std::optional<LinkAddress> pending_link_address(const JsonValue& record) {
  const JsonValue* device = json_get(record, "device");
  if (!device) return std::nullopt;
  auto seed = json_bytes(*device);
  if (!seed || seed->size() != 32) return std::nullopt;
  auto key = SigningKey::from_seed(lv::view(*seed));
  // Wiped before the result is checked, so that a seed which gives no key is cleared too.
  lv::wipe(seed->data(), seed->size());
  if (!key.ok()) return std::nullopt;
  const Key32 pub = key->public_key();

  LinkAddress out;
  std::optional<lv::Bytes> hpke;
  if (const JsonValue* h = json_get(record, "hpke_pub")) hpke = json_bytes(*h);
  // With a key in "hpke_pub" the address covers its hash and names the server, which the record
  // must then hold. Without one it is the device key alone, with no "@" part.
  if (hpke) {
    const JsonValue* server = json_get(record, "server");
    if (!server || !server->is_text()) return std::nullopt;
    lv::Bytes digest = lv::sha256(lv::view(*hpke));
    Key32 hash{};
    std::copy(digest.begin(), digest.end(), hash.begin());
    out.address = format_link_address(pub, hash, server->as_text());
  } else {
    out.address = "link-" + grouped_base32(pub);
  }
  auto svg = qr_code_svg(out.address);
  if (!svg.ok()) return std::nullopt;
  out.qr_svg = std::move(*svg);
  const JsonValue* handle = json_get(record, "handle");
  if (!handle || !handle->is_text()) return std::nullopt;
  out.handle = handle->as_text();
  return out;
}

std::string new_link_code() {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  uint8_t r[5];
  lv::random_fill(r);
  // Five random bytes make 40 bits, exactly eight symbols of 5 bits, taken from the top down. The
  // alphabet has 32 symbols, so each 5-bit value maps to one and none is favoured. The bytes FF 00
  // 00 00 00 give 31, 28 and then zeros: "ZW00-0000".
  uint64_t bits = 0;
  for (uint8_t b : r) bits = (bits << 8) | b;
  std::string out;
  for (int i = 7; i >= 0; --i) {
    out += kAlphabet[(bits >> (5 * i)) & 31];
    if (i == 4) out += '-';
  }
  lv::wipe(r, sizeof r);
  return out;
}

// Dashes and spaces are dropped, so "abcd-efgi" becomes "ABCDEFG1". A code from new_link_code
// holds a dash and has to pass through here too before it is compared with a typed one.
std::string normalize_link_code(std::string_view typed) {
  std::string upper = to_upper(typed);
  std::string out;
  for (char c : upper) {
    if (c == 'I' || c == 'L') {
      out += '1';
    } else if (c == 'O') {
      out += '0';
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += c;
    }
  }
  return out;
}

lv::Result<std::string> qr_code_svg(std::string_view text) {
  std::string input(text);
  // Version 0 lets the library pick the smallest symbol that fits. The unique_ptr frees the code
  // with QRcode_free on each way out. The text is passed as a C string, so it ends at the first
  // zero byte.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!code) return lv::err("couldn't make a QR code of that text");
  // Only geometry: a light square and one path of dark modules, with the
  // standard quiet zone of four modules.
  constexpr int kQuiet = 4;
  const int width = code->width;
  const int size = width + 2 * kQuiet;
  std::string path;
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      // The lowest bit of a module's byte says whether it is dark; the other bits are the
      // library's own marks. Neighbouring dark modules in a row are drawn as one rectangle, which
      // keeps the path short: modules 2 to 4 of row 0 give "M6 4h3v1h-3z", shifted by the quiet
      // zone.
      if (!(code->data[y * width + x] & 1)) continue;
      int run = 1;
      while (x + run < width && (code->data[y * width + x + run] & 1)) ++run;
      path += "M" + std::to_string(x + kQuiet) + " " + std::to_string(y + kQuiet) + "h" +
              std::to_string(run) + "v1h-" + std::to_string(run) + "z";
      // Goes to the last module of the run; the loop's own step then moves past it.
      x += run - 1;
    }
  }
  const std::string s = std::to_string(size);
  // Whole-pixel modules, as few as make the picture at least 200 pixels wide.
  const int module = std::max(1, (200 + size - 1) / size);
  const std::string px = std::to_string(size * module);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + px + "\" height=\"" + px +
         "\" viewBox=\"0 0 " + s + " " + s + "\" shape-rendering=\"crispEdges\"><rect width=\"" +
         s + "\" height=\"" + s + "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path +
         "\"/></svg>";
}

// ---- Key packages

lv::Status upload_key_packages(AccountState& account, bool replace) {
  // Generating changes the account's MLS identity, and this method doesn't save it. Callers have
  // to save the profile afterwards, as sign_up and log_in do, or the private keys behind the
  // uploaded packages would be missing after a restart.
  std::vector<lv::Bytes> packages = LV_TRY(generate_key_package(account.mls_identity, 10, false));
  std::vector<lv::Bytes> last = LV_TRY(generate_key_package(account.mls_identity, 1, true));
  if (last.size() != 1) return lv::err("key package: expected one last-resort package");
  JsonValue list = JsonValue::array();
  for (auto& p : packages) list.push_element(JsonValue::bytes(std::move(p)));
  JsonValue body = json_object(
      {{"packages", std::move(list)}, {"last-resort", JsonValue::bytes(std::move(last.front()))}});
  if (replace) body.push_member("replace", JsonValue::boolean(true));
  LV_TRY(call_client_api(account.session, "POST", "keypackages/upload", body));
  // Set only once the server has accepted the upload, so a failed one doesn't count as stocked.
  account.key_packages_at = server_now();
  return {};
}

// ---- Importing a profile folder

namespace {

// A status that can't be read counts as no file.
bool has_file(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

// Here n is the number of continuation bytes and cp gathers the code point. For E2 82 AC, n is 2
// and cp goes from 2 to 0x82 to 0x20AC.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so a sequence cut off by the end of the text is
    // refused before it is read.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses forms longer than the code point needs (C0 80 would give 0), values past the Unicode
    // range, and surrogates.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

lv::Result<Client> import_profile_dir(const fs::path& source, const fs::path& destination) {
  if (has_file(destination / "state.json")) return lv::err("there's already an account here");
  if (!has_file(source / "state.json"))
    return lv::err(source.string() + " doesn't contain a Lorvane profile (no state.json)");
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec)
    return lv::Error::tagged(kIoError, ec.message(), ec).wrap("creating " + destination.string());
  // history.json is copied because load_profile_state reads it for formats below 3 and then
  // migrates the copy. Files the source lacks are skipped; drafts.json and link.json aren't
  // carried over.
  for (const char* name : {"state.json", "mls.json", "chats.json", "history.json", "chains.json",
                           "log.json", "profiles.json"}) {
    if (!has_file(source / name)) continue;
    lv::Bytes content = LV_TRY(decrypt_profile_file(source / name));
    lv::Status written = encrypt_profile_file(destination / name, lv::view(content));
    // The write's result is checked only after the wipe, so the decrypted content is cleared even
    // when writing fails.
    lv::wipe(content.data(), content.size());
    LV_CHECK(written);
  }
  // Loads the copy, not the source, so the returned client works on the destination folder from
  // the start.
  AccountState account = LV_TRY(load_profile_state(destination));
  LV_CHECK(ensure_session(account));
  Client client(destination);
  client.account_state = std::move(account);
  return client;
}

lv::Result<std::string> user_profile_folder() {
  const char* value = std::getenv("USERPROFILE");
  if (!value) return lv::err("environment variable not found");
  // Copied at once, since the memory getenv returns belongs to the environment. A variable that is
  // set but empty passes as an empty path.
  std::string text(value);
  if (!valid_utf8(text)) return lv::err("environment variable was not valid unicode");
  return text;
}

lv::Error no_home_folder_error(const lv::Error& lookup) { return lookup.wrap("no home folder"); }

}  // namespace lorvane
