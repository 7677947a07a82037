#include "client/backup.h"

#include <argon2.h>
#include <zxcvbn.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "account.h"
#include "api.h"
#include "client/account_keys.h"
#include "client/history.h"
#include "client/store.h"
#include "client/sync.h"
#include "lv/crypto.h"
#include "text.h"

namespace lorvane::wordlist {
extern const char kEffLargeWords[];
}

namespace lorvane {
namespace {

// A segment holds at most this much text unless one line alone is longer.
constexpr size_t kSegmentBytes = 1048576;
constexpr uint64_t kUploadEvery = 86400;
constexpr uint64_t kSnapshotAfter = 30;

lv::Result<Key16> segment_key(const Key16& account_key) {
  lv::Secret prk = lv::hkdf_extract(lv::Hash::Sha256, lv::view(std::string_view("gostavel backup")),
                                    lv::ByteView(account_key.data(), account_key.size()));
  lv::Secret okm = LV_TRY(
      lv::hkdf_expand(lv::Hash::Sha256, lv::view(prk), lv::view(std::string_view("segments")), 16));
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
  JsonValue body =
      json_object({{"seq", json_uint(n)}, {"ct", JsonValue::bytes(std::move(*sealed))}});
  if (snapshot) body.push_member("snapshot", JsonValue::boolean(true));
  LV_TRY(call_client_api(account.session, "POST", "backup/put", body));
  return {};
}

// The first line of every segment (after the header in a snapshot's first):
// the number of the snapshot it belongs to, sealed with it, so that a
// segment of another snapshot (or of one that never finished) can't stand in
// for one of this snapshot's. History readers pass over lines of kinds they
// don't know.
std::string segment_mark(uint64_t snapshot) {
  std::string text;
  (void)write_json(json_object({{"snapshot", json_uint(snapshot)}, {"t", json_text("segment")}}),
                   text);
  return text + '\n';
}

// The snapshot a segment's text names, if it names one.
std::optional<uint64_t> segment_snapshot(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (backup_text_starts_with_header(text)) {
    if (line.size() >= text.size()) return std::nullopt;
    text.remove_prefix(line.size() + 1);
    line = text.substr(0, text.find('\n'));
  }
  auto parsed = parse_json_bytes(line);
  if (!parsed.ok()) return std::nullopt;
  const JsonValue* t = json_get(*parsed, "t");
  if (!t || !t->is_text() || t->as_text() != "segment") return std::nullopt;
  auto n = json_get_uint(*parsed, "snapshot");
  return n.ok() ? std::optional<uint64_t>(*n) : std::nullopt;
}

bool written_elsewhere(const AccountState& account, const AccountData& data) {
  return data.backup && data.backup->device != account.device.public_key();
}

// The account data names this device as the writer and `n` as the last
// segment it wrote, of the snapshot that starts at `snapshot`. Only a writer
// may do that: a device that missed another one's taking over must not take
// the backup back.
lv::Status record_segment(AccountState& account, uint64_t n, std::optional<uint64_t> snapshot) {
  AccountData next = clone_account_data(account.account);
  next.backup = BackupDevice{account.device.public_key(), n, snapshot};
  auto written = write_account_data(account, next, [&](const AccountData& current) -> lv::Status {
    if (written_elsewhere(account, current))
      return lv::err("another of your devices writes the backup now");
    return {};
  });
  if (!written.ok() && written_elsewhere(account, account.account)) account.backup.on = false;
  return written;
}

lv::Status record_last_segment(AccountState& account, uint64_t n,
                               std::optional<uint64_t> snapshot) {
  LV_CHECK(record_segment(account, n, snapshot));
  const uint64_t now = server_now();
  account.backup.last = now > 0 ? now : 0;
  return {};
}

}  // namespace

lv::Status put_backup_segment(AccountState& account, uint64_t n, std::string_view text,
                              bool snapshot) {
  LV_CHECK(upload_segment(account, n, text, snapshot));
  std::optional<uint64_t> first;
  if (snapshot) {
    first = n;
  } else if (account.account.backup) {
    first = account.account.backup->snapshot;
  }
  return record_last_segment(account, n, first);
}

std::vector<BackupSegment> read_backup_list(const JsonValue& reply) {
  std::vector<BackupSegment> out;
  const JsonValue* list = json_get(reply, "segments");
  if (!list || !list->is_array()) return out;
  for (const JsonValue& item : list->as_array()) {
    const JsonValue* seq = json_get(item, "seq");
    if (!seq || !seq->is_integer() || seq->as_integer() < 0) continue;
    const JsonValue* flag = json_get(item, "snapshot");
    out.push_back(
        {static_cast<uint64_t>(seq->as_integer()), flag && flag->is_bool() && flag->as_bool()});
  }
  return out;
}

lv::Result<std::vector<BackupSegment>> list_backup_segments(const AccountState& account) {
  JsonValue reply = LV_TRY(call_client_api(account.session, "GET", "backup/list"));
  LV_TRY(json_get_array(reply, "segments"));
  return read_backup_list(reply);
}

lv::Status compact_backup(AccountState& account) {
  BackupState& b = account.backup;
  auto attempt = [&]() -> lv::Status {
    std::vector<BackupSegment> listed = LV_TRY(list_backup_segments(account));
    uint64_t first = 0;
    for (const BackupSegment& s : listed) first = std::max(first, s.seq + 1);
    // The text is put together a segment at a time in one buffer, never
    // whole: a snapshot is the whole history, tens of megabytes.
    const HistoryLines lines(account);
    const std::string mark = segment_mark(first);
    std::vector<size_t> starts;  // each segment's first line
    size_t filled = 0, taken = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      const size_t size = lines.line_size(i);
      if (starts.empty() || (taken > 0 && filled + size > kSegmentBytes)) {
        starts.push_back(i);
        filled = mark.size();
        taken = 0;
      }
      filled += size;
      ++taken;
    }
    starts.push_back(lines.size());
    std::string text;
    text.reserve(kSegmentBytes);
    auto segment = [&](size_t k) -> std::string_view {
      text.clear();
      size_t i = starts[k];
      if (k == 0) lines.append_line(i++, text);  // the header comes first
      text += mark;
      for (; i < starts[k + 1]; ++i) lines.append_line(i, text);
      return text;
    };
    const size_t count = starts.size() - 1;
    // The flagged first segment last: until it is there, restores start at
    // the snapshot before, which the pieces already sent only repeat.
    for (size_t k = 1; k < count; ++k)
      LV_CHECK(upload_segment(account, first + k, segment(k), false));
    LV_CHECK(upload_segment(account, first, segment(0), true));
    return record_last_segment(account, first + count - 1, first);
  };
  if (auto done = attempt(); !done.ok()) {
    b.since_snapshot = std::max(b.since_snapshot, kSnapshotAfter);
    return done;
  }
  b.pending.clear();
  b.since_snapshot = 0;
  return {};
}

