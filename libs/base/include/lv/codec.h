// Text codecs: base64url (unpadded, strict), base64 (standard, padded),
// base32 (RFC 4648 alphabet, written lower case, no padding), hex.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lv/bytes.h"

namespace lv {

std::string base64url_encode(ByteView data);
// Appends the same text to a wiping buffer, for key material that must not
// be left behind in freed memory.
void base64url_append(ByteView data, Secret& out);
// Strict: only the URL-safe alphabet, no padding or white space, no length
// that leaves one character over, and the unused low bits must be zero.
std::optional<Bytes> base64url_decode(std::string_view text);

std::string base64_encode(ByteView data);
// Standard alphabet with padding; strict in the same way as base64url.
std::optional<Bytes> base64_decode(std::string_view text);

std::string base32_encode(ByteView data);  // lower case, unpadded
// Accepts either case, no padding; unused low bits must be zero.
std::optional<Bytes> base32_decode(std::string_view text);

std::string hex_encode(ByteView data);  // lower case
std::optional<Bytes> hex_decode(std::string_view text);

}  // namespace lv
