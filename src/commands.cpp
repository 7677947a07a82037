#include "commands.h"

#include <cctype>

#include "platform/fs.h"
#include "settings.h"
#include "tray.h"

namespace lorvane::shell {

namespace {

lv::Error bad_arg(const std::string& cmd, const std::string& name) {
  return lv::err("invalid args `" + name + "` for command `" + cmd + "`");
}

lv::Result<bool> arg_bool(const std::string& cmd, const Json& args, const std::string& name) {
  if (!args.is_object()) return bad_arg(cmd, name);
  auto it = args.find(name);
  if (it == args.end() || !it->is_boolean()) return bad_arg(cmd, name);
  return it->get<bool>();
}

lv::Result<std::string> arg_text(const std::string& cmd, const Json& args,
                                 const std::string& name) {
  if (!args.is_object()) return bad_arg(cmd, name);
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return bad_arg(cmd, name);
  return it->get<std::string>();
}

const std::vector<std::string>& direct_commands() {
  static const std::vector<std::string> names = {
      "dnd",         "set_dnd",     "keep_running", "set_keep_running",  "open_chat", "chat_target",
      "tray_unread", "notify_show", "notify_take",  "notify_permission", "call"};
  return names;
}

}  // namespace

std::string chat_window_label(const std::string& chat) {
  std::string out = "chat-";
  for (size_t i = 0; i < chat.size();) {
    unsigned char c = static_cast<unsigned char>(chat[i]);
    size_t len = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    if (len == 1 && std::isalnum(c))
      out += char(c);
    else
      out += '_';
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

// ---- call ---------------------------------------------------------------

std::string Commands::diagnostics_report() {
  accounts_.wait_loaded();
  size_t count = state_.profiles.lock()->size();
  std::string header = "Lorvane " + ctx_.config.version + " on linux x86_64 \u00b7 " +
                       std::to_string(count) + " account" + (count == 1 ? "" : "s");
  return header + "\n\n" + core_->render_diagnostics();
}

lv::Result<Json> Commands::run_call(const std::string& cmd, Json args) {
  if (cmd == "save_file") {
    std::optional<std::string> chosen;
    if (save_dialog_) chosen = save_dialog_(suggested_file_name(args), platform::downloads_dir());
    if (!chosen) return Json(nullptr);
    if (args.is_null()) args = Json::object();
    if (!args.is_object()) return lv::err("save_file: the arguments are not an object");
    args["to"] = *chosen;
  } else if (cmd == "link_preview") {
    return core_->fetch_link_preview(args);
  } else if (auto audio = core_->dispatch_audio_command(cmd, args)) {
    return std::move(*audio);
  } else if (cmd == "diagnostics") {
    return Json(diagnostics_report());
  } else if (cmd == "version_start") {
    const auto& v = version_start_;
    return Json{{"updated", v.updated},
                {"version", v.previous.empty() ? Json(nullptr) : Json(v.previous)}};
  } else if (cmd == "diag_note") {
    if (auto r = core_->diag_command(cmd, args)) return std::move(*r);
    return Json(nullptr);
  } else if (auto acc = accounts_.command(cmd, args)) {
    return std::move(*acc);
  } else if (cmd == "update_check" || cmd == "update_install" || cmd == "restart") {
    if (!updater_) return lv::err("updates aren't available in this build");
    return std::move(*updater_->command(cmd));
  }

  auto slot = LV_TRY(accounts_.active_slot());
  if (slot.key == KeyState::unavailable) return lv::err(kLockedProfile);
  auto c = slot.client->lock();
  if (c.poisoned()) return lv::err(kPoisoned);
  if (!*c) return lv::err("no account");
  auto reply = core_->dispatch_command(**c, cmd, args);
  if (!reply) {
    // The page shows its own words for an error of a known kind; the text
    // itself stays findable in the diagnostics.
    if (reply.error().payload<Json>()) core_->record_diag_line(cmd + ": " + reply.error().text());
    return reply;
  }
  if (core_->has_account(**c)) set_main_title(ui_, core_->handle(**c));
  return reply;
}

// ---- direct commands ----------------------------------------------------

lv::Result<Json> Commands::apply_dnd(bool on) {
  if (auto st = save_setting(tray_.settings_path, "dnd", on); !st)
    return lv::err("couldn't save the setting: " + st.error().text());
  tray_.dnd = on;
  {
    auto item = tray_.dnd_item.lock();
    if (item.poisoned()) return lv::err(kPoisoned);
    if (*item) (*item)->set_checked(on);
  }
  ui_.emit("lorvane://dnd", Json(on));
  return Json(nullptr);
}

lv::Result<Json> Commands::open_chat(const std::string& chat, const std::string& title) {
  std::string label = chat_window_label(chat);
  if (ui_.window_exists(label)) {
    LV_CHECK(ui_.focus_window(label));
    return Json(nullptr);
  }
  {
    auto map = state_.chat_windows.lock();
    if (map.poisoned()) return lv::err(kPoisoned);
    (*map)[label] = chat;
  }
  platform::WindowSpec spec{label, ctx_.config.main.page, title + " - Conversation", 420, 480, 300,
                            300};
  LV_CHECK(ui_.create_window(spec));
  return Json(nullptr);
}

lv::Result<Json> Commands::direct(const std::string& label, const std::string& cmd,
                                  const Json& args) {
  if (cmd == "dnd") return Json(tray_.dnd.load());
  if (cmd == "keep_running")
    return Json{{"on", tray_.keep_running.load()}, {"tray", tray_exists(tray_)}};
  if (cmd == "set_dnd") return apply_dnd(LV_TRY(arg_bool(cmd, args, "on")));
  if (cmd == "set_keep_running") {
    bool on = LV_TRY(arg_bool(cmd, args, "on"));
    if (auto st = save_setting(tray_.settings_path, "keep_running", on); !st)
      return lv::err("couldn't save the setting: " + st.error().text());
    tray_.keep_running = on;
    return Json(nullptr);
  }
  if (cmd == "open_chat") {
    std::string chat = LV_TRY(arg_text(cmd, args, "chat"));
    std::string title = LV_TRY(arg_text(cmd, args, "title"));
    return open_chat(chat, title);
  }
  if (cmd == "chat_target") {
    auto map = state_.chat_windows.lock();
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
  if (cmd == "tray_unread") return tray_unread(tray_, args);
  if (cmd == "notify_permission") {
    // `request` is read and not used: there is nothing to ask the user.
    return Json(notifier_ && notifier_->available() ? "granted" : "unavailable");
  }
  if (cmd == "notify_show") return notify_show(args);
  return lv::err("command " + cmd + " not found");
}

lv::Result<Json> Commands::notify_show(const Json& args) {
  std::string title = LV_TRY(arg_text("notify_show", args, "title"));
  std::string body = LV_TRY(arg_text("notify_show", args, "body"));
  NotifyTarget target;
  for (auto [name, part] :
       {std::pair{"chat", &target.chat}, std::pair{"account", &target.account}}) {
    auto it = args.find(name);
    if (it == args.end() || it->is_null()) continue;
    if (!it->is_string()) return bad_arg("notify_show", name);
    *part = it->get<std::string>();
  }
  bool silent = LV_TRY(arg_bool("notify_show", args, "silent"));
  if (tray_.dnd) return Json(nullptr);
  if (!notifier_) return lv::err("couldn't show a notification: no notification service");
  platform::Notification n;
  n.title = std::move(title);
  n.body = std::move(body);
  n.silent = silent;
  n.desktop_entry = ctx_.config.identifier;
  n.link = write_notification_link(target.chat, target.account);
  // The click takes the road of a link handed over by a later start.
  n.on_click = [this, alive = std::weak_ptr<bool>(alive_), link = n.link] {
    if (alive.lock()) (void)handle_deep_links({link});
  };
  if (auto st = notifier_->show(std::move(n)); !st)
    return lv::err("couldn't show a notification: " + st.error().text());
  return Json(nullptr);
}

void Commands::emit_notify_click(NotifyTarget target) {
  {
    auto t = pending_notify_target_.lock();
    *t = std::move(target);
  }
  ui_.show_main_window();
  ui_.emit_to("main", "lorvane://notify-click", Json(nullptr));
}

bool Commands::handle_deep_links(const std::vector<std::string>& args) {
  auto target = find_notification_link(args);
  if (!target) return false;
  emit_notify_click(std::move(*target));
  return true;
}

bool Commands::handle(const std::string& window_label, const std::string& cmd, const Json& args,
                      Reply reply) {
  bool known = false;
  for (const auto& n : direct_commands()) known = known || n == cmd;
  if (!known) return false;
  // A notification is a round trip to the notification server, which may
  // first have to be started: never on the main loop.
  if (cmd == "notify_show" || cmd == "notify_permission") {
    auto shared = std::make_shared<Reply>(std::move(reply));
    auto started = workers_.start(
        [this, window_label, cmd, args, shared] { (*shared)(direct(window_label, cmd, args)); });
    if (!started) (*shared)(std::move(started).error());
    return true;
  }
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
  // Each call gets a worker of its own; the page may run several at once. The
  // reply is shared: a worker that can't be started never ran the job.
  auto shared = std::make_shared<Reply>(std::move(reply));
  auto started = workers_.start([this, name = *c, inner = std::move(inner), shared]() mutable {
    lv::Result<Json> out = lv::err("call failed");
    try {
      out = run_call(name, std::move(inner));
    } catch (const std::exception& e) {
      out = lv::err(std::string("call panicked: ") + e.what());
    } catch (...) {
      out = lv::err("call panicked");
    }
    (*shared)(std::move(out));
  });
  if (!started) (*shared)(std::move(started).error());
  return true;
}

}  // namespace lorvane::shell
