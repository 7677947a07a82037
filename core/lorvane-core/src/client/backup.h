// The encrypted history backup on the homeserver: the upload that the sync
// housekeeping drives, what the account view shows of it, and the backup
// passphrase (strength, suggestions, key derivation and the passphrase copy
// of the account key).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account.h"
#include "client/mod.h"
#include "json.h"
#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane {

// Uploads the queued history lines when they are due (forced, 1 MiB queued,
// or a day since the last upload). Does nothing while the backup is off, and
// switches it off when the account data, held or fetched afresh before an
// upload, names another device as its writer. Writes a whole snapshot
// instead after 30 segments, after a snapshot that didn't finish, and when
// the account data holds no backup record naming its snapshot (a first
// upload, the first after a move, or a record from before snapshots were
// named), so that every restore starts at a header.
lv::Status flush_backup(AccountState& account, bool forced);

// Seals and uploads segment `n`, then records it as the last segment in the
// account data and notes the time.
lv::Status put_backup_segment(AccountState& account, uint64_t n, std::string_view text,
                              bool snapshot);

struct BackupSegment {
  uint64_t seq = 0;
  bool snapshot = false;
  friend bool operator==(const BackupSegment&, const BackupSegment&) = default;
};
// The homeserver's list, in its order; elements without a usable seq are
// passed over.
lv::Result<std::vector<BackupSegment>> list_backup_segments(const AccountState& account);
std::vector<BackupSegment> read_backup_list(const JsonValue& reply);

// A new snapshot of the whole history, numbered after the highest listed
// segment. Its first segment, the one flagged as a snapshot, goes up last:
// a snapshot that fails part-way is never where a restore starts. On
// success the queue is empty; on failure the queue stays and the next due
// flush writes a whole snapshot again.
lv::Status compact_backup(AccountState& account);
// After a move: forgets the backup record held here, then writes a snapshot
// at the new home while the backup is on ("the backup is off" otherwise).
lv::Status compact_backup_if_on(AccountState& account);

// Reads the backup from its last complete snapshot and imports it; the number
// of messages imported. With a passphrase, the account key is first taken
// from the homeserver's passphrase copy (and held from then on). Every
// segment from the snapshot the account data names (else the newest flagged
// one that begins with a header) to the record's last must be listed and
// belong to that snapshot; otherwise "Part of your backup is missing" is
// queued and what was there is imported.
lv::Result<uint64_t> restore_from_backup(AccountState& account,
                                         std::optional<std::string_view> passphrase);
// Makes this device the backup's writer, when the account data names one.
lv::Status claim_backup_device(AccountState& account);

// The commands: the passphrase copy first, then the snapshot (enable); the
// copy removed, the queue dropped and the record removed (disable); an
// upload now, or a snapshot without a record (backup_now).
lv::Status enable_backup(AccountState& account, std::string_view passphrase);
lv::Status disable_backup(AccountState& account);
lv::Status backup_now(AccountState& account);

// Whether a segment's text begins with a history header line: where a
// snapshot starts.
bool backup_text_starts_with_header(std::string_view text);

// The text itself when it holds a character other than white space.
std::optional<std::string_view> non_blank_text(std::optional<std::string_view> text);

// What the account view shows of the backup. `elsewhere`: off here while the
// account data names another device as its writer.
struct BackupStatus {
  bool on = false;
  bool elsewhere = false;
  std::optional<uint64_t> seq;
  uint64_t last = 0;
  size_t pending = 0;
};
BackupStatus backup_status(const AccountState& account);

// GET "account/keys": whether the homeserver holds a "recovery" copy of the
// account key ("recovery-next" doesn't count; items of other shapes are
// passed over).
lv::Result<bool> has_recovery_wrap(const AccountState& account);

// ---- Backup passphrase

// The limits a copy's Argon2id settings must keep, so that a homeserver can't
// make a device spend more than 1 GiB, 16 passes and 4 lanes on it.
inline constexpr uint64_t kArgon2MaxMemoryKib = 1048576;
inline constexpr uint64_t kArgon2MaxPasses = 16;
inline constexpr uint64_t kArgon2MaxLanes = 4;
// Settings of a new copy: 64 MiB, 3 passes, one lane.
inline constexpr uint64_t kArgon2MemoryKib = 65536;
inline constexpr uint64_t kArgon2Passes = 3;
inline constexpr uint64_t kArgon2Lanes = 1;
// The settings for a new copy, with 16 fresh random bytes of salt.
Argon2Settings new_passphrase_settings();

// The pieces between runs of Unicode white space joined by single spaces:
// passphrases that differ only in white space are the same passphrase.
lv::SecretString normalize_passphrase(std::string_view passphrase);

// 0 to 4 from the estimated number of guesses (2^entropy): below 1,005 is 0,
// below 1,000,005 is 1, below 100,000,005 is 2, below 10,000,000,005 is 3.
int strength_score_for_guesses(double guesses);
// The score of the normalised passphrase, in which `user_inputs` (parts of
// the handle) count as easily guessed words; an empty passphrase scores 0.
int estimate_passphrase_strength(std::string_view passphrase,
                                 std::span<const std::string> user_inputs);
// Only a passphrase of this score may protect the backup.
inline constexpr int kStrongPassphrase = 4;

// The EFF large word list, "abacus" to "zoom" (7,776 words).
std::span<const std::string_view> passphrase_words();
// Six words drawn independently and uniformly from the list, joined by single
// spaces.
std::string suggest_passphrase();

// "the backup's passphrase settings are out of range" unless m <= 1,048,576,
// t <= 16, p <= 4 and m >= 8 * p (zero passes or lanes are Argon2's to refuse).
lv::Status check_passphrase_settings(const Argon2Settings& settings);
// The 16-byte key of a passphrase copy: Argon2id (version 0x13) of the
// normalised passphrase. "the backup's passphrase settings are out of range";
// "argon2: {}" for what the Argon2 library itself refuses.
lv::Result<Key16> derive_backup_key(const Argon2Settings& settings, std::string_view passphrase);

// The "passphrase" copy of the account key, sealed under the passphrase key
// and carrying the settings it was derived with.
lv::Result<KeyWrap> wrap_account_key_with_passphrase(std::string_view account_id,
                                                     const Key16& passphrase_key,
                                                     const Key16& account_key,
                                                     const Argon2Settings& settings);

}  // namespace lorvane
