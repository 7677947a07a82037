/*
 * Turns recovery words into keys, and seals and opens account data with AES-GCM. Words become
 * entropy, the entropy becomes a seed, and from the seed come the numbered signing keys and the
 * separate key that wraps the account key. The hash of a signing key is matched against the
 * commitment in the chain state to find which numbered key is due. Wrapped copies go through the
 * same opening routine as other account data, with associated data that binds them to their
 * account and purpose. Nothing here keeps state between calls: results depend on the arguments
 * alone, except for a new device key, which is random.
 */
#include "account.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lv/crypto.h"
#include "text.h"

namespace lorvane::wordlist {
// Must hold exactly 2048 words in ascending byte order: word_index searches it by halving, and
// each 11-bit group (0 to 2047) indexes it directly.
extern const char* const kBip39English[2048];
}

namespace lorvane {
namespace {

// With the 12-byte nonce this makes up the 28 bytes of kSealOverhead, so the three sizes must
// change together.
constexpr size_t kTagSize = 16;
constexpr uint64_t kMaxSealedInput = uint64_t{1} << 36;
// This salt and the labels below it are inputs to key derivation: changing one gives different
// keys for the same words, which then no longer match stored commitments.
constexpr std::string_view kRecoverySalt = "gostavel recovery";
constexpr std::string_view kSigningInfo = "signing";
// A recent entry was made less than 72 hours ago, minus one hour of slack.
constexpr uint64_t kRecentWindow = 259200;
// Taken off the window, this leaves 259200 - 3600 = 255600 seconds, so an entry counts as recent
// for 71 hours.
constexpr uint64_t kRecentSlack = 3600;

void wipe_string(std::string& s) { lv::wipe(s.data(), s.size()); }

// Matches exact bytes only, so callers must lower-case and normalise first. The result fits in 11
// bits.
std::optional<uint16_t> word_index(std::string_view word) {
  auto list = bip39_english_words();
  auto it = std::lower_bound(list.begin(), list.end(), word,
                             [](const char* a, std::string_view b) { return a < b; });
  if (it == list.end() || *it != word) return std::nullopt;
  return static_cast<uint16_t>(it - list.begin());
}

// Counts from the high end of each byte: bit 10 is in bytes[1], shifted right by 5.
bool bit_at(lv::ByteView bytes, size_t bit) { return (bytes[bit / 8] >> (7 - bit % 8)) & 1; }

}  // namespace

// ---- Sealed data

lv::Result<lv::Bytes> seal_account_data(const Key16& key,
                                        const std::array<uint8_t, kSealNonceSize>& nonce,
                                        lv::ByteView aad, lv::ByteView plaintext) {
  // The caller must never reuse a nonce with the same key, since GCM then loses both secrecy and
  // integrity. The nonce goes in front of the output so that opening needs only the key and the
  // associated data.
  auto ct = lv::aes_gcm_seal(key, nonce, aad, plaintext, kTagSize);
  if (!ct.ok()) return std::move(ct).error().wrap("encrypt");
  lv::Bytes out(nonce.begin(), nonce.end());
  out.insert(out.end(), ct->begin(), ct->end());
  return out;
}

lv::Result<lv::Bytes> open_account_data(const Key16& key, lv::ByteView aad, lv::ByteView sealed) {
  // Guards the first and subspan calls below; exactly 28 bytes is valid and opens to empty
  // plaintext.
  if (sealed.size() < kSealOverhead) return lv::err("too short to be encrypted data");
  const char* bad = "couldn't decrypt: wrong key, or the server changed or swapped it";
  if (aad.size() > kMaxSealedInput || sealed.size() - kSealOverhead > kMaxSealedInput)
    return lv::err(bad);
  auto plain = lv::aes_gcm_open(key, sealed.first(kSealNonceSize), aad,
                                sealed.subspan(kSealNonceSize), kTagSize);
  if (!plain.ok()) return lv::err(bad);
  return std::move(plain).value();
}

lv::Bytes account_data_aad(std::string_view account_id, uint64_t version) {
  // The canonical text of the two texts, with the version spliced in as the
  // writer would place it; the decimal form of any version is the same.
  JsonValue head = JsonValue::array({json_text("gostavel account data"), json_text(account_id)});
  // For account "gv:x" and version 7, the closing bracket is removed and ",7]" appended, giving
  // ["gostavel account data","gv:x",7]. Sealing and opening must build identical bytes or the tag
  // check fails.
  std::string text = write_json_text(head).value_or("[]");
  text.pop_back();
  text += "," + std::to_string(version) + "]";
  return lv::to_bytes(text);
}

// ---- BIP-39

std::span<const char* const> bip39_english_words() { return {wordlist::kBip39English, 2048}; }

lv::SecretString bip39_words_for_entropy(lv::ByteView entropy) {
  lv::Bytes hash = lv::sha256(entropy);
  // One checksum bit goes with every 32 bits of entropy: 16 bytes give 128 + 4 = 132 bits, or 12
  // words of 11 bits.
  size_t ent_bits = entropy.size() * 8;
  size_t total = ent_bits + ent_bits / 32;
  lv::SecretString out;
  for (size_t w = 0; w < total / 11; ++w) {
    unsigned idx = 0;
    // Reads entropy and then hash as one run of bits. For 16 bytes, the last word covers bits 121
    // to 131: seven from the entropy and four from the hash.
    for (size_t b = w * 11; b < w * 11 + 11; ++b)
      idx = (idx << 1) | (b < ent_bits ? bit_at(entropy, b) : bit_at(hash, b - ent_bits));
    if (w) out += ' ';
    out += wordlist::kBip39English[idx];
  }
  return out;
}

lv::Result<lv::Secret> bip39_entropy_from_words(std::string_view text) {
  // Views into the caller's text: no copies of the words to wipe.
  std::vector<std::string_view> words = split_white_space(text);
  // Three words carry 33 bits, 32 of entropy and one of checksum, so only multiples of three give
  // whole bytes.
  size_t n = words.size();
  if (n < 12 || n > 24 || n % 3 != 0)
    return lv::Error::tagged(kWordsCount,
                             "mnemonic has an invalid word count: " + std::to_string(n) +
                                 ". Word count must be 12, 15, 18, 21, or 24");
  std::vector<uint16_t> idx(n);
  for (size_t i = 0; i < n; ++i) {
    auto k = word_index(words[i]);
    if (!k)
      return lv::Error::tagged(kWordsUnknown,
                               "mnemonic contains an unknown word (word " + std::to_string(i) + ")",
                               size_t{i + 1});
    idx[i] = *k;
  }
  // Reverses the encoder's split: 12 words give 132 bits, of which 132 / 33 = 4 are checksum and
  // 128 entropy.
  size_t total = n * 11, cs_bits = total / 33, ent_bits = total - cs_bits;
  // Starts zeroed because the loop only sets bits; 132 bits take 17 bytes, the last half used.
  lv::Secret bits((total + 7) / 8, 0);
  for (size_t i = 0; i < total; ++i)
    if ((idx[i / 11] >> (10 - i % 11)) & 1) bits[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  lv::wipe(idx.data(), idx.size() * sizeof(uint16_t));
  lv::Secret entropy(bits.begin(), bits.begin() + ent_bits / 8);
  lv::Bytes hash = lv::sha256(view(entropy));
  // Compares only the leading hash bits that the words carry, so with 12 words a random mistake
  // still passes about once in 16 times.
  for (size_t i = 0; i < cs_bits; ++i)
    if (bit_at(hash, i) != bit_at(view(bits), ent_bits + i))
      return lv::Error::tagged(kWordsChecksum, "the mnemonic has an invalid checksum");
  return entropy;
}

lv::SecretString new_recovery_words(const Key16& entropy) {
  return bip39_words_for_entropy(entropy);
}

lv::Result<lv::Secret> parse_recovery_words(std::string_view text) {
  std::vector<std::string_view> words = split_white_space(text);
  std::string joined;
  for (std::string_view w : words) {
    std::string lower = to_lower(w);
    if (!joined.empty()) joined += ' ';
    joined += lower;
    wipe_string(lower);
  }
  // Compatibility forms, such as full-width letters, become the plain letters the list uses. Each
  // intermediate string is wiped once the next is made, before the result is checked, so failures
  // are covered too.
  std::string normal = nfkd(joined);
  wipe_string(joined);
  auto entropy = bip39_entropy_from_words(normal);
  wipe_string(normal);
  if (!entropy.ok())
    return std::move(entropy).error().wrap("those words aren't a valid recovery code");
  // The decoder also accepts longer phrases: 15 valid words give 20 bytes and are refused here.
  if (entropy->size() != 16)
    return lv::Error::tagged(kWordsLength, "a recovery code is exactly 12 words");
  return entropy;
}

// ---- Recovery keys

RecoverySeed derive_recovery_seed(lv::ByteView entropy) {
  lv::Secret prk = lv::hkdf_extract(lv::Hash::Sha256, lv::view(kRecoverySalt), entropy);
  Key32 bytes;
  std::memcpy(bytes.data(), prk.data(), bytes.size());
  RecoverySeed seed(bytes);
  lv::wipe(bytes.data(), bytes.size());
  return seed;
}

SigningKey derive_identity_key(const RecoverySeed& seed, uint32_t index) {
  lv::Bytes info = lv::to_bytes(kSigningInfo);
  // Appends the index high byte first, so index 1 adds 00 00 00 01. The byte order is part of the
  // derivation and must stay fixed.
  for (int shift = 24; shift >= 0; shift -= 8) info.push_back(static_cast<uint8_t>(index >> shift));
  auto okm = lv::hkdf_expand(lv::Hash::Sha256, seed.bytes(), info, 32);
  if (!okm.ok()) std::abort();  // cannot fail: a 32-byte key and 32 bytes out
  auto key = SigningKey::from_seed(view(*okm));
  if (!key.ok()) std::abort();    // cannot fail: a 32-byte seed
  return std::move(key).value();  // okm is wiped as it goes
}

Key32 recovery_commitment(const RecoverySeed& seed, uint32_t index) {
  SigningKey key = derive_identity_key(seed, index);
  lv::Bytes hash = lv::sha256(key.public_key());
  Key32 out;
  std::memcpy(out.data(), hash.data(), out.size());
  return out;
}

bool identity_key_matches(const RecoverySeed& seed, const ChainState& state, uint32_t index) {
  return recovery_commitment(seed, index) == state.commitment;
}

// With recovery_uses at 2 it tries indexes 1, 2 and 3, deriving a key pair for each. No match
// means that these words don't belong to the current commitment.
std::optional<uint32_t> find_recovery_key_index(const RecoverySeed& seed, const ChainState& state) {
  if (state.recovery_uses == UINT32_MAX) return std::nullopt;
  for (uint32_t i = 1; i <= state.recovery_uses + 1; ++i)
    if (identity_key_matches(seed, state, i)) return i;
  return std::nullopt;
}

size_t find_recovery_fork_point(std::span<const ChainStep> steps, uint64_t now) {
  size_t c = steps.size();
  if (c == 0) return 0;
  auto recent = [&](const ChainStep& s) {
    // ts + window > now + slack, rearranged so that no sum can overflow
    // (chain times stay below 2^53).
    return !s.recovery_signed && s.state.ts + (kRecentWindow - kRecentSlack) > now;
  };
  // Walks back over the unbroken run of recent entries at the end. An entry signed by a recovery
  // key stops the walk, so moves up to and including it stand. Stopping at 1 keeps steps[i - 1]
  // below in range.
  size_t a = c;
  while (a > 1 && recent(steps[a - 1])) --a;
  // Returns the entry just before the earliest move in that run. With homes A A A B B and the last
  // three recent, a is 2, the change shows at i = 3, and the result is 2. Without a move it is the
  // last entry.
  for (size_t i = a; i < c; ++i)
    if (steps[i].state.home != steps[i - 1].state.home) return i - 1;
  return c - 1;
}

SigningKey new_device_key() { return SigningKey::generate(); }

void remove_device_ops(JsonArray& ops, const DeviceMap& devices) {
  for (const auto& [key, name] : devices)
    ops.push_back(json_object({{"op", json_text("remove-device")}, {"key", json_bytes32(key)}}));
}

// ---- Wrapped copies of the account key

lv::Bytes account_key_wrap_aad(std::string_view account_id, std::string_view via,
                               const std::optional<Key32>& commit) {
  JsonValue a =
      JsonValue::array({json_text("gostavel account key"), json_text(account_id), json_text(via)});
  // Left out entirely when absent, not written as null, so the array has three elements or four
  // and the two cases can't be confused.
  if (commit) a.push_element(json_bytes32(*commit));
  lv::Bytes out;
  (void)write_json(a, out);  // texts and bytes only: cannot fail
  return out;
}

JsonValue write_key_wrap(const KeyWrap& w) {
  JsonValue o = json_object({{"via", JsonValue::text(w.via)}, {"ct", JsonValue::bytes(w.ct)}});
  if (w.argon2) {
    o.push_member("argon2", json_object({{"salt", json_bytes16(w.argon2->salt)},
                                         {"m", json_uint(w.argon2->m)},
                                         {"t", json_uint(w.argon2->t)},
                                         {"p", json_uint(w.argon2->p)}}));
  }
  if (w.commit) o.push_member("commit", json_bytes32(*w.commit));
  return o;
}

lv::Result<KeyWrap> parse_key_wrap(const JsonValue& v) {
  KeyWrap w;
  // An absent commit is accepted, but one that is present must convert to a 32-byte key, or the
  // whole record is refused.
  if (const JsonValue* c = json_get(v, "commit")) {
    auto b = json_bytes(*c);
    auto key = b ? bytes_to_key32(std::move(*b)) : std::nullopt;
    if (!key) return lv::err("commit isn't a hash");
    w.commit = *key;
  }
  w.via = LV_TRY(json_get_text(v, "via"));
  w.ct = LV_TRY(json_get_bytes(v, "ct"));
  if (const JsonValue* a = json_get(v, "argon2")) {
    Argon2Settings s;
    auto salt = bytes_to_key16(LV_TRY(json_get_bytes(*a, "salt")));
    if (!salt) return lv::err("bad salt");
    s.salt = *salt;
    s.m = LV_TRY(json_get_uint(*a, "m"));
    s.t = LV_TRY(json_get_uint(*a, "t"));
    s.p = LV_TRY(json_get_uint(*a, "p"));
    w.argon2 = s;
  }
  return w;
}

lv::Result<Key16> unwrap_account_key(const KeyWrap& w, std::string_view account_id,
                                     const Key16& wrap_key) {
  // Rebuilt from the record's own via and commit, so altering either one, or using the copy for
  // another account, makes the opening fail.
  lv::Bytes aad = account_key_wrap_aad(account_id, w.via, w.commit);
  lv::Bytes plain = LV_TRY(open_account_data(wrap_key, lv::view(aad), lv::view(w.ct)));
  auto key = bytes_to_key16(std::move(plain));
  if (!key) return lv::err("the account key isn't 16 bytes");
  return *key;
}

// Its label differs from the signing one, so this key and the signing keys come from one seed
// without either revealing the other.
Key16 recovery_wrap_key(const RecoverySeed& seed) {
  // A 32-byte key and 16 bytes of output are always within HKDF's range.
  lv::Secret okm =
      lv::hkdf_expand(lv::Hash::Sha256, seed.bytes(), lv::view("account wrap"), 16).value();
  Key16 key{};
  std::copy(okm.begin(), okm.end(), key.begin());
  return key;
}

}  // namespace lorvane
