#include "client/media.h"

#include <array>

#include "account.h"
#include "api.h"
#include "client/content.h"
#include "client/mod.h"
#include "lv/codec.h"
#include "lv/crypto.h"

namespace lorvane {

namespace {

// The server name becomes a path segment of the download URL; one with a
// "/" (or nothing) would name some other resource.
bool valid_media_server(const std::string& server) {
  return !server.empty() && server.find('/') == std::string::npos;
}

}  // namespace

lv::Result<MediaRef> read_media_ref(const JsonValue& ref) {
  LV_CHECK(parse_media_ref(ref));
  MediaRef out;
  out.server = LV_TRY(json_get_text(ref, "server"));
  out.id = LV_TRY(json_get_bytes(ref, "id"));
  out.key = *bytes_to_key16(LV_TRY(json_get_bytes(ref, "key")));
  out.sha256 = *bytes_to_key32(LV_TRY(json_get_bytes(ref, "sha256")));
  out.size = LV_TRY(json_get_uint(ref, "size"));
  if (const JsonValue* v = json_get(ref, "name")) out.name = v->as_text();
  if (const JsonValue* v = json_get(ref, "mime")) out.mime = v->as_text();
  return out;
}

lv::Result<lv::Bytes> fetch_media_file(AccountState& account, const JsonValue& ref) {
  const std::string server = LV_TRY(json_get_text(ref, "server"));
  const lv::Bytes id = LV_TRY(json_get_bytes(ref, "id"));
  if (!valid_media_server(server)) return lv::err("bad media server");
  const std::string path =
      "media/" + escape_url_component(server) + "/" + lv::base64url_encode(id);
  lv::Bytes blob = LV_TRY(api_get_bytes(account.session, path));

  const lv::Bytes want = LV_TRY(json_get_bytes(ref, "sha256"));
  const lv::Bytes got = lv::sha256(blob);
  if (want.size() != got.size() || !lv::equal_ct(want, got))
    return lv::err("the file doesn't match its hash");

  auto key = bytes_to_key16(LV_TRY(json_get_bytes(ref, "key")));
  if (!key) return lv::err("bad file key");

  // The nonce is never sent: every blob has a key of its own, so a zero
  // nonce is used once per key.
  lv::Bytes sealed(kSealNonceSize, 0);
  sealed.insert(sealed.end(), blob.begin(), blob.end());
  lv::Bytes plain = LV_TRY(open_account_data(*key, {}, sealed));

  const uint64_t size = LV_TRY(json_get_uint(ref, "size"));
  if (plain.size() != size) return lv::err("the file isn't the size its sender said");
  return plain;
}

}  // namespace lorvane
