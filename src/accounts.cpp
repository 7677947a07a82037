/*
 * Turns the saved account list into open profiles and carries out the page's account commands on
 * them. Text parsed from "accounts.json" gives folders and an active index; load opens the
 * folders, finds their keys and publishes the slots in the shared state, and the commands then
 * edit that list and save it again. Three values there belong together: the slots, the active
 * index and the pending-add marker, both of the latter being positions in the slots. Code that
 * needs several of their locks at once takes the slots first. A client's own lock is taken only
 * after the list's lock is released.
 */
#include "accounts.h"

#include <cstdio>

#include "lv/codec.h"
#include "lv/crypto.h"
#include "platform/fs.h"

namespace lorvane::shell {

namespace {

void log_stderr(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Reads the slot number from a command's arguments. JSON numbers built in code may be signed, so 2
// is accepted in either form, while -1, 1.5 and "1" give no index. The range is left to the
// command, which knows the list's length.
std::optional<size_t> arg_index(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("index");
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<size_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return size_t(it->get<int64_t>());
  return std::nullopt;
}

// A non-negative integer however the number was built (parsed JSON holds
// unsigned values, values built in code signed ones).
std::optional<uint64_t> count_of(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return uint64_t(v.get<int64_t>());
  return std::nullopt;
}

// Matches the names add_account makes: 8 random bytes written as 16 lowercase hex digits.
// delete_profile_files relies on it before removing a whole folder, so the two must change
// together.
bool is_account_folder_name(const std::string& name) {
  if (name.size() != 16) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool has_state_file(const fs::path& dir) {
  std::error_code ec;
  auto status = fs::status(dir / "state.json", ec);
  return !ec && fs::exists(status);
}

}  // namespace

void set_main_title(platform::Ui& ui, const std::string& handle) {
  ui.set_title("main", "Lorvane - @" + handle);
}

const char* storage_name(KeyState key) {
  switch (key) {
    case KeyState::keychain:
      return "encrypted";
    case KeyState::unencrypted:
      return "unencrypted";
    case KeyState::unavailable:
      return "locked";
  }
  // Reached only by a value outside the cases above; such a value is reported as locked rather
  // than as readable.
  return "locked";
}

std::string accounts_json(const fs::path& base, const std::vector<fs::path>& dirs, size_t active) {
  Json profiles = Json::array();
  for (const auto& d : dirs) {
    // The base folder is written as an empty string and folders below it as relative paths, so the
    // list still holds when the base folder is moved. Other folders keep their full path.
    // parse_accounts reverses this.
    if (d == base)
      profiles.push_back("");
    else if (platform::path_within(d, base))
      profiles.push_back(d.lexically_relative(base).string());
    else
      profiles.push_back(d.string());
  }
  Json j = Json::object();
  j["active"] = active;
  j["profiles"] = profiles;
  // With the replace handler, bytes in a path that aren't UTF-8 become replacement characters; the
  // default handler would throw here.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::pair<std::vector<fs::path>, size_t> parse_accounts(const fs::path& base,
                                                        const std::optional<std::string>& text) {
  std::vector<fs::path> dirs;
  // A missing text gives a JSON null, and a malformed one a discarded value instead of an
  // exception. Neither is an object, so both end as the base folder alone with index 0.
  Json j = text ? Json::parse(*text, nullptr, false) : Json();
  if (j.is_object()) {
    auto p = j.find("profiles");
    if (p != j.end() && p->is_array()) {
      for (const auto& e : *p) {
        if (!e.is_string()) continue;
        fs::path entry = e.get<std::string>();
        // An empty entry is handled apart because joining an empty path would add a trailing
        // separator, and the result would no longer compare equal to the base folder.
        dirs.push_back(entry.is_absolute() ? entry : entry.empty() ? base : base / entry);
      }
    }
  }
  if (dirs.empty()) dirs.push_back(base);
  size_t active = 0;
  if (j.is_object()) {
    auto a = j.find("active");
    if (a != j.end()) {
      auto n = count_of(*a);
      // The range is checked before narrowing to size_t. With two folders, 1 is kept, while 2 or
      // more leaves the first one active.
      if (n && *n < dirs.size()) active = size_t(*n);
    }
  }
  return {dirs, active};
}

// ---- profiles -----------------------------------------------------------

ProfileSlot Accounts::open_profile(const fs::path& dir_in) {
  ProfileSlot slot;
  // The canonical path is the profile's identity from here on: the user name of its credential,
  // the core's name for its key, and what the deletion code compares to find a folder listed
  // twice.
  slot.dir = platform::canonical_path(dir_in);
  const std::string user = slot.dir.string();
  std::optional<lv::Secret> key;
  bool fresh_key = false;
  if (auto st = store_.open(); !st) {
    log_stderr("no keychain (" + st.error().text() + "): the profile is stored unencrypted");
  } else {
    auto read = store_.read(kCredentialService, user);
    switch (read.kind) {
      case platform::CredentialRead::Kind::Found:
        // A key of another length is neither used nor overwritten; the slot goes on without a key.
        if (read.secret.size() == 32)
          key = std::move(read.secret);
        else
          log_stderr("the keychain's profile key is malformed; leaving it alone");
        break;
      case platform::CredentialRead::Kind::Missing: {
        // Only a definite "missing" leads to a new key. After a failed read a key may still exist,
        // and storing a new one could replace it.
        lv::Secret fresh = lv::random_secret(32);
        // The new key is used only once the store has accepted it. Otherwise the files would be
        // encrypted with a key that is gone at the next start.
        if (auto stored = store_.store(kCredentialService, user, lv::view(fresh)); stored) {
          key = std::move(fresh);
          fresh_key = true;
        } else {
          log_stderr("couldn't store a profile key in the keychain (" + stored.error().text() +
                     "): the profile is stored unencrypted");
        }
        break;
      }
      case platform::CredentialRead::Kind::Failed:
        log_stderr("couldn't read the profile key from the keychain (" + read.error + ")");
        break;
    }
  }
  slot.key = key ? KeyState::keychain : KeyState::unencrypted;
  // The core must know the key, or that there is none, before it loads or creates a client for
  // this folder below.
  core_->set_profile_key(slot.dir, key,
                         fresh_key ? core::KeySource::just_made : core::KeySource::stored);

  ClientPtr client;
  if (has_state_file(slot.dir)) {
    auto loaded = core_->load_profile_state(slot.dir);
    if (loaded) {
      client = std::move(*loaded);
    } else {
      log_stderr("couldn't open the profile in " + slot.dir.string() + ": " +
                 loaded.error().text());
      // Without its own key an existing account can't be read, and an account
      // made here would be written over it: the profile stays closed. A key
      // made just now isn't that key; it goes again.
      if (fresh_key) {
        core_->set_profile_key(slot.dir, std::nullopt, core::KeySource::stored);
        (void)store_.remove(kCredentialService, user);
        // A profile kept in clear before the keychain came may refuse a key
        // now; it stays readable, and stays in clear.
        if (auto plain = core_->load_profile_state(slot.dir); plain) {
          // This load ran after the new key was withdrawn, so the slot must be reported as
          // unencrypted again.
          client = std::move(*plain);
          slot.key = KeyState::unencrypted;
        }
      }
      if (!client && (!key || fresh_key)) {
        slot.key = KeyState::unavailable;
        log_stderr("the profile in " + slot.dir.string() +
                   " stays closed until the keychain gives its key");
      }
    }
  }
  // A closed profile gets an empty client too, so the slot's cell exists in every outcome; the key
  // state is what tells a closed profile from a new one.
  if (!client) client = core_->new_client(slot.dir);
  slot.client = std::make_shared<ClientCell>(std::move(client));
  return slot;
}

void Accounts::begin_load() {
  // loaded_ starts out true, so this must run before the loading thread starts. Otherwise a
  // command could pass wait_loaded and see a list that isn't filled yet.
  std::lock_guard<std::mutex> l(load_m_);
  loaded_ = false;
}

void Accounts::load(const std::vector<fs::path>& dirs, size_t active,
                    const std::function<void(const std::string& handle)>& loaded) {
  try {
    // The slots are gathered locally and published in one step, so no reader sees half a list.
    std::vector<ProfileSlot> slots;
    slots.reserve(dirs.size());
    for (const auto& d : dirs) slots.push_back(open_profile(d));
    std::optional<std::string> handle;
    if (active < slots.size()) {
      auto c = slots[active].client->lock();
      if (*c && core_->has_account(**c)) handle = core_->handle(**c);
    }
    {
      // The index is set while the slots are still locked, so that both change together for code
      // holding that lock.
      auto profiles = state_.profiles.lock();
      *profiles = std::move(slots);
      *state_.active.lock() = active;
    }
    // The locks are released by now, but loaded_ is still false: a callback that called
    // wait_loaded or active_slot on this thread would wait forever. An exception from it is caught
    // below and poisons the list as well.
    if (handle && loaded) loaded(*handle);
  } catch (const std::exception& e) {
    // A list only partly opened would answer for accounts that aren't there.
    log_stderr(std::string("couldn't open the profiles: ") + e.what());
    state_.profiles.poison();
  } catch (...) {
    log_stderr("couldn't open the profiles");
    state_.profiles.poison();
  }
  {
    std::lock_guard<std::mutex> l(load_m_);
    // Set after a failure too, so that waiting commands wake up and meet the poisoned list instead
    // of hanging.
    loaded_ = true;
  }
  load_done_.notify_all();
}

void Accounts::wait_loaded() {
  std::unique_lock<std::mutex> l(load_m_);
  load_done_.wait(l, [this] { return loaded_; });
}

void Accounts::save_accounts() {
  // Held until the file is written, so two saves can't overtake each other and leave the older
  // list on disk. Callers must have released the slots and the index before they call this.
  auto profiles = state_.profiles.lock();
  std::vector<fs::path> dirs;
  for (const auto& s : *profiles) dirs.push_back(s.dir);
  size_t active = *state_.active.lock();
  auto st = platform::write_file_atomic(state_.base / "accounts.json",
                                        accounts_json(state_.base, dirs, active));
  // A failed save is only logged; the change in memory stands.
  if (!st) log_stderr("couldn't save the account list: " + st.error().text());
}

lv::Result<ProfileSlot> Accounts::active_slot() {
  wait_loaded();
  auto a = state_.active.lock();
  if (a.poisoned()) return lv::err(kPoisoned);
  size_t index = *a;
  // Released before the slots are locked, because other methods take the slots first and then the
  // index; holding both in the opposite order could deadlock.
  a.unlock();
  auto profiles = state_.profiles.lock();
  if (profiles.poisoned()) return lv::err(kPoisoned);
  // The list may have shrunk between the two locks, so the index is checked against its present
  // length.
  if (index >= profiles->size()) return lv::err("no account");
  return (*profiles)[index];
}

lv::Result<std::shared_ptr<ClientCell>> Accounts::active_profile() {
  return LV_TRY(active_slot()).client;
}

// Never deletes what another profile or the base folder still needs: a folder
// still listed is left alone; the base folder, a folder holding other
// profiles, and any folder outside "accounts" lose only the profile's files,
// as the core names them.
void Accounts::delete_profile_files(const fs::path& dir, const std::vector<ProfileSlot>& remaining,
                                    bool ignore_errors, lv::Status* status) {
  bool shared = false, listed = false;
  for (const auto& s : remaining) {
    if (s.dir == dir) listed = true;
    // A remaining profile inside this folder rules out removing the whole tree.
    if (platform::path_within(s.dir, dir)) shared = true;
  }
  if (listed) return;
  const fs::path& base = state_.base;
  // With base /p, the folder /p/accounts/00112233aabbccdd may go as a whole if no remaining
  // profile lies in it. For /p itself, or /p/accounts/work, only the named files are removed.
  bool own_folder = dir.parent_path() == base / "accounts" &&
                    is_account_folder_name(dir.filename().string()) &&
                    !platform::path_within(base, dir) && !shared;
  std::error_code ec;
  if (own_folder) {
    fs::remove_all(dir, ec);
  } else {
    for (const std::string& name : core_->profile_file_names()) {
      std::error_code one;
      fs::remove(dir / name, one);
      // The first error is kept and the loop goes on, so one stubborn file doesn't keep the others
      // in place.
      if (one && !ec) ec = one;
    }
  }
  if (ec && !ignore_errors && status)
    *status = lv::err("couldn't delete " + dir.string() + ": " + ec.message());
}

void Accounts::forget_profile_key(const fs::path& dir, const std::vector<ProfileSlot>& remaining) {
  // The same folder can be listed twice, and both slots then share one key, which must outlive the
  // first removal.
  for (const auto& s : remaining)
    if (s.dir == dir) return;  // still open under another slot
  core_->set_profile_key(dir, std::nullopt, core::KeySource::stored);
  (void)store_.remove(kCredentialService, dir.string());
}

// ---- account commands ---------------------------------------------------

std::span<const ShellCommand<Accounts>> Accounts::commands() {
  using Row = ShellCommand<Accounts>;
  // The commands that name a slot by its place in the list.
  static constexpr auto by_index = [](Accounts& a, const Json& args,
                                      lv::Result<Json> (Accounts::*run)(size_t)) {
    // The wait comes before the index is used, since the index means nothing until the list is
    // published.
    a.wait_loaded();
    auto index = arg_index(args);
    if (!index) return lv::Result<Json>(lv::err("missing index"));
    return (a.*run)(*index);
  };
  // Static, because the returned span points into this table after the call ends.
  static const Row rows[] = {
      {"accounts", Runs::call_worker,
       [](Accounts& a, const ShellCall&) {
         a.wait_loaded();
         return a.accounts();
       },
       ""},
      {"add_account", Runs::call_worker,
       [](Accounts& a, const ShellCall&) {
         a.wait_loaded();
         return a.add_account();
       },
       ""},
      {"cancel_add_account", Runs::call_worker,
       [](Accounts& a, const ShellCall&) {
         a.wait_loaded();
         return a.cancel_add_account();
       },
       ""},
      {"switch_account", Runs::call_worker,
       [](Accounts& a, const ShellCall& c) {
         return by_index(a, c.args, &Accounts::switch_account);
       },
       "index"},
      {"remove_account", Runs::call_worker,
       [](Accounts& a, const ShellCall& c) {
         return by_index(a, c.args, &Accounts::remove_account);
       },
       "index"},
      {"account_avatar", Runs::call_worker,
       [](Accounts& a, const ShellCall& c) {
         return by_index(a, c.args, &Accounts::account_avatar);
       },
       "index"},
  };
  return rows;
}

lv::Result<Json> Accounts::accounts() {
  size_t active = *state_.active.lock();
  std::vector<ProfileSlot> slots;
  {
    auto profiles = state_.profiles.lock();
    if (profiles.poisoned()) return lv::err(kPoisoned);
    // Copying the slots frees the list before the clients are locked; a client busy with a long
    // command would otherwise block everyone who needs the list. The copies share the same client
    // cells.
    slots = *profiles;
  }
  Json out = Json::array();
  for (size_t i = 0; i < slots.size(); ++i) {
    // These defaults stay for a slot without an account, so the page still sees it, with "me" null
    // and nothing unread.
    Json item = {{"index", i},
                 {"me", nullptr},
                 {"unread", 0},
                 {"active", i == active},
                 {"storage", storage_name(slots[i].key)}};
    auto c = slots[i].client->lock();
    if (*c && core_->has_account(**c)) {
      item["me"] = {{"handle", core_->handle(**c)}, {"id", core_->account_id(**c)}};
      item["unread"] = core_->unread_total(**c);
    }
    out.push_back(std::move(item));
  }
  return out;
}

void Accounts::close_stream_of_active() {
  // Works on whichever profile is active now, so callers run it before they change the index, and
  // without holding the slots' lock, which active_slot takes. A failure is ignored.
  if (auto cell = active_profile(); cell) {
    auto c = (*cell)->lock();
    if (*c) (void)core_->dispatch_command(**c, "stream_state", Json{{"open", false}});
  }
}

lv::Result<Json> Accounts::add_account() {
  lv::Bytes r = lv::random_bytes(8);
  fs::path dir = state_.base / "accounts" / lv::hex_encode(lv::view(r));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return lv::err(ec.message());
  close_stream_of_active();
  {
    auto profiles = state_.profiles.lock();
    profiles->push_back(open_profile(dir));
    // The new profile becomes active and the former index is remembered for cancel_add_account.
    // With two profiles and index 0 active, the active index becomes 2 and the marker 0.
    auto a = state_.active.lock();
    size_t before = *a;
    *a = profiles->size() - 1;
    a.unlock();
    *state_.pending_add.lock() = before;
  }
  save_accounts();
  return Json(nullptr);
}

lv::Result<Json> Accounts::switch_account(size_t index) {
  {
    auto profiles = state_.profiles.lock();
    // Checked first, so a bad index leaves the stream, the active profile and the marker
    // untouched.
    if (index >= profiles->size()) return lv::err("no such account");
  }
  close_stream_of_active();
  core_->record_diag_line("accounts: switched to account " + std::to_string(index + 1));
  *state_.active.lock() = index;
  *state_.pending_add.lock() = std::nullopt;
  save_accounts();
  if (auto cell = active_profile(); cell) {
    std::optional<std::string> handle;
    {
      auto c = (*cell)->lock();
      if (*c && core_->has_account(**c)) handle = core_->handle(**c);
    }
    // Without an account there is no handle to show, and the title stays as it was.
    if (handle) set_main_title(ui_, *handle);
  }
  return Json(nullptr);
}

lv::Result<Json> Accounts::remove_account(size_t index) {
  ProfileSlot removed;
  std::vector<ProfileSlot> remaining;
  {
    auto profiles = state_.profiles.lock();
    // One profile has to remain, so that the active index has something to name.
    if (profiles->size() < 2) return lv::err("this is the only account here");
    if (index >= profiles->size()) return lv::err("no such account");
    removed = (*profiles)[index];
    profiles->erase(profiles->begin() + std::ptrdiff_t(index));
    auto a = state_.active.lock();
    size_t was_active = *a;
    // Keeps the index on the same profile when an earlier one goes: active 2, removing 1, gives 1.
    // If the active profile itself goes, the one before it takes over, or the next one when it was
    // the first.
    if (*a >= index && *a != 0) *a -= 1;
    a.unlock();
    // The pending-add marker indexes the list too: keep it naming the same
    // profile, and drop it when the profile it concerns is gone.
    auto pending = state_.pending_add.lock();
    if (*pending) {
      if (was_active == index || **pending == index)
        *pending = std::nullopt;
      else if (**pending > index)
        **pending -= 1;
    }
    remaining = *profiles;
  }
  // Saved before the files go, so a deletion that fails partway doesn't leave the folder listed.
  // The error is still returned below, although the profile is already out of the list.
  save_accounts();
  lv::Status status;
  {
    auto c = removed.client->lock();  // waits for a command still running on it
    delete_profile_files(removed.dir, remaining, false, &status);
    forget_profile_key(removed.dir, remaining);
  }
  if (!status) return std::move(status).error();
  return Json(nullptr);
}

lv::Result<Json> Accounts::account_avatar(size_t index) {
  std::shared_ptr<ClientCell> cell;
  {
    auto profiles = state_.profiles.lock();
    if (index >= profiles->size()) return lv::err("no such account");
    // The shared pointer keeps the client alive after the list is released, even if the profile is
    // removed meanwhile.
    cell = (*profiles)[index].client;
  }
  auto c = cell->lock();
  if (c.poisoned()) return lv::err(kPoisoned);
  if (!*c || !core_->has_account(**c)) return Json(nullptr);
  auto reply = core::value_of(core_->dispatch_command(**c, "avatar", Json{{"id", "me"}}));
  // A failed avatar command is answered with null, just like a profile without an account.
  return reply ? std::move(*reply) : Json(nullptr);
}

lv::Result<Json> Accounts::cancel_add_account() {
  std::optional<size_t> remembered = *state_.pending_add.lock();
  if (!remembered) return Json(nullptr);
  size_t active = *state_.active.lock();
  if (auto cell = active_profile(); cell) {
    bool empty;
    {
      auto c = (*cell)->lock();
      // Only a profile still without an account is discarded. If one exists by now, the profile
      // stays and only the marker is cleared.
      empty = !*c || !core_->has_account(**c);
    }
    if (empty) {
      std::optional<ProfileSlot> removed;
      std::vector<ProfileSlot> remaining;
      {
        auto profiles = state_.profiles.lock();
        // The list may have changed since the index was read, and the last profile is kept in any
        // case.
        if (active < profiles->size() && profiles->size() > 1) {
          removed = (*profiles)[active];
          profiles->erase(profiles->begin() + std::ptrdiff_t(active));
        }
        remaining = *profiles;
        if (removed) {
          // Removing a slot before the remembered one shifts it down: remembered 2 with 1 removed
          // gives 1, while remembered 0 with 2 removed stays 0. A result past the end falls back
          // to the first profile.
          size_t back = *remembered - (active < *remembered ? 1 : 0);
          *state_.active.lock() = back < profiles->size() ? back : 0;
        }
      }
      if (removed) {
        auto c = removed->client->lock();
        // Errors are ignored here: the profile held no account, and cancelling succeeds even if
        // files stay behind.
        delete_profile_files(removed->dir, remaining, true, nullptr);
        forget_profile_key(removed->dir, remaining);
      }
    }
  }
  *state_.pending_add.lock() = std::nullopt;
  save_accounts();
  return Json(nullptr);
}

}  // namespace lorvane::shell
