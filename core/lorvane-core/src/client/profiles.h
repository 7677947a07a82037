// Published profiles of accounts: fetching and checking them (signed by one
// of the account's current devices), the profile cache, the view object the
// web interface shows, and profile pictures with their caches.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/mod.h"
#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane {

inline constexpr size_t kMaxProfilePictureBytes = 1000000;

// The account's verified profile record, none when it publishes none. Without
// `refresh` a cached record answers without a request. A fetched record
// replaces the cached one unless it is older (a lower version).
lv::Result<std::optional<ProfileRecord>> fetch_profile(AccountState& account, std::string_view id,
                                                       bool refresh);
std::optional<ProfileRecord> cached_profile(const AccountState& account, std::string_view id);
// {id, handle, name, bio, links [{url, domain}], has_avatar, invite, v}.
nlohmann::json profile_view(const AccountState& account, std::string_view id,
                            const ProfileRecord& record);

struct Picture {
  std::string mime;
  lv::Bytes bytes;
};
// The profile's picture: from memory, from the "avatars" folder, else from
// its media server; none for no picture or a type outside the four.
lv::Result<std::optional<Picture>> profile_avatar(AccountState& account, std::string_view id);
// "data:{mime};base64,{bytes}".
std::string picture_data_url(std::string_view mime, lv::ByteView bytes);

// What publish_profile is asked to publish. The picture is kept, removed or
// replaced by new bytes of a picture type.
struct ProfileChange {
  enum class Picture : uint8_t { keep, remove, set };
  std::string name, bio;
  std::vector<std::string> links;
  Picture picture = Picture::keep;
  std::string mime;
  lv::Bytes data;
  bool public_invite = false;
};

// Signs and publishes the own profile one version above the server's
// ("a name is at most 64 characters", "a bio is at most 500 characters",
// "{} isn't an https link", "at most 5 links", "a profile picture is a PNG,
// JPEG, WebP, or GIF", "a profile picture is at most 1 MB"). A new picture is
// uploaded as public media first. Another device's publication in between
// (409) moves the version on; a public invite the server no longer takes
// (400) is replaced; three attempts at most. Cached once taken.
lv::Result<ProfileRecord> publish_profile(AccountState& account, const ProfileChange& change);

// ---- Presence

// Sends the presence ("presence is available, online, away, busy, or
// offline"; "a status message is at most 128 characters"); unless `automatic`,
// it also becomes the stored own presence.
lv::Status send_presence(AccountState& account, std::string_view state, std::string_view status,
                         bool automatic);
// One "presence" frame of the stream: the sender's presence replaces what was
// known of them; a newer profile version than the cached one refreshes the
// profile. None for frames about this account or with an unknown state.
lv::Result<std::optional<ClientEvent>> apply_presence_frame(AccountState& account,
                                                            const JsonValue& frame);

}  // namespace lorvane
