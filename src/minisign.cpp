/*
 * Parses minisign keys and signatures into fixed-size arrays and checks a file against them. Each
 * parser splits its text into lines and decodes base64 to an exact length, which keeps the copies
 * that follow in range. A verifier then takes the parsed key and signature: update() gets the
 * pieces in file order, and finish() checks the header again before the file's own signature. The
 * signature's kind, read at parse time, decides whether the pieces or the whole buffer count.
 */
#include "minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "lv/codec.h"
#include "lv/crypto.h"

namespace lorvane::shell {

namespace {

// The views point into `text`, which must outlive them. Empty lines at the end are dropped but
// inner ones stay, so "a\r\n\nb\n\n" gives "a", "", "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// A wrong length fails just like bad base64; callers index the result without checking its size
// again.
lv::Result<lv::Bytes> decode_line(std::string_view line, size_t size, const char* what) {
  auto bytes = lv::base64_decode(line);
  if (!bytes || bytes->size() != size) return lv::err(std::string("bad minisign ") + what);
  return std::move(*bytes);
}

}  // namespace

lv::Result<MinisignKey> parse_minisign_key(std::string_view text) {
  auto lines = lines_of(text);
  // The comment line is dropped only when a second line follows; a lone line is taken as the key
  // itself.
  if (lines.size() == 2 && lines[0].starts_with("untrusted comment:")) lines.erase(lines.begin());
  if (lines.size() != 1) return lv::err("bad minisign public key");
  // 42 bytes: 2 of algorithm, 8 of key id, 32 of key.
  lv::Bytes raw = LV_TRY(decode_line(lines[0], 42, "public key"));
  if (raw[0] != 'E' || raw[1] != 'd') return lv::err("bad minisign public key");
  MinisignKey k;
  std::copy(raw.begin() + 2, raw.begin() + 10, k.id.begin());
  std::copy(raw.begin() + 10, raw.end(), k.key.begin());
  return k;
}

// Two layers of base64: this one yields the key file's text, and parse_minisign_key() decodes the
// key line within it.
lv::Result<MinisignKey> parse_release_key(std::string_view base64_file) {
  if (base64_file.empty()) return lv::err("this build has no release key");
  auto file = lv::base64_decode(base64_file);
  if (!file) return lv::err("bad minisign public key");
  return parse_minisign_key(
      std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

lv::Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto lines = lines_of(text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted))
    return lv::err("bad minisign signature");
  // 74 bytes: 2 of algorithm, 8 of key id, 64 of signature.
  lv::Bytes sig = LV_TRY(decode_line(lines[1], 74, "signature"));
  MinisignSignature s;
  if (sig[0] != 'E' || (sig[1] != 'd' && sig[1] != 'D'))
    return lv::err("unknown minisign signature kind");
  s.prehashed = sig[1] == 'D';
  std::copy(sig.begin() + 2, sig.begin() + 10, s.key_id.begin());
  std::copy(sig.begin() + 10, sig.end(), s.signature.begin());
  // Stored without its prefix, because check_header() verifies the global signature over the bare
  // comment text.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  lv::Bytes global = LV_TRY(decode_line(lines[3], 64, "global signature"));
  std::copy(global.begin(), global.end(), s.global_signature.begin());
  return s;
}

struct MinisignVerifier::Hash {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Hash() { EVP_MD_CTX_free(ctx); }
};

MinisignVerifier::MinisignVerifier(MinisignKey key, MinisignSignature sig)
    : key_(key), sig_(std::move(sig)), hash_(std::make_unique<Hash>()) {
  // Started here so that update() can be called straight away; a legacy signature leaves the
  // context unused.
  if (sig_.prehashed) EVP_DigestInit_ex(hash_->ctx, EVP_blake2b512(), nullptr);
}
// Defaulted here, where Hash is complete: unique_ptr needs the full type to delete it.
MinisignVerifier::~MinisignVerifier() = default;
MinisignVerifier::MinisignVerifier(MinisignVerifier&&) noexcept = default;

lv::Status MinisignVerifier::check_header() const {
  if (sig_.key_id != key_.id) return lv::err("the update is signed with another key");
  lv::Bytes signed_part(sig_.signature.begin(), sig_.signature.end());
  // The signed message is the 64 signature bytes followed by the comment, so a 20-byte comment
  // makes 84 bytes.
  signed_part.insert(signed_part.end(), sig_.trusted_comment.begin(), sig_.trusted_comment.end());
  if (!lv::ed25519_verify(lv::ByteView(key_.key.data(), key_.key.size()), signed_part,
                          lv::ByteView(sig_.global_signature.data(), sig_.global_signature.size())))
    return lv::err("the update's trusted comment isn't signed");
  return {};
}

void MinisignVerifier::update(lv::ByteView piece) {
  if (sig_.prehashed) EVP_DigestUpdate(hash_->ctx, piece.data(), piece.size());
}

lv::Status MinisignVerifier::finish(lv::ByteView whole) {
  // Repeated here so that a caller who never ran check_header() can't get a success without it.
  LV_CHECK(check_header());
  lv::Bytes digest;
  lv::ByteView message = whole;
  if (sig_.prehashed) {
    digest.resize(64);
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(hash_->ctx, digest.data(), &n) != 1 || n != 64)
      return lv::err("couldn't hash the update");
    // The digest's 64 bytes, not the file, are now the message Ed25519 checks.
    message = digest;
  }
  if (!lv::ed25519_verify(lv::ByteView(key_.key.data(), key_.key.size()), message,
                          lv::ByteView(sig_.signature.data(), sig_.signature.size())))
    return lv::err("the update's signature doesn't match");
  return {};
}

lv::Status minisign_verify(const MinisignKey& key, const MinisignSignature& sig,
                           lv::ByteView file) {
  // The file goes in both as a piece and as the whole, so either kind of signature finds what it
  // needs.
  MinisignVerifier v(key, sig);
  v.update(file);
  return v.finish(file);
}

}  // namespace lorvane::shell