lv::Status compact_backup_if_on(AccountState& account) {
  account.account.backup.reset();
  if (!account.backup.on) return lv::err("the backup is off");
  LV_CHECK(compact_backup(account));
  return {};
}

lv::Status flush_backup(AccountState& account, bool forced) {
  BackupState& b = account.backup;
  if (!b.on) return {};
  const auto& record = account.account.backup;
  if (written_elsewhere(account, account.account)) {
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
  // The held record may be old: a device that was off the network while
  // another took the backup over would write over that device's segments.
  LV_CHECK(fetch_account_data(account));
  if (written_elsewhere(account, account.account)) {
    b.on = false;
    return {};
  }
  // Message lines only make sense after a snapshot: without a record there
  // is none on this homeserver to follow, and without the snapshot's number
  // in it (a record from before it was kept) they couldn't name theirs.
  if (b.since_snapshot >= kSnapshotAfter || !record || !record->snapshot)
    return compact_backup(account);

  // Lines leave the queue only together with the account-data record that
  // names their segment, and that record is saved with the profile: a crash
  // at any point sends a chunk again under the same number, never loses it.
  const uint64_t snapshot = *record->snapshot;
  const std::string mark = segment_mark(snapshot);
  uint64_t n = record->seq + 1;
  while (!b.pending.empty()) {
    size_t count = 1;
    std::string text = mark + b.pending[0] + "\n";
    while (count < b.pending.size() && text.size() + b.pending[count].size() + 1 <= kSegmentBytes) {
      text += b.pending[count++];
      text += '\n';
    }
    LV_CHECK(upload_segment(account, n, text, false));
    std::vector<std::string> chunk(
        std::make_move_iterator(b.pending.begin()),
        std::make_move_iterator(b.pending.begin() + static_cast<std::ptrdiff_t>(count)));
    b.pending.erase(b.pending.begin(), b.pending.begin() + static_cast<std::ptrdiff_t>(count));
    if (auto recorded = record_last_segment(account, n, snapshot); !recorded.ok()) {
      b.pending.insert(b.pending.begin(), std::make_move_iterator(chunk.begin()),
                       std::make_move_iterator(chunk.end()));
      return recorded;
    }
    ++b.since_snapshot;
    ++n;
  }
  return {};
}

bool backup_text_starts_with_header(std::string_view text) {
  auto line = parse_json_bytes(text.substr(0, text.find('\n')));
  if (!line.ok()) return false;
  const JsonValue* t = json_get(*line, "t");
  return t && t->is_text() && t->as_text() == "history";
}

namespace {

lv::Status take_key_from_passphrase(AccountState& account, std::string_view passphrase) {
  JsonValue reply = LV_TRY(call_client_api(account.session, "GET", "account/keys"));
  const JsonArray* items = LV_TRY(json_get_array(reply, "items"));
  std::optional<KeyWrap> copy;
  for (const JsonValue& item : *items) {
    auto read = parse_key_wrap(item);
    if (read.ok() && read->via == "passphrase") {
      copy = std::move(*read);
      break;
    }
  }
  if (!copy) return lv::err("there's no backup passphrase on this account");
  if (!copy->argon2) return lv::err("the backup's passphrase settings are missing");
  Key16 wrap_key = LV_TRY(derive_backup_key(*copy->argon2, passphrase));
  auto key = unwrap_account_key(*copy, account.id, wrap_key);
  lv::wipe(wrap_key.data(), wrap_key.size());
  if (!key.ok()) return lv::err("that passphrase doesn't open your backup");
  account.account_key = *key;
  return {};
}

}  // namespace

std::optional<std::string_view> non_blank_text(std::optional<std::string_view> text) {
  if (!text || trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

lv::Result<uint64_t> restore_from_backup(AccountState& account,
                                         std::optional<std::string_view> passphrase) {
  if (passphrase) {
    LV_CHECK(take_key_from_passphrase(account, *passphrase));
  } else if (!account.account_key) {
    return lv::err("enter your backup passphrase");
  }
  LV_CHECK(fetch_account_data(account));
  const std::optional<BackupDevice> record = account.account.backup;
  std::vector<BackupSegment> listed = LV_TRY(list_backup_segments(account));
  std::vector<uint64_t> seqs;
  seqs.reserve(listed.size());
  for (const BackupSegment& b : listed) seqs.push_back(b.seq);
  std::sort(seqs.begin(), seqs.end());
  seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());

  Key16 key = LV_TRY(segment_key(*account.account_key));
  struct Wipe {
    Key16& k;
    ~Wipe() { lv::wipe(k.data(), k.size()); }
  } wipe{key};
  auto fetch = [&](uint64_t seq) -> lv::Result<std::string> {
    JsonValue got =
        LV_TRY(call_client_api(account.session, "GET", "backup/get?seq=" + std::to_string(seq)));
    lv::Bytes ct = LV_TRY(json_get_bytes(got, "ct"));
    lv::Bytes aad = LV_TRY(segment_aad(account.id, seq));
    auto plain = open_account_data(key, aad, lv::view(ct));
    if (!plain.ok())
      return lv::err("backup segment " + std::to_string(seq) +
                     " doesn't decrypt: the server changed or moved it");
    return std::string(reinterpret_cast<const char*>(plain->data()), plain->size());
  };

  // Where the reading starts and the last segment it must find. The record
  // names its snapshot; without that number (a record from before it was
  // kept, or none) the start is the newest flagged segment that really
  // begins with a header, since the flags are the server's word.
  const bool named = record && record->snapshot;
  const uint64_t snapshot = named ? *record->snapshot : 0;
  uint64_t from = seqs.empty() ? 0 : seqs.front();
  std::map<uint64_t, std::string> read;  // pieces already fetched
  if (named) {
    from = snapshot;
  } else {
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
      if (!it->snapshot) continue;
      std::string piece = LV_TRY(fetch(it->seq));
      const bool starts = backup_text_starts_with_header(piece);
      read.emplace(it->seq, std::move(piece));
      if (starts) {
        from = it->seq;
        break;
      }
    }
  }
  const std::optional<uint64_t> upto = record         ? std::optional<uint64_t>(record->seq)
                                       : seqs.empty() ? std::nullopt
                                                      : std::optional<uint64_t>(seqs.back());

  // Every segment from the start to the record's last must be there and,
  // when the record names its snapshot, name that snapshot itself; later
  // listed ones are read while they follow on without a hole.
  std::string text;
  bool header = false;
  std::optional<uint64_t> hole;  // the first segment missing or not the snapshot's
  uint64_t expected = from;
  for (uint64_t seq : seqs) {
    if (seq < from) continue;
    const bool required = upto && seq <= *upto;
    if (seq != expected) {
      if (!hole && upto && expected <= *upto) hole = expected;
      if (!required) break;
    }
    expected = seq + 1;
    std::string piece;
    if (auto cached = read.find(seq); cached != read.end()) {
      piece = std::move(cached->second);
    } else {
      auto got = fetch(seq);
      if (!got.ok()) {
        if (!required) break;
        return std::move(got).error();
      }
      piece = std::move(*got);
    }
    if (named && (segment_snapshot(piece) != std::optional<uint64_t>(snapshot) ||
                  backup_text_starts_with_header(piece) != (seq == snapshot))) {
      if (!required) break;
      if (!hole) hole = seq;
      continue;
    }
    // Lines before the first header belong to no snapshot that is here (the
    // list has no flagged segment): the importer would refuse them all.
    if (!header && !backup_text_starts_with_header(piece)) continue;
    header = true;
    text.append(piece);
  }
  if (upto && expected <= *upto && !hole) hole = expected;
  if (record && hole) {
    const std::string last = *hole > from ? std::to_string(*hole - 1) : std::string("none");
    account.runtime.events.push_back(EvAccountAlert{
        "notice", "Part of your backup is missing: your server has segments up to " + last +
                      ", but your account says " + std::to_string(record->seq) +
                      ". It lost or withheld the newest messages."});
  }
  if (text.empty()) return uint64_t{0};
  HistoryCounts counts = LV_TRY(import_history(account, lv::view(text)));
  return counts.imported;
}

lv::Status claim_backup_device(AccountState& account) {
  if (!account.account.backup) return {};
  const BackupDevice held = *account.account.backup;
  // Taking over is the one write that replaces another device's record.
  AccountData next = clone_account_data(account.account);
  next.backup = BackupDevice{account.device.public_key(), held.seq, held.snapshot};
  LV_CHECK(write_account_data(account, next));
  account.backup.on = true;
  account.backup.last = server_now();
  return {};
}

lv::Status enable_backup(AccountState& account, std::string_view passphrase) {
  std::vector<std::string> inputs{account.handle,
                                  account.handle.substr(0, account.handle.find('.'))};
  if (estimate_passphrase_strength(passphrase, inputs) < kStrongPassphrase)
    return lv::err("that passphrase is too easy to guess. Use the suggested one, or a longer one.");
  Key16 account_key = LV_TRY(fetch_account_keys(account));
  Argon2Settings settings = new_passphrase_settings();
  auto wrap_key = derive_backup_key(settings, passphrase);
  if (!wrap_key.ok()) {
    lv::wipe(account_key.data(), account_key.size());
    return std::move(wrap_key).error();
  }
  auto copy = wrap_account_key_with_passphrase(account.id, *wrap_key, account_key, settings);
  lv::wipe(wrap_key->data(), wrap_key->size());
  lv::wipe(account_key.data(), account_key.size());
  if (!copy.ok()) return std::move(copy).error();
  LV_TRY(call_client_api(account.session, "POST", "account/keys",
                         build_one_member_object("set", write_key_wrap(*copy))));
  account.backup.on = true;
  // On even when the first snapshot fails: the next due flush writes it.
  return compact_backup(account);
}

lv::Status disable_backup(AccountState& account) {
  LV_TRY(call_client_api(account.session, "POST", "account/keys",
                         build_one_member_object("remove", json_text("passphrase"))));
  account.backup.on = false;
  account.backup.pending.clear();
  LV_TRY(fetch_account_keys(account));
  AccountData next = clone_account_data(account.account);
  next.backup.reset();
  return write_account_data(account, next);
}

lv::Status backup_now(AccountState& account) {
  if (!account.backup.on) return lv::err("the backup is off");
  if (account.account.backup) {
    LV_CHECK(flush_backup(account, true));
  } else {
    LV_CHECK(compact_backup(account));
  }
  return {};
}

BackupStatus backup_status(const AccountState& account) {
  BackupStatus s;
  s.on = account.backup.on;
  if (const auto& record = account.account.backup) {
    s.seq = record->seq;
    s.elsewhere = !s.on && record->device != account.device.public_key();
  }
  s.last = account.backup.last;
  s.pending = account.backup.pending.size();
  return s;
}

lv::Result<bool> has_recovery_wrap(const AccountState& account) {
  JsonValue reply = LV_TRY(call_client_api(account.session, "GET", "account/keys"));
  const JsonArray* items = LV_TRY(json_get_array(reply, "items"));
  for (const JsonValue& item : *items) {
    const JsonValue* via = json_get(item, "via");
    if (via && via->if_text() && *via->if_text() == "recovery") return true;
  }
  return false;
}

// ---- Backup passphrase

Argon2Settings new_passphrase_settings() {
  Argon2Settings s;
  lv::random_fill(s.salt);
  s.m = kArgon2MemoryKib;
  s.t = kArgon2Passes;
  s.p = kArgon2Lanes;
  return s;
}

lv::SecretString normalize_passphrase(std::string_view passphrase) {
  lv::SecretString out;
  out.reserve(passphrase.size());
  for (std::string_view piece : split_white_space(passphrase)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece.data(), piece.size());
  }
  return out;
}

