/*
 * Holds verified profiles, their pictures and presence for one account state. A fetched record
 * counts once its signature, its account id and the signer's place in that account's chain have
 * all been checked; it then lands in `account.profiles`, which the picture, publishing and
 * presence code reads. Pictures are found by the SHA-256 their profile names, so bytes from
 * memory, disk or a server stand for the same thing. Publishing starts from a refreshed own
 * record, because the next version number builds on it.
 */
#include "client/profiles.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "api.h"
#include "client/contacts.h"
#include "client/content.h"
#include "client/session.h"
#include "client/store.h"
#include "json.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "platform.h"
#include "signed.h"
#include "text.h"

namespace lorvane {

std::optional<ProfileRecord> cached_profile(const AccountState& account, std::string_view id) {
  auto it = account.profiles.find(std::string(id));
  if (it == account.profiles.end()) return std::nullopt;
  return it->second;
}

lv::Result<std::optional<ProfileRecord>> fetch_profile(AccountState& account, std::string_view id,
                                                       bool refresh) {
  const std::string key(id);
  // The cached answer comes before the id check, so a held record is returned whatever its key
  // looks like; the check guards the request.
  if (!refresh)
    if (auto cached = cached_profile(account, key)) return cached;
  if (!is_account_id(key)) return lv::err(json_quoted(key) + " isn't an account id");
  // Stays empty when no home is known for the account; the query then carries an empty `home`.
  std::string home;
  if (auto k = account.known_accounts.find(key);
      k != account.known_accounts.end() && k->second.home)
    home = *k->second.home;
  // Ids and homes come from other people's chains and frames: escaped, they
  // can't steer the request anywhere else on the server.
  auto reply = call_client_api(
      account.session, "GET",
      "profile/" + escape_url_component(key) + "?home=" + escape_url_component(home));
  if (!reply.ok()) {
    const ApiError* api = api_error_of(reply.error());
    // A 404 isn't a failure: it gives the record held from earlier, or none if there never was
    // one. Other errors are returned even when a cached record exists.
    if (api && api->status == 404) return cached_profile(account, key);
    return std::move(reply).error();
  }
  const JsonValue* value = json_get(*reply, "profile");
  if (!value) return lv::err("no profile in the answer");
  SignedEnvelope envelope = LV_TRY(read_signed_envelope(*value));
  Key32 signer = LV_TRY(envelope_signer_key(envelope));
  // The key comes from the envelope itself, so this proves only that the holder of that key signed
  // the body. Whose profile it is gets settled by the id comparison and the device check below;
  // neither can be dropped.
  LV_CHECK(verify_signed(envelope, "profile", signer));
  JsonValue body = LV_TRY(parse_json_bytes(envelope.b));
  if (LV_TRY(json_get_text(body, "id")) != key)
    return lv::err("the server sent someone else's profile");
  // Ties the signing key to the account: the signer must be among the devices in the state its
  // chain leads to. This comes after the local checks, so a malformed or mismatched answer costs
  // no chain fetch.
  FetchedChain chain = LV_TRY(fetch_account_chain(account, key, home, false));
  if (!chain.state.devices.contains(signer))
    return lv::err("that profile isn't signed by one of their devices");
  ProfileRecord record = LV_TRY(read_profile_record(envelope));

  auto held = account.profiles.find(key);
  // Keeps a stale answer from rolling the profile back: with version 7 held and 6 fetched, 7 is
  // returned and stays cached. An equal version replaces the held one.
  if (held != account.profiles.end() && record.v < held->second.v) return held->second;
  account.profiles.insert_or_assign(key, record);
  return record;
}

nlohmann::json profile_view(const AccountState& account, std::string_view id,
                            const ProfileRecord& r) {
  std::string handle = handle_for_account(account, id);
  nlohmann::json links = nlohmann::json::array();
  for (const std::string& link : r.links) {
    // A link that doesn't parse as https is still listed, with a null domain.
    auto domain = parse_https_link(link);
    links.push_back(
        {{"url", link}, {"domain", domain ? nlohmann::json(*domain) : nlohmann::json(nullptr)}});
  }
  // The stored invite is just the code; the view puts the handle in front, so handle "ana" and
  // code "k3" become "@ana::k3". An empty invite becomes null.
  return {{"id", std::string(id)},
          {"handle", handle},
          {"name", r.name},
          {"bio", r.bio},
          {"links", std::move(links)},
          {"has_avatar", r.avatar.has_value()},
          {"invite", r.invite.empty() ? nlohmann::json(nullptr)
                                      : nlohmann::json("@" + handle + "::" + r.invite)},
          {"v", r.v}};
}

std::string picture_data_url(std::string_view mime, lv::ByteView bytes) {
  return "data:" + std::string(mime) + ";base64," + lv::base64_encode(bytes);
}

lv::Result<std::optional<Picture>> profile_avatar(AccountState& account, std::string_view id) {
  std::optional<ProfileRecord> record = LV_TRY(fetch_profile(account, id, false));
  if (!record || !record->avatar) return std::optional<Picture>();
  const JsonValue& ref = *record->avatar;
  lv::Bytes hash = LV_TRY(json_get_bytes(ref, "sha256"));
  std::string mime = LV_TRY(json_get_text(ref, "mime"));
  if (!is_picture_type(mime)) return std::optional<Picture>();
  // Without a usable digest both caches are skipped, and the downloaded bytes are refused below.
  auto digest = bytes_to_key32(lv::Bytes(hash));

  if (digest) {
    // The caches hold bytes alone; the type is taken from the current record, so two profiles may
    // name the same bytes with different types.
    if (auto it = account.runtime.avatar_cache.find(*digest);
        it != account.runtime.avatar_cache.end())
      return std::optional<Picture>(Picture{mime, it->second});
  }
  // The hash comes from someone else's profile; as hex it holds only digits and letters a to f, so
  // it can't form a path outside the folder.
  const auto file = account.profile_dir / "avatars" / lv::hex_encode(lv::view(hash));
  if (digest) {
    // The file is hashed again after decryption. A damaged, swapped or missing one counts as a
    // miss and leads to the download, not to an error.
    if (auto stored = decrypt_profile_file(file);
        stored.ok() && lv::sha256(lv::view(*stored)) == hash) {
      account.runtime.avatar_cache.insert_or_assign(*digest, *stored);
      return std::optional<Picture>(Picture{mime, std::move(*stored)});
    }
  }

  std::string server = LV_TRY(json_get_text(ref, "server"));
  lv::Bytes media_id = LV_TRY(json_get_bytes(ref, "id"));
  // The server name comes from someone else's profile: one escaped segment.
  lv::Bytes bytes =
      LV_TRY(api_get_bytes(account.session, "media/" + escape_url_component(server) + "/" +
                                                lv::base64url_encode(lv::view(media_id))));
  // Must come before both caches are filled, since the memory cache is later served without
  // another check. Exactly 1000000 bytes still pass.
  if (!digest || bytes.size() > kMaxProfilePictureBytes || lv::sha256(lv::view(bytes)) != hash)
    return lv::err("that profile picture doesn't match its profile");
  std::error_code ec;
  // A failure here is ignored through `ec`: the write below then fails too, and the picture is
  // still returned.
  std::filesystem::create_directories(file.parent_path(), ec);
  (void)encrypt_profile_file(file, lv::view(bytes));  // only a cache: a failed write costs a fetch
  account.runtime.avatar_cache.insert_or_assign(*digest, bytes);
  return std::optional<Picture>(Picture{mime, std::move(bytes)});
}

namespace {

// Unicode scalar values of valid UTF-8 text.
size_t char_count(std::string_view text) {
  size_t n = 0;
  // Counts the bytes that aren't UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 counts, A9
  // doesn't, giving 1.
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

constexpr size_t kMaxNameChars = 64;
constexpr size_t kMaxBioChars = 500;
constexpr size_t kMaxLinks = 5;
// Counts the first try as well, so at most two retries follow it.
constexpr int kPublishAttempts = 3;

lv::Result<std::vector<std::string>> checked_links(const std::vector<std::string>& given) {
  std::vector<std::string> out;
  for (const std::string& raw : given) {
    std::string link(trim_white_space(raw));
    if (link.empty()) continue;
    if (link.find("://") == std::string::npos) link = "https://" + link;
    if (!parse_https_link(link)) return lv::err(link + " isn't an https link");
    out.push_back(std::move(link));
  }
  // Counted after blank entries are dropped: seven entries with two blank ones pass.
  if (out.size() > kMaxLinks) return lv::err("at most 5 links");
  return out;
}

// Stores the picture as public media: the server's "media" object, which
// names it for every reader.
lv::Result<JsonValue> upload_profile_picture(AccountState& account, std::string_view mime,
                                             const lv::Bytes& data) {
  if (!is_picture_type(mime)) return lv::err("a profile picture is a PNG, JPEG, WebP, or GIF");
  if (data.size() > kMaxProfilePictureBytes) return lv::err("a profile picture is at most 1 MB");
  JsonValue reply = LV_TRY(post_raw(account.session, "media/upload-public", mime, lv::view(data)));
  const JsonValue* media = json_get(reply, "media");
  if (!media) return lv::err("no media in the answer");
  const lv::Bytes stored = LV_TRY(json_get_bytes(*media, "sha256"));
  const lv::Bytes hash = lv::sha256(lv::view(data));
  // The server's media object goes into the signed profile, and readers compare the bytes with its
  // hash. A wrong hash would publish a picture that profile_avatar refuses.
  if (stored != hash) return lv::err("the server stored a different picture");
  // Lets the own picture show without a download. The dereference holds because a SHA-256 is
  // always 32 bytes.
  account.runtime.avatar_cache.insert_or_assign(*bytes_to_key32(lv::Bytes(hash)), data);
  return clone_json_value(*media);
}

// The code of a new public invite: the text after "::".
lv::Result<std::string> new_public_invite(AccountState& account) {
  const std::string text = LV_TRY(create_invite_code(account, std::nullopt, true));
  const size_t at = text.find("::");
  return at == std::string::npos ? text : text.substr(at + 2);
}

}  // namespace

lv::Result<ProfileRecord> publish_profile(AccountState& account, const ProfileChange& change) {
  const std::string name(trim_white_space(change.name));
  const std::string bio(trim_white_space(change.bio));
  if (char_count(name) > kMaxNameChars) return lv::err("a name is at most 64 characters");
  if (char_count(bio) > kMaxBioChars) return lv::err("a bio is at most 500 characters");
  const std::vector<std::string> links = LV_TRY(checked_links(change.links));

  // Refreshed rather than cached, because the version, the kept picture and the kept invite all
  // come from it. With no record the base is 0 and the first profile is version 1.
  std::optional<ProfileRecord> current = LV_TRY(fetch_profile(account, account.id, true));
  uint64_t base = current ? current->v : 0;

  // Prepared before the retry loop, so a second attempt doesn't upload the picture again.
  std::optional<JsonValue> avatar;
  switch (change.picture) {
    case ProfileChange::Picture::keep:
      if (current && current->avatar) avatar = clone_json_value(*current->avatar);
      break;
    case ProfileChange::Picture::remove:
      break;
    case ProfileChange::Picture::set:
      avatar = LV_TRY(upload_profile_picture(account, change.mime, change.data));
      break;
  }

  std::string invite;
  if (change.public_invite) {
    // An invite already published is kept; a new one is created only when there is none. Without
    // `public_invite` the text stays empty and the member is left out below.
    invite =
        current && !current->invite.empty() ? current->invite : LV_TRY(new_public_invite(account));
  }

  for (int attempt = 1;; ++attempt) {
    // Built and signed anew in each attempt, since the version, and sometimes the invite, changes
    // and the signature covers the body.
    JsonValue body = json_object({{"id", json_text(account.id)},
                                  {"v", json_uint(base + 1)},
                                  {"ts", json_uint(server_now())}});
    if (!name.empty()) body.push_member("name", json_text(name));
    if (!bio.empty()) body.push_member("bio", json_text(bio));
    if (!links.empty()) {
      std::vector<JsonValue> items;
      items.reserve(links.size());
      for (const std::string& l : links) items.push_back(json_text(l));
      body.push_member("links", JsonValue::array(std::move(items)));
    }
    // Cloned, not moved: a later attempt needs it again.
    if (avatar) body.push_member("avatar", clone_json_value(*avatar));
    if (!invite.empty()) body.push_member("invite", json_text(invite));
    SignedEnvelope envelope = LV_TRY(sign_object("profile", body, account.device));
    auto posted = call_client_api(account.session, "POST", "profile",
                                  build_one_member_object("profile", envelope_to_json(envelope)));
    if (posted.ok()) {
      // Read back from the signed envelope, so the cached record goes through the same reader as a
      // fetched one.
      ProfileRecord record = LV_TRY(read_profile_record(envelope));
      account.profiles.insert_or_assign(account.id, record);
      return record;
    }
    const ApiError* api = api_error_of(posted.error());
    // An error that carries no server status ends the loop at once; so does the third failure,
    // whatever its status.
    if (attempt >= kPublishAttempts || !api) return std::move(posted).error();
    if (api->status == 409) {
      // Another device published meanwhile: go past whichever is newer.
      std::optional<ProfileRecord> now = LV_TRY(fetch_profile(account, account.id, true));
      // Always moves up by at least one. From base 4, version 5 was refused: if the server now
      // shows 7, the next try is 8; if it still shows 4, the next try is 6.
      base = std::max(now ? now->v : 0, base + 1);
    } else if (api->status == 400 && change.public_invite) {
      // The invite was used up or withdrawn: publish a fresh one.
      invite = LV_TRY(new_public_invite(account));
    } else {
      return std::move(posted).error();
    }
  }
}

// ---- Presence

namespace {

constexpr size_t kMaxStatusChars = 128;

bool is_presence_state(std::string_view s) {
  return s == "available" || s == "online" || s == "away" || s == "busy" || s == "offline";
}

}  // namespace

lv::Status send_presence(AccountState& account, std::string_view state, std::string_view status,
                         bool automatic) {
  if (!is_presence_state(state))
    return lv::err("presence is available, online, away, busy, or offline");
  const std::string trimmed(trim_white_space(status));
  if (char_count(trimmed) > kMaxStatusChars)
    return lv::err("a status message is at most 128 characters");
  JsonValue body = json_object({{"state", json_text(state)}});
  if (!trimmed.empty()) body.push_member("status", json_text(trimmed));
  // Comes before the assignment below, so a refused or failed request leaves the stored presence
  // as it was.
  LV_TRY(call_client_api(account.session, "POST", "presence", body));
  if (automatic) return {};
  account.presence = Presence{std::string(state), trimmed};
  return {};
}

lv::Result<std::optional<ClientEvent>> apply_presence_frame(AccountState& account,
                                                            const JsonValue& frame) {
  std::string id = LV_TRY(json_get_text(frame, "id"));
  std::string state = LV_TRY(json_get_text(frame, "state"));
  if (!is_presence_state(state) || id == account.id) return std::optional<ClientEvent>();
  const JsonValue* status = json_get(frame, "status");
  // Starts empty, so a frame without a status or time clears what an earlier frame had set.
  PeerPresence presence{state, {}, std::nullopt};
  // The text comes from someone else: control characters go first, so they don't use up the 128,
  // and a longer status is cut, not refused.
  if (status && status->is_text())
    presence.status = truncate_chars(strip_control_chars(status->as_text()), kMaxStatusChars);
  if (auto ts = json_get_uint(frame, "ts"); ts.ok()) presence.ts = *ts;
  account.runtime.contact_presence.insert_or_assign(id, std::move(presence));

  if (auto pv = json_get_uint(frame, "pv"); pv.ok()) {
    const auto held = account.profiles.find(id);
    // An uncached profile counts as version 0, so any announced version from 1 up fetches it. A
    // failed fetch is ignored and the presence event is still returned.
    const uint64_t cached_v = held == account.profiles.end() ? 0 : held->second.v;
    // The id comes from the stream: only an account id is asked for.
    if (*pv > cached_v && is_account_id(id)) (void)fetch_profile(account, id, true);
  }
  return std::optional<ClientEvent>(EvPresenceChanged{std::move(id)});
}

}  // namespace lorvane
