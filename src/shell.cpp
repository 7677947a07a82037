#include "shell.h"

#include <cctype>
#include <cstdio>
#include <thread>

#include "lv/codec.h"
#include "lv/crypto.h"
#include "platform/fs.h"
#include "settings.h"

namespace lorvane::shell {

namespace {

void log_stderr(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

lv::Error bad_arg(const std::string& cmd, const std::string& name) {
  return lv::err("invalid args `" + name + "` for command `" + cmd + "`");
}

lv::Result<bool> arg_bool(const std::string& cmd, const Json& args, const std::string& name) {
  if (!args.is_object()) return bad_arg(cmd, name);
  auto it = args.find(name);
  if (it == args.end() || !it->is_boolean()) return bad_arg(cmd, name);
  return it->get<bool>();
}

lv::Result<std::string> arg_text(const std::string& cmd, const Json& args, const std::string& name) {
  if (!args.is_object()) return bad_arg(cmd, name);
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return bad_arg(cmd, name);
  return it->get<std::string>();
}

std::optional<size_t> arg_index(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("index");
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<size_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return size_t(it->get<int64_t>());
  return std::nullopt;
}

const std::vector<std::string>& direct_commands() {
  static const std::vector<std::string> names = {
      "dnd",         "set_dnd",   "keep_running", "set_keep_running",  "open_chat", "chat_target",
      "tray_unread", "notify_show", "notify_take", "notify_permission", "call"};
  return names;
}

// A profile's own files; a folder that also holds other things (the base
// folder) loses only these.
const char* const kProfileFiles[] = {"state.json",    "mls.json", "chats.json",  "chains.json",
                                     "profiles.json", "log.json", "drafts.json", "link.json"};

bool is_account_folder_name(const std::string& name) {
  if (name.size() != 16) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string chat_window_label(const std::string& chat) {
  std::string out = "chat-";
  for (size_t i = 0; i < chat.size();) {
    unsigned char c = static_cast<unsigned char>(chat[i]);
    size_t len = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    if (len == 1 && std::isalnum(c)) out += char(c);
    else out += '_';
    i += len;
  }
  return out;
}

std::string suggested_file_name(const Json& args) {
  std::string name = "file";
  if (args.is_object()) {
    auto it = args.find("name");
    if (it != args.end() && it->is_string()) name = it->get<std::string>();
  }
  for (char& c : name)
    if (c == '\\' || c == '/' || c == '\0') c = '_';
  size_t dots = name.find_first_not_of('.');
  return dots == std::string::npos ? std::string() : name.substr(dots);
}

std::string accounts_json(const fs::path& base, const std::vector<fs::path>& dirs, size_t active) {
  Json profiles = Json::array();
  for (const auto& d : dirs) {
    if (d == base) profiles.push_back("");
    else if (platform::path_within(d, base)) profiles.push_back(d.lexically_relative(base).string());
    else profiles.push_back(d.string());
  }
  Json j = Json::object();
  j["active"] = active;
  j["profiles"] = profiles;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::pair<std::vector<fs::path>, size_t> parse_accounts(const fs::path& base,
                                                        const std::optional<std::string>& text) {
  std::vector<fs::path> dirs;
  Json j = text ? Json::parse(*text, nullptr, false) : Json();
  if (j.is_object()) {
    auto p = j.find("profiles");
    if (p != j.end() && p->is_array()) {
      for (const auto& e : *p) {
        if (!e.is_string()) continue;
        fs::path entry = e.get<std::string>();
        dirs.push_back(entry.is_absolute() ? entry : entry.empty() ? base : base / entry);
      }
    }
  }
  if (dirs.empty()) dirs.push_back(base);
  size_t active = 0;
  if (j.is_object()) {
    auto a = j.find("active");
    if (a != j.end() && a->is_number_unsigned() && a->get<uint64_t>() < dirs.size())
      active = size_t(a->get<uint64_t>());
    else if (a != j.end() && a->is_number_integer() && a->get<int64_t>() >= 0 &&
             uint64_t(a->get<int64_t>()) < dirs.size())
      active = size_t(a->get<int64_t>());
  }
  return {dirs, active};
}

Shell::Shell(Core& core, platform::Ui& ui, platform::CredentialStore& store, const AppContext& ctx)
    : core_(core), ui_(ui), store_(store), ctx_(ctx) {}

// ---- set-up -------------------------------------------------------------

lv::Status Shell::setup(const Environment& env) {
  profile_env_set_ = env.profile.has_value();
  fs::path base;
  if (env.profile) {
    base = *env.profile;
  } else {
    auto data = platform::app_data_dir(ctx_.config.identifier);
    if (!data) return std::move(data).error();
    base = *data / "profile";
  }
  std::error_code ec;
  fs::create_directories(base.empty() ? fs::path(".") : base, ec);
  if (ec) return lv::err("couldn't create " + base.string() + ": " + ec.message());
  // One spelling of the base folder for the whole run: the credential names
  // and the account list are derived from it.
  base = platform::canonical_path(base.empty() ? fs::path(".") : base);

  fs::path settings_path = base / "shell.json";
  Json settings = read_settings(settings_path);
  bool keep_running = setting_or(settings, "keep_running", true);
  bool dnd = setting_or(settings, "dnd", false);

  tray_ = std::make_unique<TrayState>();
  tray_->settings_path = settings_path;
  tray_->keep_running = keep_running;
  tray_->dnd = dnd;
  if (tray_builder_) {
    auto items = tray_builder_(dnd);
    if (items) {
      *tray_->unread_item.lock() = items->first;
      *tray_->dnd_item.lock() = items->second;
    } else {
      log_stderr("no tray icon (" + items.error().text() + "): closing the window quits Lorvane");
    }
  } else {
    log_stderr("no tray icon (no tray in this build): closing the window quits Lorvane");
  }

  auto listed = platform::read_file(base / "accounts.json");
  std::optional<std::string> text = listed ? *listed : std::nullopt;
  auto [dirs, active] = parse_accounts(base, text);

  state_ = std::make_unique<AppState>();
  state_->base = base;
  {
    auto profiles = state_->profiles.lock();
    for (const auto& d : dirs) profiles->push_back(open_profile(d));
    *state_->active.lock() = active;
    auto client = (*profiles)[active].client;
    profiles.unlock();
    auto c = client->lock();
    if (*c && (*c)->has_account()) set_main_title((*c)->handle());
  }
  // Pump, URL-scheme registration and notification links belong to their own modules.
  return {};
}

// ---- profiles -----------------------------------------------------------

ProfileSlot Shell::open_profile(const fs::path& dir_in) {
  ProfileSlot slot;
  slot.dir = platform::canonical_path(dir_in);
  const std::string user = slot.dir.string();
  std::optional<lv::Secret> key;
  if (auto st = store_.open(); !st) {
    log_stderr("no keychain (" + st.error().text() + "): the profile is stored unencrypted");
  } else {
    auto read = store_.read(kCredentialService, user);
    switch (read.kind) {
      case platform::CredentialRead::Kind::Found:
        if (read.secret.size() == 32) key = std::move(read.secret);
        else log_stderr("the keychain's profile key is malformed; leaving it alone");
        break;
      case platform::CredentialRead::Kind::Missing: {
        lv::Secret fresh = lv::random_secret(32);
        if (auto stored = store_.store(kCredentialService, user, lv::view(fresh)); stored) {
          key = std::move(fresh);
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
  slot.unencrypted = !key.has_value();
  core_.set_profile_key(slot.dir, key);

  std::unique_ptr<CoreClient> client;
  std::error_code ec;
  auto status = fs::status(slot.dir / "state.json", ec);
  if (ec || !fs::exists(status)) {
    client = core_.new_client(slot.dir);
  } else {
    auto loaded = core_.load_profile_state(slot.dir);
    if (loaded) {
      client = std::move(*loaded);
    } else {
      log_stderr("couldn't open the profile in " + slot.dir.string() + ": " + loaded.error().text());
      client = core_.new_client(slot.dir);
    }
  }
  slot.client = std::make_shared<ClientCell>(std::move(client));
  return slot;
}

void Shell::save_accounts() {
  auto profiles = state_->profiles.lock();
  std::vector<fs::path> dirs;
  for (const auto& s : *profiles) dirs.push_back(s.dir);
  size_t active = *state_->active.lock();
  auto st = platform::write_file_atomic(state_->base / "accounts.json",
                                        accounts_json(state_->base, dirs, active));
  if (!st) log_stderr("couldn't save the account list: " + st.error().text());
}

lv::Result<std::shared_ptr<ClientCell>> Shell::active_profile() {
  auto a = state_->active.lock();
  if (a.poisoned()) return lv::err(kPoisoned);
  size_t index = *a;
  a.unlock();
  auto profiles = state_->profiles.lock();
  if (profiles.poisoned()) return lv::err(kPoisoned);
  if (index >= profiles->size()) return lv::err("no account");
  return (*profiles)[index].client;
}

void Shell::set_main_title(const std::string& handle) {
  ui_.set_title("main", "Lorvane - @" + handle);
}

// Never deletes what another profile or the base folder still needs: a folder
// still listed is left alone; the base folder, a folder holding other
// profiles, and any folder outside "accounts" lose only the profile's files.
void Shell::delete_profile_files(const fs::path& dir, const std::vector<ProfileSlot>& remaining,
                                 bool ignore_errors, lv::Status* status) {
  bool shared = false, listed = false;
  for (const auto& s : remaining) {
    if (s.dir == dir) listed = true;
    if (platform::path_within(s.dir, dir)) shared = true;
  }
  if (listed) return;
  const fs::path& base = state_->base;
  bool own_folder = dir.parent_path() == base / "accounts" &&
                    is_account_folder_name(dir.filename().string()) &&
                    !platform::path_within(base, dir) && !shared;
  std::error_code ec;
  if (own_folder) {
    fs::remove_all(dir, ec);
  } else {
    for (const char* name : kProfileFiles) {
      for (const std::string& f : {std::string(name), std::string(name) + ".tmp"}) {
        std::error_code one;
        fs::remove(dir / f, one);
        if (one && !ec) ec = one;
      }
    }
  }
  if (ec && !ignore_errors && status)
    *status = lv::err("couldn't delete " + dir.string() + ": " + ec.message());
}

void Shell::forget_profile_key(const fs::path& dir, const std::vector<ProfileSlot>& remaining) {
  for (const auto& s : remaining)
    if (s.dir == dir) return;  // still open under another slot
  core_.set_profile_key(dir, std::nullopt);
  (void)store_.remove(kCredentialService, dir.string());
}

// ---- account commands ---------------------------------------------------

std::optional<lv::Result<Json>> Shell::account_command(const std::string& cmd, const Json& args) {
  if (cmd == "accounts") return accounts();
  if (cmd == "add_account") return add_account();
  if (cmd == "cancel_add_account") return cancel_add_account();
  if (cmd == "switch_account" || cmd == "remove_account" || cmd == "account_avatar") {
    auto index = arg_index(args);
    if (!index) return lv::Result<Json>(lv::err("missing index"));
    if (cmd == "switch_account") return switch_account(*index);
    if (cmd == "remove_account") return remove_account(*index);
    return account_avatar(*index);
  }
  return std::nullopt;
}

lv::Result<Json> Shell::accounts() {
  size_t active = *state_->active.lock();
  std::vector<std::shared_ptr<ClientCell>> clients;
  {
    auto profiles = state_->profiles.lock();
    for (const auto& s : *profiles) clients.push_back(s.client);
  }
  Json out = Json::array();
  for (size_t i = 0; i < clients.size(); ++i) {
    Json item = {{"index", i}, {"me", nullptr}, {"unread", 0}, {"active", i == active}};
    auto c = clients[i]->lock();
    if (*c && (*c)->has_account()) {
      item["me"] = {{"handle", (*c)->handle()}, {"id", (*c)->account_id()}};
      uint64_t unread = 0;
      auto chats = core_.dispatch_command(**c, "chats", Json::object());
      if (chats && chats->is_array()) {
        for (const auto& chat : *chats) {
          if (!chat.is_object()) continue;
          auto u = chat.find("unread");
          if (u != chat.end() && u->is_number_unsigned()) unread += u->get<uint64_t>();
          auto st = chat.find("state");
          if (st != chat.end() && st->is_string() && st->get<std::string>() == "pending-in") ++unread;
        }
      }
      item["unread"] = unread;
    }
    out.push_back(std::move(item));
  }
  return out;
}

lv::Result<Json> Shell::add_account() {
  lv::Bytes r = lv::random_bytes(8);
  fs::path dir = state_->base / "accounts" / lv::hex_encode(lv::view(r));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return lv::err(ec.message());
  if (auto cell = active_profile(); cell) {
    auto c = (*cell)->lock();
    if (*c) (void)core_.dispatch_command(**c, "stream_state", Json{{"open", false}});
  }
  {
    auto profiles = state_->profiles.lock();
    profiles->push_back(open_profile(dir));
    auto a = state_->active.lock();
    size_t before = *a;
    *a = profiles->size() - 1;
    a.unlock();
    *state_->pending_add.lock() = before;
  }
  save_accounts();
  return Json(nullptr);
}

lv::Result<Json> Shell::switch_account(size_t index) {
  {
    auto profiles = state_->profiles.lock();
    if (index >= profiles->size()) return lv::err("no such account");
  }
  if (auto cell = active_profile(); cell) {
    auto c = (*cell)->lock();
    if (*c) (void)core_.dispatch_command(**c, "stream_state", Json{{"open", false}});
  }
  core_.record_diag_line("accounts: switched to account " + std::to_string(index + 1));
  *state_->active.lock() = index;
  *state_->pending_add.lock() = std::nullopt;
  save_accounts();
  if (auto cell = active_profile(); cell) {
    std::optional<std::string> handle;
    {
      auto c = (*cell)->lock();
      if (*c && (*c)->has_account()) handle = (*c)->handle();
    }
    if (handle) set_main_title(*handle);
  }
  return Json(nullptr);
}

lv::Result<Json> Shell::remove_account(size_t index) {
  ProfileSlot removed;
  std::vector<ProfileSlot> remaining;
  {
    auto profiles = state_->profiles.lock();
    if (profiles->size() < 2) return lv::err("this is the only account here");
    if (index >= profiles->size()) return lv::err("no such account");
    removed = (*profiles)[index];
    profiles->erase(profiles->begin() + std::ptrdiff_t(index));
    auto a = state_->active.lock();
    size_t was_active = *a;
    if (*a >= index && *a != 0) *a -= 1;
    a.unlock();
    // The pending-add marker indexes the list too: keep it naming the same
    // profile, and drop it when the profile it concerns is gone.
    auto pending = state_->pending_add.lock();
    if (*pending) {
      if (was_active == index || **pending == index) *pending = std::nullopt;
      else if (**pending > index) **pending -= 1;
    }
    remaining = *profiles;
  }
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

lv::Result<Json> Shell::account_avatar(size_t index) {
  std::shared_ptr<ClientCell> cell;
  {
    auto profiles = state_->profiles.lock();
    if (index >= profiles->size()) return lv::err("no such account");
    cell = (*profiles)[index].client;
  }
  auto c = cell->lock();
  if (c.poisoned()) return lv::err(kPoisoned);
  if (!*c || !(*c)->has_account()) return Json(nullptr);
  auto reply = core_.dispatch_command(**c, "avatar", Json{{"id", "me"}});
  return reply ? std::move(*reply) : Json(nullptr);
}

lv::Result<Json> Shell::cancel_add_account() {
  std::optional<size_t> remembered = *state_->pending_add.lock();
  if (!remembered) return Json(nullptr);
  size_t active = *state_->active.lock();
  if (auto cell = active_profile(); cell) {
    bool empty;
    {
      auto c = (*cell)->lock();
      empty = !*c || !(*c)->has_account();
    }
    if (empty) {
      std::optional<ProfileSlot> removed;
      std::vector<ProfileSlot> remaining;
      {
        auto profiles = state_->profiles.lock();
        if (active < profiles->size() && profiles->size() > 1) {
          removed = (*profiles)[active];
          profiles->erase(profiles->begin() + std::ptrdiff_t(active));
        }
        remaining = *profiles;
        if (removed) {
          size_t back = *remembered - (active < *remembered ? 1 : 0);
          *state_->active.lock() = back < profiles->size() ? back : 0;
        }
      }
      if (removed) {
        auto c = removed->client->lock();
        delete_profile_files(removed->dir, remaining, true, nullptr);
        forget_profile_key(removed->dir, remaining);
      }
    }
  }
  *state_->pending_add.lock() = std::nullopt;
  save_accounts();
  return Json(nullptr);
}

// ---- call ---------------------------------------------------------------

std::string Shell::diagnostics_report() {
  size_t count = state_->profiles.lock()->size();
  std::string header = "Lorvane " + ctx_.config.version + " on linux x86_64 \u00b7 " +
                       std::to_string(count) + " account" + (count == 1 ? "" : "s");
  return header + "\n\n" + core_.render_diagnostics();
}

lv::Result<Json> Shell::run_call(const std::string& cmd, Json args) {
  if (cmd == "save_file") {
    std::optional<std::string> chosen;
    if (save_dialog_) chosen = save_dialog_(suggested_file_name(args), platform::downloads_dir());
    if (!chosen) return Json(nullptr);
    if (args.is_null()) args = Json::object();
    if (!args.is_object()) return lv::err("save_file: the arguments are not an object");
    args["to"] = *chosen;
  } else if (cmd == "link_preview") {
    return core_.fetch_link_preview(args);
  } else if (auto audio = core_.dispatch_audio_command(cmd, args)) {
    return std::move(*audio);
  } else if (cmd == "diagnostics") {
    return Json(diagnostics_report());
  } else if (cmd == "diag_note") {
    if (auto r = core_.diag_command(cmd, args)) return std::move(*r);
    return Json(nullptr);
  } else if (auto acc = account_command(cmd, args)) {
    return std::move(*acc);
  } else if (cmd == "update_check" || cmd == "update_install" || cmd == "restart") {
    return lv::err("updates aren't available in this build");
  }

  auto cell = LV_TRY(active_profile());
  auto c = cell->lock();
  if (c.poisoned()) return lv::err(kPoisoned);
  if (!*c) return lv::err("no account");
  auto reply = core_.dispatch_command(**c, cmd, args);
  if (!reply) return lv::err(reply.error().text());
  if ((*c)->has_account()) set_main_title((*c)->handle());
  return reply;
}

// ---- direct commands ----------------------------------------------------

lv::Result<Json> Shell::apply_dnd(bool on) {
  if (!tray_) return lv::err("no tray state");
  if (auto st = save_setting(tray_->settings_path, "dnd", on); !st)
    return lv::err("couldn't save the setting: " + st.error().text());
  tray_->dnd = on;
  {
    auto item = tray_->dnd_item.lock();
    if (item.poisoned()) return lv::err(kPoisoned);
    if (*item) (*item)->set_checked(on);
  }
  ui_.emit("lorvane://dnd", Json(on));
  return Json(nullptr);
}

lv::Result<Json> Shell::open_chat(const std::string& chat, const std::string& title) {
  std::string label = chat_window_label(chat);
  if (ui_.window_exists(label)) {
    LV_CHECK(ui_.focus_window(label));
    return Json(nullptr);
  }
  {
    auto map = state_->chat_windows.lock();
    if (map.poisoned()) return lv::err(kPoisoned);
    (*map)[label] = chat;
  }
  platform::WindowSpec spec{label, ctx_.config.main.page, title + " - Conversation", 420, 480, 300, 300};
  LV_CHECK(ui_.create_window(spec));
  return Json(nullptr);
}

lv::Result<Json> Shell::direct(const std::string& label, const std::string& cmd, const Json& args) {
  if (cmd == "dnd") return Json(tray_->dnd.load());
  if (cmd == "keep_running")
    return Json{{"on", tray_->keep_running.load()}, {"tray", tray_exists(*tray_)}};
  if (cmd == "set_dnd") return apply_dnd(LV_TRY(arg_bool(cmd, args, "on")));
  if (cmd == "set_keep_running") {
    bool on = LV_TRY(arg_bool(cmd, args, "on"));
    if (auto st = save_setting(tray_->settings_path, "keep_running", on); !st)
      return lv::err("couldn't save the setting: " + st.error().text());
    tray_->keep_running = on;
    return Json(nullptr);
  }
  if (cmd == "open_chat") {
    std::string chat = LV_TRY(arg_text(cmd, args, "chat"));
    std::string title = LV_TRY(arg_text(cmd, args, "title"));
    return open_chat(chat, title);
  }
  if (cmd == "chat_target") {
    auto map = state_->chat_windows.lock();
    if (map.poisoned()) return Json(nullptr);
    auto it = map->find(label);
    return it == map->end() ? Json(nullptr) : Json(it->second);
  }
  if (cmd == "notify_take") {
    auto t = pending_notify_target_.lock();
    if (!*t) return Json(nullptr);
    Json out = {{"chat", (*t)->chat ? Json(*(*t)->chat) : Json(nullptr)},
                {"account", (*t)->account ? Json(*(*t)->account) : Json(nullptr)}};
    *t = std::nullopt;
    return out;
  }
  if (cmd == "tray_unread") {
    if (!args.is_object() || !args.contains("count") || !args["count"].is_number_unsigned())
      return bad_arg(cmd, "count");
    return Json(nullptr);
  }
  if (cmd == "notify_permission") return Json("unavailable");
  if (cmd == "notify_show") return Json(nullptr);
  return lv::err("command " + cmd + " not found");
}

bool Shell::handle(const std::string& window_label, const std::string& cmd, const Json& args,
                   Reply reply) {
  bool known = false;
  for (const auto& n : direct_commands()) known = known || n == cmd;
  if (!known) return false;
  if (cmd != "call") {
    reply(direct(window_label, cmd, args));
    return true;
  }
  auto c = arg_text(cmd, args, "cmd");
  if (!c) {
    reply(std::move(c).error());
    return true;
  }
  Json inner = args.contains("args") ? args["args"] : Json(nullptr);
  // Each call gets a blocking worker of its own; the page may run several at once.
  std::thread([this, name = *c, inner = std::move(inner), reply = std::move(reply)]() mutable {
    lv::Result<Json> out = lv::err("call failed");
    try {
      out = run_call(name, std::move(inner));
    } catch (const std::exception& e) {
      out = lv::err(std::string("call panicked: ") + e.what());
    } catch (...) {
      out = lv::err("call panicked");
    }
    reply(std::move(out));
  }).detach();
  return true;
}

bool Shell::on_close_requested(const std::string& label) {
  if (label != "main" || !tray_) return false;
  if (!tray_->keep_running || !tray_exists(*tray_) || quitting_) return false;
  (void)ui_.hide_window(label);
  return true;
}

void Shell::on_listen(const std::string& window_label, const std::string& event) {
  if (event != "lorvane://updates" || !state_) return;
  bool unencrypted = false;
  {
    auto a = state_->active.lock();
    size_t index = *a;
    a.unlock();
    auto profiles = state_->profiles.lock();
    if (index < profiles->size()) unencrypted = (*profiles)[index].unencrypted;
  }
  if (!unencrypted) return;
  Json alert = {{"kind", "account-alert"},
                {"level", "alarm"},
                {"text",
                 "No keychain is available, so this account's keys and messages are stored "
                 "unencrypted on this computer."}};
  ui_.emit_to(window_label, "lorvane://updates", Json::array({alert}));
}

}  // namespace lorvane::shell