int strength_score_for_guesses(double guesses) {
  if (guesses < 1e3 + 5) return 0;
  if (guesses < 1e6 + 5) return 1;
  if (guesses < 1e8 + 5) return 2;
  if (guesses < 1e10 + 5) return 3;
  return 4;
}

int estimate_passphrase_strength(std::string_view passphrase,
                                 std::span<const std::string> user_inputs) {
  lv::SecretString text = normalize_passphrase(passphrase);
  if (text.empty()) return 0;
  // The estimator reads C strings: a passphrase holding a NUL byte is judged
  // by what precedes it, which can only lower its score.
  std::vector<const char*> dictionary;
  dictionary.reserve(user_inputs.size() + 1);
  for (const std::string& word : user_inputs)
    if (!word.empty()) dictionary.push_back(word.c_str());
  dictionary.push_back(nullptr);
  double bits = ZxcvbnMatch(text.c_str(), dictionary.data(), nullptr);
  return strength_score_for_guesses(std::exp2(bits));
}

std::span<const std::string_view> passphrase_words() {
  static const std::vector<std::string_view> words = [] {
    std::vector<std::string_view> out;
    std::string_view all(wordlist::kEffLargeWords);
    while (!all.empty()) {
      size_t nl = all.find('\n');
      std::string_view word = all.substr(0, nl);
      if (!word.empty()) out.push_back(word);
      if (nl == std::string_view::npos) break;
      all.remove_prefix(nl + 1);
    }
    return out;
  }();
  return words;
}

