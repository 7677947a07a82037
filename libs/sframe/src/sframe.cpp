/*
 * Turns a media frame into header, ciphertext and tag under AES-GCM, and back. A sender gets a key
 * and salt for its KID from derive_key_salt and hands them to seal, which writes the header, mixes
 * the counter into the salt and authenticates header and metadata. A receiver calls parse_header
 * first, picks the key by the KID found there, then passes that header to open. No state is kept
 * between calls, so the caller must never seal twice with the same key and counter: AES-GCM breaks
 * when a nonce repeats.
 */
#include "sframe/sframe.h"

#include <cstring>
#include <string>

#include "lv/crypto.h"

namespace sframe {
namespace {

// Counts the bytes v needs without leading zeros: 0xFF takes 1, 0x100 takes 2, and zero still
// takes 1. The n < 8 test comes first because shifting a 64-bit value by 64 is undefined.
size_t value_length(uint64_t v) {
  size_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

void put_be(uint64_t v, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

uint64_t get_be(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Ends with the KID in 8 bytes and the suite in 2, both big-endian, so the label differs for each
// KID, suite and purpose.
lv::Bytes label(std::string_view what, uint64_t kid, uint16_t suite) {
  lv::Bytes out = lv::to_bytes(std::string("SFrame 1.0 Secret ") + std::string(what) + " ");
  uint8_t tail[10];
  put_be(kid, 8, tail);
  tail[8] = static_cast<uint8_t>(suite >> 8);
  tail[9] = static_cast<uint8_t>(suite);
  out.insert(out.end(), tail, tail + 10);
  return out;
}

lv::Bytes aad_of(lv::ByteView header, lv::ByteView metadata) {
  lv::Bytes aad(header.begin(), header.end());
  aad.insert(aad.end(), metadata.begin(), metadata.end());
  return aad;
}

}  // namespace

lv::Result<SuiteInfo> suite_info(uint16_t suite) {
  switch (suite) {
    case 0x0004:
      return SuiteInfo{16, 12, 16, false};
    case 0x0005:
      return SuiteInfo{32, 12, 16, true};
    default:
      return lv::err("unsupported cipher suite " + std::to_string(suite));
  }
}

// Bits 4 to 6 of the config byte hold the KID itself or, with 0x80 set, its length minus one; the
// low three bits do the same for the counter under 0x08. KID 0x123 with counter 0x4567 gives 99 01
// 23 45 67.
size_t encode_header(uint64_t kid, uint64_t ctr, uint8_t out[kMaxHeaderSize]) {
  size_t pos = 1;
  uint8_t config = 0;
  if (kid < 8) {
    config |= static_cast<uint8_t>(kid << 4);
  } else {
    size_t n = value_length(kid);
    config |= static_cast<uint8_t>(0x80 | ((n - 1) << 4));
    put_be(kid, n, out + pos);
    pos += n;
  }
  if (ctr < 8) {
    config |= static_cast<uint8_t>(ctr);
  } else {
    size_t n = value_length(ctr);
    config |= static_cast<uint8_t>(0x08 | (n - 1));
    put_be(ctr, n, out + pos);
    pos += n;
  }
  out[0] = config;
  return pos;
}

lv::Bytes encode_header(uint64_t kid, uint64_t ctr) {
  uint8_t buf[kMaxHeaderSize];
  size_t n = encode_header(kid, ctr, buf);
  return lv::Bytes(buf, buf + n);
}

lv::Result<Header> parse_header(lv::ByteView frame) {
  if (frame.empty()) return lv::err("empty frame");
  uint8_t config = frame[0];
  size_t pos = 1;
  Header h;
  size_t kid_len = (config & 0x80) ? ((config >> 4) & 0x07) + 1 : 0;
  size_t ctr_len = (config & 0x08) ? (config & 0x07) + 1 : 0;
  // Checked before either field is read, so get_be stays inside the frame.
  if (frame.size() < 1 + kid_len + ctr_len) return lv::err("frame shorter than its header");
  h.kid = kid_len ? get_be(frame.data() + pos, kid_len) : ((config >> 4) & 0x07);
  pos += kid_len;
  h.ctr = ctr_len ? get_be(frame.data() + pos, ctr_len) : (config & 0x07);
  pos += ctr_len;
  h.size = pos;
  return h;
}

lv::Result<KeySalt> derive_key_salt(uint16_t suite, lv::ByteView base_key, uint64_t kid) {
  SuiteInfo info = LV_TRY(suite_info(suite));
  if (base_key.empty()) return lv::err("empty base key");
  lv::Hash h = info.sha512 ? lv::Hash::Sha512 : lv::Hash::Sha256;
  // One extract serves both expands; only the label and the length tell key from salt.
  lv::Secret secret = lv::hkdf_extract(h, {}, base_key);
  KeySalt out;
  out.key = LV_TRY(
      lv::hkdf_expand(h, lv::view(secret), lv::view(label("key", kid, suite)), info.key_size));
  out.salt = LV_TRY(
      lv::hkdf_expand(h, lv::view(secret), lv::view(label("salt", kid, suite)), info.nonce_size));
  return out;
}

lv::Bytes frame_nonce(lv::ByteView salt, uint64_t ctr) {
  lv::Bytes nonce(salt.begin(), salt.end());
  size_t n = nonce.size();
  // Works backwards from the last byte: counter 0x4567 XORs 0x67 into the last byte and 0x45 into
  // the one before. With a 12-byte salt the first four bytes never change.
  for (size_t i = 0; i < 8 && i < n; ++i) nonce[n - 1 - i] ^= static_cast<uint8_t>(ctr >> (8 * i));
  return nonce;
}

lv::Error counter_exhausted(uint64_t limit) {
  return lv::err("the counter has reached its limit of " + std::to_string(limit));
}

lv::Result<lv::Bytes> seal(uint16_t suite, lv::ByteView key, lv::ByteView salt, uint64_t kid,
                           uint64_t ctr, lv::ByteView metadata, lv::ByteView plaintext) {
  SuiteInfo info = LV_TRY(suite_info(suite));
  if (key.size() != info.key_size || salt.size() != info.nonce_size)
    return lv::err("key or salt of the wrong size");
  uint8_t header[kMaxHeaderSize];
  size_t hlen = encode_header(kid, ctr, header);
  lv::ByteView hview(header, hlen);
  lv::Bytes nonce = frame_nonce(salt, ctr);
  lv::Bytes aad = metadata.empty() ? lv::Bytes(header, header + hlen) : aad_of(hview, metadata);
  lv::Bytes sealed =
      LV_TRY(lv::aes_gcm_seal(key, lv::view(nonce), lv::view(aad), plaintext, info.tag_size));
  lv::Bytes out;
  out.reserve(hlen + sealed.size());
  out.insert(out.end(), header, header + hlen);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

lv::Result<lv::Bytes> open(uint16_t suite, lv::ByteView key, lv::ByteView salt,
                           const Header& header, lv::ByteView metadata, lv::ByteView frame) {
  SuiteInfo info = LV_TRY(suite_info(suite));
  if (key.size() != info.key_size || salt.size() != info.nonce_size)
    return lv::err("key or salt of the wrong size");
  if (header.size == 0 || header.size > frame.size())
    return lv::err("header does not fit the frame");
  // An empty plaintext is still a valid frame: a 5-byte header needs at least 21 bytes in all.
  if (frame.size() < header.size + info.tag_size) return lv::err("frame too short");
  // The nonce comes from the caller's header; it must be the frame's own.
  Header own = LV_TRY(parse_header(frame));
  if (own.kid != header.kid || own.ctr != header.ctr || own.size != header.size)
    return lv::err("header does not match the frame");
  lv::ByteView hview = frame.first(header.size);
  lv::Bytes nonce = frame_nonce(salt, header.ctr);
  lv::Bytes aad = aad_of(hview, metadata);
  auto pt = lv::aes_gcm_open(key, lv::view(nonce), lv::view(aad), frame.subspan(header.size),
                             info.tag_size);
  if (!pt) return lv::err("authentication failed");
  return std::move(pt).value();
}

}  // namespace sframe
