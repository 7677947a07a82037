/*
 * Routes the page's commands to their handlers. handle runs a command sent as itself on the main
 * loop or a worker, as its table row says; for `call` it starts a worker, where run_call searches
 * the three shell tables and passes other names to the core. run_core_on registers the job, locks
 * the active profile and dispatches with progress events. File contents travel in slices through
 * uploads_ and downloads_. A clicked notification leaves its target in pending_notify_target_ for
 * notify_take to collect.
 */
#include "commands.h"

#include <cctype>

#include "lv/codec.h"
#include "platform/fs.h"
#include "settings.h"
#include "tray.h"

namespace lorvane::shell {

namespace {

lv::Error bad_arg(const std::string& cmd, const std::string& name) {
  return lv::err("invalid args `" + name + "` for command `" + cmd + "`");
}

// A count the page sends: a whole number, not negative.
std::optional<uint64_t> arg_count(const Json& args, const std::string& name) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(name);
  // is_number_integer holds for signed and unsigned values alike: 5 passes, -1 is stopped further
  // down, and 3.0 or "5" is stopped here.
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  const int64_t n = it->get<int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<uint64_t>(n);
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

}  // namespace

// Turns a chat into a window label of letters and digits, with one '_' for each other character.
// The lead byte of a UTF-8 sequence gives its length, so "a-é1" becomes "chat-a__1". A sequence
// cut short at the end just ends the loop, since i then passes the size.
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

// Builds the name the save dialog proposes. Separators become '_' before the leading dots go, so
// "../a" turns into ".._a" and then "_a". A name of dots alone gives an empty text, and a missing
// one gives "file".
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

// Answers a command sent inside `call`, on that call's worker. The shell's tables are searched
// first, so a shell row hides a core command of the same name. Handlers such as save_file go on to
// run_core, not back here, and so reach the core command they are named after.
lv::Result<core::Answer> Commands::run_call(const std::string& cmd, const Json& args) {
  static const std::string no_window;
  const ShellCall call{no_window, cmd, args};
  // A row meant to be sent as itself isn't run here; its name falls through to the later tables
  // and the core.
  if (const auto* row = find_shell_command(commands(), cmd); row && !runs_direct(row->runs))
    return core::answer_of(row->handler(*this, call));
  if (const auto* row = find_shell_command(Accounts::commands(), cmd))
    return core::answer_of(row->handler(accounts_, call));
  if (const auto* row = find_shell_command(Updater::commands(), cmd)) {
    if (!updater_) return lv::err("updates aren't available in this build");
    return core::answer_of(row->handler(*updater_, call));
  }
  return run_core(cmd, args);
}

lv::Result<core::Answer> Commands::run_core(const std::string& cmd, const Json& args) {
  // run_core_on removes "job" from what it is given, so the caller's arguments are copied.
  Json own = args;
  return run_core_on(cmd, own);
}

// Runs one core command on the active profile, which stays locked throughout. It changes args in
// place, which lets send_files wipe the file data afterwards. An unavailable key, a poisoned lock
// and a missing account each end in an error before the core is asked.
lv::Result<core::Answer> Commands::run_core_on(const std::string& cmd, Json& args) {
  std::optional<std::string> job = LV_TRY(job_name(args));
  Jobs::Flag stop;
  if (job) stop = jobs_.start(*job);
  // Ends the job on each way out from here, early errors included. It is declared before the
  // profile lock, and so runs after that lock is released.
  struct Finish {
    Jobs& jobs;
    const std::optional<std::string>& job;
    ~Finish() {
      if (job) jobs.finish(*job);
    }
  } finish{jobs_, job};
  if (args.is_object()) args.erase("job");
  auto slot = LV_TRY(accounts_.active_slot());
  if (slot.key == KeyState::unavailable) return lv::err(kLockedProfile);
  auto c = slot.client->lock();
  if (c.poisoned()) return lv::err(kPoisoned);
  if (!*c) return lv::err("no account");
  ProgressEvents events(ui_, job, stop);
  auto reply = [&] {
    WatchScope watching(*core_, events);
    return core_->dispatch_command(**c, cmd, args);
  }();
  if (!reply) {
    // The page shows its own words for an error of a known kind; the text
    // itself stays findable in the diagnostics.
    if (reply.error().payload<Json>()) core_->record_diag_line(cmd + ": " + reply.error().text());
    return reply;
  }
  // The command may have changed the account, so the main window's title is set again after a
  // success, while the profile is still locked.
  if (core_->has_account(**c)) set_main_title(ui_, core_->handle(**c));
  return reply;
}

// ---- direct commands ----------------------------------------------------

lv::Result<Json> Commands::apply_dnd(bool on) {
  // Saving comes first: when it fails, the flag, the tray item and the page all keep the old
  // state.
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
  // The label is derived from the chat, so a second request finds the window of the first and
  // brings it forward.
  if (ui_.window_exists(label)) {
    LV_CHECK(ui_.focus_window(label));
    return Json(nullptr);
  }
  {
    // The chat is noted before the window is created, so that chat_target can answer the new page
    // from its first request.
    auto map = state_.chat_windows.lock();
    if (map.poisoned()) return lv::err(kPoisoned);
    (*map)[label] = chat;
  }
  platform::WindowSpec spec{label, ctx_.config.main.page, title + " - Conversation", 420, 480, 300,
                            300};
  LV_CHECK(ui_.create_window(spec));
  return Json(nullptr);
}

lv::Result<Json> Commands::save_file(const Json& args) {
  std::optional<std::string> chosen;
  if (save_dialog_) chosen = save_dialog_(suggested_file_name(args), platform::downloads_dir());
  // Nothing chosen, or no dialog set, answers null and saves nothing; that isn't an error.
  if (!chosen) return Json(nullptr);
  Json with_path = args.is_null() ? Json::object() : args;
  if (!with_path.is_object()) return lv::err("save_file: the arguments are not an object");
  // Written last, so a "to" sent by the page is replaced by the user's choice.
  with_path["to"] = *chosen;
  return core::value_of(run_core("save_file", with_path));
}

// Swaps each file's "upload" id for the collected bytes, as base64 under "data", then sends them
// all to the core. Arguments without a "files" array go on unchanged, and so does an entry without
// an upload id.
lv::Result<Json> Commands::send_files(const Json& args) {
  if (!args.is_object() || !args.contains("files") || !args["files"].is_array())
    return core::value_of(run_core("send_files", args));
  Json with_data = args;
  std::vector<std::string> named;
  // The ids are gathered before the first take, so an error halfway through still cancels the ones
  // not reached.
  for (const Json& f : args["files"])
    if (f.is_object() && f.contains("upload") && f["upload"].is_string())
      named.push_back(f["upload"].get<std::string>());
  // Whatever happens below, nothing the send named stays behind.
  struct Forget {
    Uploads& uploads;
    const std::vector<std::string>& ids;
    ~Forget() {
      for (const std::string& id : ids) uploads.cancel(id);
    }
  } forget{uploads_, named};
  for (Json& f : with_data["files"]) {
    if (!f.is_object() || !f.contains("upload")) continue;
    if (!f["upload"].is_string()) return lv::err("an upload is named by a text");
    lv::Bytes bytes = LV_TRY(uploads_.take(f["upload"].get<std::string>()));
    f["data"] = lv::base64_encode(bytes);
    lv::wipe(bytes.data(), bytes.size());
    f.erase("upload");
  }
  // run_core_on gets with_data itself; run_core would copy it, and the loop below couldn't reach
  // that copy to wipe it.
  auto reply = core::value_of(run_core_on("send_files", with_data));
  for (Json& f : with_data["files"])
    if (f.is_object() && f.contains("data") && f["data"].is_string()) {
      std::string& text = f["data"].get_ref<std::string&>();
      lv::wipe(text.data(), text.size());
    }
  return reply;
}

lv::Result<Json> Commands::upload_chunk(const Json& args) {
  std::string id = LV_TRY(arg_text("upload_chunk", args, "upload"));
  auto offset = arg_count(args, "offset");
  if (!offset) return bad_arg("upload_chunk", "offset");
  std::string text = LV_TRY(arg_text("upload_chunk", args, "data"));
  auto bytes = lv::base64_decode(text);
  if (!bytes) {
    // Undecodable data ends the whole upload, while a missing argument above leaves it as it was.
    uploads_.cancel(id);
    return lv::err("bad file data");
  }
  auto added = uploads_.add(id, *offset, *bytes);
  // The decoded copy is wiped whether or not the slice was accepted, so this comes before the
  // check.
  lv::wipe(bytes->data(), bytes->size());
  if (!added) {
    // A broken upload can't be mended: the page begins again.
    uploads_.cancel(id);
    return added.error();
  }
  return Json(nullptr);
}

// Fetches a whole file from the core and keeps it in downloads_. The page gets an id, the size,
// the name and the type, then reads the bytes with file_slice and ends with file_close. A missing
// name or type becomes an empty text.
lv::Result<Json> Commands::file_open(const Json& args) {
  Json file = LV_TRY(core::value_of(run_core("file_data", args)));
  if (!file.is_object() || !file.contains("data") || !file["data"].is_string())
    return lv::err("the file data is missing");
  std::string& text = file["data"].get_ref<std::string&>();
  auto bytes = lv::base64_decode(text);
  // Wiped before the result is checked, so malformed data is cleared too.
  lv::wipe(text.data(), text.size());
  if (!bytes) return lv::err("the file data is malformed");
  const uint64_t size = bytes->size();
  std::string id = LV_TRY(downloads_.open(std::move(*bytes)));
  return Json{{"download", id},
              {"size", size},
              {"name", file.value("name", "")},
              {"mime", file.value("mime", "")}};
}

lv::Result<Json> Commands::file_slice(const Json& args) {
  std::string id = LV_TRY(arg_text("file_slice", args, "download"));
  auto offset = arg_count(args, "offset");
  if (!offset) return bad_arg("file_slice", "offset");
  auto length = arg_count(args, "length");
  if (!length) return bad_arg("file_slice", "length");
  lv::Bytes bytes = LV_TRY(downloads_.slice(id, *offset, *length));
  Json out{{"data", lv::base64_encode(bytes)}};
  lv::wipe(bytes.data(), bytes.size());
  return out;
}

lv::Result<Json> Commands::set_keep_running(bool on) {
  if (auto st = save_setting(tray_.settings_path, "keep_running", on); !st)
    return lv::err("couldn't save the setting: " + st.error().text());
  tray_.keep_running = on;
  return Json(nullptr);
}

// Tells a window which chat it was opened for, from the map that open_chat fills. Null means no
// chat is known for the label.
lv::Result<Json> Commands::chat_target(const std::string& window_label) {
  auto map = state_.chat_windows.lock();
  if (map.poisoned()) return Json(nullptr);
  auto it = map->find(window_label);
  return it == map->end() ? Json(nullptr) : Json(it->second);
}

// Hands out the clicked notification's target once and clears it under the same lock, so two
// requests can't both get it. Null means no click is waiting; an object whose chat and account are
// both null is a click that named neither.
lv::Result<Json> Commands::notify_take() {
  auto t = pending_notify_target_.lock();
  if (!*t) return Json(nullptr);
  Json out = {{"chat", (*t)->chat ? Json(*(*t)->chat) : Json(nullptr)},
              {"account", (*t)->account ? Json(*(*t)->account) : Json(nullptr)}};
  *t = std::nullopt;
  return out;
}

lv::Result<Json> Commands::audio(const ShellCall& call) {
  auto answer = core_->dispatch_audio_command(call.name, call.args);
  if (!answer) return lv::err("unknown command " + call.name);
  return std::move(*answer);
}

// The rows are static, so the span and the row pointers taken from it stay valid, also in a
// worker. The handlers are lambdas without captures, because the column is a plain function
// pointer; they get the object as their first argument.
std::span<const ShellCommand<Commands>> Commands::commands() {
  using Call = const ShellCall&;
  using R = lv::Result<Json>;
  static const ShellCommand<Commands> rows[] = {
      // Sent as themselves.
      {"dnd", Runs::ui_thread, [](Commands& s, Call) -> R { return Json(s.tray_.dnd.load()); }, ""},
      {"set_dnd", Runs::ui_thread,
       [](Commands& s, Call c) -> R { return s.apply_dnd(LV_TRY(arg_bool(c.name, c.args, "on"))); },
       "on"},
      {"keep_running", Runs::ui_thread,
       [](Commands& s, Call) -> R {
         return Json{{"on", s.tray_.keep_running.load()}, {"tray", tray_exists(s.tray_)}};
       },
       ""},
      {"set_keep_running", Runs::ui_thread,
       [](Commands& s, Call c) -> R {
         return s.set_keep_running(LV_TRY(arg_bool(c.name, c.args, "on")));
       },
       "on"},
      {"open_chat", Runs::ui_thread,
       [](Commands& s, Call c) -> R {
         std::string chat = LV_TRY(arg_text(c.name, c.args, "chat"));
         std::string title = LV_TRY(arg_text(c.name, c.args, "title"));
         return s.open_chat(chat, title);
       },
       "chat title"},
      {"chat_target", Runs::ui_thread, [](Commands& s, Call c) { return s.chat_target(c.window); },
       ""},
      {"tray_unread", Runs::ui_thread,
       [](Commands& s, Call c) { return tray_unread(s.tray_, c.args); }, "count"},
      // A notification is a round trip to the notification server, which may
      // first have to be started: never on the main loop.
      {"notify_show", Runs::own_worker, [](Commands& s, Call c) { return s.notify_show(c.args); },
       "title body chat account silent"},
      {"notify_take", Runs::ui_thread, [](Commands& s, Call) { return s.notify_take(); }, ""},
      // `request` is taken and not used: there is nothing to ask the user.
      {"notify_permission", Runs::own_worker,
       [](Commands& s, Call) -> R {
         return Json(s.notifier_ && s.notifier_->available() ? "granted" : "unavailable");
       },
       "request"},
      // Sent inside `call`.
      {"save_file", Runs::profile_locked, [](Commands& s, Call c) { return s.save_file(c.args); },
       "name job?"},
      // Files handed over in slices, then sent by name; long work watched.
      {"upload_begin", Runs::call_worker,
       [](Commands& s, Call c) -> R {
         auto size = arg_count(c.args, "size");
         if (!size) return bad_arg(c.name, "size");
         return Json(LV_TRY(s.uploads_.begin(*size)));
       },
       "size"},
      {"upload_chunk", Runs::call_worker,
       [](Commands& s, Call c) { return s.upload_chunk(c.args); }, "upload offset data"},
      {"upload_cancel", Runs::call_worker,
       [](Commands& s, Call c) -> R {
         s.uploads_.cancel(LV_TRY(arg_text(c.name, c.args, "upload")));
         return Json(nullptr);
       },
       "upload"},
      {"file_open", Runs::profile_locked, [](Commands& s, Call c) { return s.file_open(c.args); },
       "chat msg index"},
      {"file_slice", Runs::call_worker, [](Commands& s, Call c) { return s.file_slice(c.args); },
       "download offset length"},
      {"file_close", Runs::call_worker,
       [](Commands& s, Call c) -> R {
         s.downloads_.close(LV_TRY(arg_text(c.name, c.args, "download")));
         return Json(nullptr);
       },
       "download"},
      {"cancel_job", Runs::call_worker,
       [](Commands& s, Call c) -> R {
         Json named = c.args.is_object() ? c.args : Json::object();
         auto job = LV_TRY(job_name(named));
         if (!job) return bad_arg(c.name, "job");
         s.jobs_.cancel(*job);
         return Json(nullptr);
       },
       "job"},
      {"send_files", Runs::profile_locked, [](Commands& s, Call c) { return s.send_files(c.args); },
       "job?"},
      {"restore_backup", Runs::profile_locked,
       [](Commands& s, Call c) { return core::value_of(s.run_core(c.name, c.args)); }, "job?"},
      {"link_preview", Runs::call_worker,
       [](Commands& s, Call c) { return s.core_->fetch_link_preview(c.args); }, "url"},
      // The audio commands need no profile, so they never wait for one.
      {"call_levels", Runs::call_worker, [](Commands& s, Call c) { return s.audio(c); }, ""},
      {"call_volume", Runs::call_worker, [](Commands& s, Call c) { return s.audio(c); },
       "handle gain"},
      {"audio_devices", Runs::call_worker, [](Commands& s, Call c) { return s.audio(c); }, ""},
      {"audio_choose", Runs::call_worker, [](Commands& s, Call c) { return s.audio(c); },
       "input output"},
      {"audio_meter", Runs::call_worker, [](Commands& s, Call c) { return s.audio(c); }, "input"},
      {"audio_test", Runs::call_worker, [](Commands& s, Call c) { return s.audio(c); }, "output"},
      {"diagnostics", Runs::call_worker,
       [](Commands& s, Call) -> R { return Json(s.diagnostics_report()); }, ""},
      {"version_start", Runs::call_worker,
       [](Commands& s, Call) -> R {
         const auto& v = s.version_start_;
         return Json{{"updated", v.updated},
                     {"version", v.previous.empty() ? Json(nullptr) : Json(v.previous)}};
       },
       ""},
      {"diag_note", Runs::call_worker,
       [](Commands& s, Call c) -> R {
         if (auto r = s.core_->diag_command(c.name, c.args)) return std::move(*r);
         return Json(nullptr);
       },
       "text"},
  };
  return rows;
}

std::vector<ShellCommandInfo> shell_command_list() {
  std::vector<ShellCommandInfo> out;
  // Generic because each table's rows have a different owner type; the handler, the one part that
  // depends on it, is left behind.
  auto add = [&out](const auto& table) {
    for (const auto& row : table) out.push_back({row.name, row.runs, row.keys});
  };
  add(Commands::commands());
  add(Accounts::commands());
  add(Updater::commands());
  return out;
}

// Shows a notification whose link leads back to a chat or account. The arguments are all read
// before the dnd check, so a malformed call fails alike with it on or off.
lv::Result<Json> Commands::notify_show(const Json& args) {
  std::string title = LV_TRY(arg_text("notify_show", args, "title"));
  std::string body = LV_TRY(arg_text("notify_show", args, "body"));
  NotifyTarget target;
  for (auto [name, part] :
       {std::pair{"chat", &target.chat}, std::pair{"account", &target.account}}) {
    // arg_text above has proved args to be an object, so it can be searched; a missing or null
    // part stays unset.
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
    // The click can come after this object is gone; the weak pointer has then expired with alive_,
    // and `this` isn't touched.
    if (alive.lock()) (void)handle_deep_links({link});
  };
  if (auto st = notifier_->show(std::move(n)); !st)
    return lv::err("couldn't show a notification: " + st.error().text());
  return Json(nullptr);
}

// Stores the target first and sends the event after it, without data, so the page has to fetch the
// target with notify_take. A page not yet listening can still collect it later. A newer click
// replaces one not yet taken.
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

// Takes in the commands of the windows. False means the name isn't one sent as itself, and reply
// hasn't been called; after true the answer goes through reply, at once or from a worker.
bool Commands::handle(const std::string& window_label, const std::string& cmd, const Json& args,
                      Reply reply) {
  if (cmd != "call") {
    const auto* row = find_shell_command(commands(), cmd);
    if (!row || !runs_direct(row->runs)) return false;
    if (row->runs == Runs::ui_thread) {
      reply(core::answer_of(row->handler(*this, ShellCall{window_label, cmd, args})));
      return true;
    }
    auto shared = std::make_shared<Reply>(std::move(reply));
    // The worker can outlive this call, so it copies the label, name and arguments and builds its
    // ShellCall from the copies; row points into the static table.
    auto started = workers_.start([this, row, window_label, cmd, args, shared] {
      (*shared)(core::answer_of(row->handler(*this, ShellCall{window_label, cmd, args})));
    });
    if (!started) (*shared)(std::move(started).error());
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
    lv::Result<core::Answer> out = lv::err("call failed");
    // An exception that got past this point would leave the page without its reply, so it becomes
    // an error answer.
    try {
      out = run_call(name, inner);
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