namespace {

// Uniform over [0, n) from 64-bit random numbers scaled by multiplication;
// the low products that would favour some results are drawn again.
size_t uniform_index(size_t n) {
  const uint64_t bound = static_cast<uint64_t>(n);
  const uint64_t threshold = (0 - bound) % bound;  // 2^64 mod n
  for (;;) {
    uint64_t x = 0;
    lv::random_fill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&x), sizeof x));
    unsigned __int128 product = static_cast<unsigned __int128>(x) * bound;
    if (static_cast<uint64_t>(product) >= threshold) return static_cast<size_t>(product >> 64);
  }
}

}  // namespace

std::string suggest_passphrase() {
  std::span<const std::string_view> words = passphrase_words();
  std::string out;
  for (int i = 0; i < 6; ++i) {
    if (i) out.push_back(' ');
    out += words[uniform_index(words.size())];
  }
  return out;
}

lv::Status check_passphrase_settings(const Argon2Settings& s) {
  if (s.m > kArgon2MaxMemoryKib || s.t > kArgon2MaxPasses || s.p > kArgon2MaxLanes || s.m < 8 * s.p)
    return lv::err("the backup's passphrase settings are out of range");
  return {};
}

lv::Result<Key16> derive_backup_key(const Argon2Settings& s, std::string_view passphrase) {
  LV_CHECK(check_passphrase_settings(s));
  lv::SecretString text = normalize_passphrase(passphrase);
  Key16 key{};
  int rc = argon2id_hash_raw(static_cast<uint32_t>(s.t), static_cast<uint32_t>(s.m),
                             static_cast<uint32_t>(s.p), text.data(), text.size(), s.salt.data(),
                             s.salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) {
    lv::wipe(key.data(), key.size());
    return lv::err(std::string("argon2: ") + argon2_error_message(rc));
  }
  return key;
}

lv::Result<KeyWrap> wrap_account_key_with_passphrase(std::string_view account_id,
                                                     const Key16& passphrase_key,
                                                     const Key16& account_key,
                                                     const Argon2Settings& settings) {
  KeyWrap w;
  w.via = "passphrase";
  std::array<uint8_t, kSealNonceSize> nonce{};
  lv::random_fill(nonce);
  lv::Bytes aad = account_key_wrap_aad(account_id, w.via, std::nullopt);
  w.ct = LV_TRY(seal_account_data(passphrase_key, nonce, lv::view(aad),
                                  lv::ByteView(account_key.data(), account_key.size())));
  w.argon2 = settings;
  return w;
}

}  // namespace lorvane
