#include "client/backup.h"

#include <array>
#include <cstring>

#include "account.h"
#include "api.h"
#include "client/sync.h"
#include "lv/crypto.h"

namespace lorvane {
namespace {

// A segment holds at most this much text unless one line alone is longer.
constexpr size_t kSegmentBytes = 1048576;
constexpr uint64_t kUploadEvery = 86400;
constexpr uint64_t kSnapshotAfter = 30;

lv::Result<Key16> segment_key(const Key16& account_key) {
  lv::Secret prk = lv::hkdf_extract(lv::Hash::Sha256, lv::view(std::string_view("gostavel backup")),
                                    lv::ByteView(account_key.data(), account_key.size()));
  lv::Secret okm = LV_TRY(lv::hkdf_expand(lv::Hash::Sha256, lv::view(prk),
                                          lv::view(std::string_view("segments")), 16));
  Key16 key{};
  std::memcpy(key.data(), okm.data(), key.size());
  return key;
}

lv::Result<lv::Bytes> segment_aad(std::string_view account_id, uint64_t n) {
  std::string text = LV_TRY(write_json_text(
      JsonValue::array({json_text("gostavel backup"), json_text(account_id), json_uint(n)})));
  return lv::to_bytes(text);
}

// Seals and uploads one segment (without recording it).
lv::Status upload_segment(AccountState& account, uint64_t n, std::string_view text, bool snapshot) {
  if (!account.account_key) return lv::err("no account key");
  Key16 key = LV_TRY(segment_key(*account.account_key));
  lv::Bytes aad = LV_TRY(segment_aad(account.id, n));
  std::array<uint8_t, kSealNonceSize> nonce{};
  lv::random_fill(nonce);
  auto sealed = seal_account_data(key, nonce, aad, lv::view(text));
  lv::wipe(key.data(), key.size());
  if (!sealed.ok()) return std::move(sealed).error();
  JsonValue body = json_object({{"seq", json_uint(n)}, {"ct", JsonValue::bytes(std::move(*sealed))}});
  if (snapshot) body.push_member("snapshot", JsonValue::boolean(true));
  LV_TRY(call_client_api(account.session, "POST", "backup/put", body));
  return {};
}

}  // namespace

lv::Status flush_backup(AccountState& account, bool forced) {
  BackupState& b = account.backup;
  if (!b.on) return {};
  const auto& record = account.account.backup;
  if (record && record->device != account.device.public_key()) {
    // Another device has taken the backup over.
    b.on = false;
    return {};
  }
  if (b.pending.empty()) return {};
  if (!forced) {
    size_t queued = 0;
    for (const std::string& line : b.pending) queued += line.size() + 1;
    if (queued < kSegmentBytes && server_now() < b.last + kUploadEvery) return {};
  }
  if (b.since_snapshot >= kSnapshotAfter)
    return lv::err("writing a new backup snapshot isn't available in this version yet");

  // Lines leave the queue only together with the account-data record that
  // names their segment, and that record is saved with the profile: a crash
  // at any point sends a chunk again under the same number, never loses it.
  uint64_t n = record ? record->seq + 1 : 0;
  while (!b.pending.empty()) {
    size_t count = 1;
    std::string text = b.pending[0] + "\n";
    while (count < b.pending.size() && text.size() + b.pending[count].size() + 1 <= kSegmentBytes) {
      text += b.pending[count++];
      text += '\n';
    }
    LV_CHECK(upload_segment(account, n, text, false));
    std::vector<std::string> chunk(std::make_move_iterator(b.pending.begin()),
                                   std::make_move_iterator(b.pending.begin() + static_cast<std::ptrdiff_t>(count)));
    b.pending.erase(b.pending.begin(), b.pending.begin() + static_cast<std::ptrdiff_t>(count));
    AccountData next = clone_account_data(account.account);
    next.backup = BackupDevice{account.device.public_key(), n};
    if (auto recorded = write_account_data(account, std::move(next)); !recorded.ok()) {
      b.pending.insert(b.pending.begin(), std::make_move_iterator(chunk.begin()),
                       std::make_move_iterator(chunk.end()));
      return recorded;
    }
    b.last = server_now();
    ++b.since_snapshot;
    ++n;
  }
  return {};
}

}  // namespace lorvane
