#include "shell.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/fs.h"
#include "platform/startup_trace.h"
#include "settings.h"
#include "tray.h"

namespace lorvane::shell {

namespace {

void log_stderr(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// The loader thread's niceness (Linux sets it per thread).
constexpr int kLoaderNice = 10;

}  // namespace

Shell::Shell(CoreRef core, platform::Ui& ui, platform::CredentialStore& store,
             const AppContext& ctx)
    : core_(core), ui_(ui), store_(store), ctx_(ctx) {}

Shell::~Shell() { shut_down(); }

void Shell::set_save_dialog(SaveDialog d) {
  save_dialog_ = d;
  if (commands_) commands_->set_save_dialog(std::move(d));
}

void Shell::set_notifier(platform::Notifier* n) {
  notifier_ = n;
  if (commands_) commands_->set_notifier(n);
}

void Shell::set_updater(Updater* u) {
  updater_ = u;
  if (commands_) commands_->set_updater(u);
}

lv::Status Shell::setup(const Environment& env) {
  // A second setup (tests start the shell anew) first lets the pump, the
  // loader and the calls of the first one finish.
  stop_pump();
  join_loader();
  commands_.reset();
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

  // Before anything is opened: whether a profile was there decides between a
  // first install and an update from a release that kept no record.
  bool profile_existed =
      fs::exists(base / "accounts.json", ec) || fs::exists(base / "state.json", ec);
  VersionStart version_start =
      read_version_start(base / "version.json", ctx_.config.version, profile_existed);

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
  accounts_ = std::make_unique<Accounts>(core_, ui_, store_, *state_);
  commands_ = std::make_unique<Commands>(core_, ui_, ctx_, *state_, *tray_, *accounts_);
  commands_->set_save_dialog(save_dialog_);
  commands_->set_notifier(notifier_);
  commands_->set_updater(updater_);
  commands_->set_version_start(version_start);
  accounts_->begin_load();
  // The loader also does the start's writes: the version record before the
  // profiles and, for a copy on the user's own folder, the lorvane: link's
  // handler (its desktop entry and GIO's list of defaults) after them, as the
  // page waits for the profiles. Each is written through to the disk, which
  // can take tens of milliseconds on a busy one: on the main thread, the
  // window's web process would wait for the main loop all that time.
  std::function<lv::Status()> register_scheme;
  if (!env.profile) register_scheme = register_scheme_;
  auto load = [this, dirs = std::move(dirs), active = active, record = base / "version.json",
               version_start, register_scheme = std::move(register_scheme)] {
    if (auto st = record_version_start(record, ctx_.config.version, version_start); !st)
      log_stderr("couldn't record the running version (" + st.error().text() + ")");
    platform::startup_trace("profiles");
    accounts_->load(dirs, active, [this](const std::string& handle) {
      if (!post_) return set_main_title(ui_, handle);
      post_([ui = &ui_, handle] { set_main_title(*ui, handle); });
    });
    platform::startup_trace("profiles-open");
    if (register_scheme)
      if (auto st = register_scheme(); !st)
        log_stderr("couldn't register the lorvane: URL (" + st.error().text() +
                   "): notification clicks work only while their toast is on screen");
  };
  try {
    loader_ = std::thread([load] {
      // Reading a large profile takes most of a second of CPU, and the web
      // process starting beside it is what the user waits for: the loader
      // yields to it. The page's first calls wait for the load either way.
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kLoaderNice);
      load();
    });
  } catch (const std::system_error& e) {
    log_stderr(std::string("no loader thread (") + e.what() + "): opening the profiles first");
    load();
  }
  start_pump();
  // Last: the window, the state and the pump exist by now.
  (void)commands_->handle_deep_links(env.argv);
  return {};
}

void Shell::on_second_instance(const std::vector<std::string>& argv) {
  if (commands_ && commands_->handle_deep_links(argv)) return;
  ui_.show_main_window();
}

void Shell::start_pump() {
  pump_ = std::make_unique<Pump>(core_, *state_, ui_, pump_timing_);
  try {
    // It signs the accounts in once they are open.
    pump_thread_ = std::thread([pump = pump_.get(), accounts = accounts_.get()] {
      accounts->wait_loaded();
      pump->run();
    });
  } catch (const std::system_error&) {
    log_stderr("failed to spawn thread");
    std::abort();
  }
}

void Shell::stop_pump() {
  if (pump_) pump_->stop();
  if (pump_thread_.joinable()) pump_thread_.join();
  pump_.reset();
}

bool Shell::handle(const std::string& window_label, const std::string& cmd, const Json& args,
                   Reply reply) {
  if (!commands_) return false;
  return commands_->handle(window_label, cmd, args, std::move(reply));
}

lv::Result<Json> Shell::run_call(const std::string& cmd, const Json& args) {
  if (!commands_) return lv::err("the shell isn't ready");
  return core::value_of(commands_->run_call(cmd, args));
}

void Shell::wait_loaded() {
  if (accounts_) accounts_->wait_loaded();
}

void Shell::join_loader() {
  if (loader_.joinable()) loader_.join();
}

void Shell::shut_down(const std::function<void()>& while_waiting) {
  // The loader posts nothing it waits for, so it ends without the main loop;
  // calls waiting for it end after it.
  stop_pump();
  join_loader();
  if (commands_) commands_->join_workers(while_waiting);
}

void Shell::on_tray_menu_event(const std::string& id) {
  if (id == kTrayOpen) return ui_.show_main_window();
  if (id == kTrayQuit) {
    quitting_ = true;
    return ui_.request_exit(0);
  }
  if (id != kTrayDnd || !commands_ || !tray_) return;
  bool was = tray_->dnd;
  if (commands_->apply_dnd(!was)) return;
  // The menu toggled its mark on the click; a setting that couldn't be saved
  // must not look changed.
  auto item = tray_->dnd_item.lock();
  if (!item.poisoned() && *item) (*item)->set_checked(tray_->dnd);
}

bool Shell::on_close_requested(const std::string& label) {
  if (label != "main" || !tray_) return false;
  if (!tray_->keep_running || !tray_exists(*tray_) || quitting_) return false;
  (void)ui_.hide_window(label);
  return true;
}

}  // namespace lorvane::shell
