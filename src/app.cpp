#include "app.h"

#include <gtk/gtk.h>
#include <malloc.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "app_config.h"
#include "core_module.h"
#include "framework.h"
#include "platform/credentials.h"
#include "platform/desktop_entry.h"
#include "platform/fs.h"
#include "platform/gtk_settings_file.h"
#include "platform/gtk_ui.h"
#include "platform/notifier.h"
#include "platform/single_instance.h"
#include "platform/startup_trace.h"
#include "platform/tray_indicator.h"
#include "shell.h"
#include "test_audio.h"

namespace lorvane::shell {

namespace {

struct ContextJob {
  AppContext ctx;
};

void* build_context_thread(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  job->ctx = build_context(AssetTable::embedded());
  return nullptr;
}

gboolean run_posted(gpointer p) {
  (*static_cast<std::function<void()>*>(p))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer p) { delete static_cast<std::function<void()>*>(p); }

// The context is one large value: build it on a thread with a big stack.
AppContext build_context_on_big_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t t;
  if (pthread_create(&t, &attr, build_context_thread, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(t, nullptr);
  return std::move(job.ctx);
}

const char kUsage[] =
    "Usage: lorvane [LINK]\n"
    "The Lorvane desktop client for Gostavel.\n"
    "\n"
    "  LINK       a lorvane://notification?chat=…&account=… link: shows that chat\n"
    "             (handed to the copy that already runs)\n"
    "  --version  print the version and exit\n"
    "  --help     print this help and exit\n"
    "\n"
    "LORVANE_PROFILE=DIR keeps the accounts in DIR; such a copy runs beside the user's own.\n";

std::optional<int> answer_on_stdout(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Lorvane %s\n", program_version());
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  return std::nullopt;
}

}  // namespace

// Blocks from this size up are mapped apart and go back to the system when
// freed. glibc would otherwise raise the threshold after the first such block
// is freed, and every thread's arena would then keep the size of a profile's
// text (a save, a view of a long chat) for the life of the process.
constexpr int kMmapThreshold = 1024 * 1024;

int run(int argc, char** argv) {
  (void)mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  // Before GTK: these need no display.
  if (auto code = answer_on_stdout(argc, argv)) return *code;
  Environment env;
  if (const char* p = std::getenv("LORVANE_PROFILE")) env.profile = std::string(p);
  for (int i = 0; i < argc; ++i) env.argv.push_back(argv[i]);
  bool automation = false;
#ifdef LORVANE_TEST_SWITCHES
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
#endif

  platform::startup_trace("main");
  platform::prepare_rendering();
  platform::offer_gtk_settings_file(platform::own_gtk_settings_folder());
  gtk_init(&argc, &argv);
  platform::settle_gtk_settings();
  platform::startup_trace("gtk-init");

  AppContext ctx = build_context_on_big_stack();
  platform::startup_trace("context");
  platform::GtkUiOptions opt;
  opt.scheme = kScheme;
  opt.origin = kOrigin;
  opt.content_security_policy = ctx.content_security_policy;
  opt.automation = automation;
  opt.startup_mark = std::getenv("LORVANE_STARTUP_MARK") != nullptr;
  const AssetTable* assets = ctx.assets;
  opt.serve = [assets](const std::string& uri_path) -> std::optional<platform::ServedFile> {
    auto path = request_path(uri_path);
    if (!path) return std::nullopt;
    auto a = assets->serve(*path);
    if (!a) return std::nullopt;
    return platform::ServedFile{std::move(a->body), std::move(a->mime)};
  };
  platform::GtkUi ui(std::move(opt));
  platform::startup_trace("web-context");

  // A private base folder runs beside the normal copy; otherwise one copy per
  // user. A later start's arguments reach the shell once it exists; before
  // that they wait in the main loop's queue.
  Shell* running = nullptr;
  if (!env.profile) {
    if (auto dir = platform::runtime_dir()) {
      bool handed = platform::SingleInstance::hand_over_or_listen(
          *dir / (ctx.config.identifier + ".sock"), env.argv,
          [&running, &ui](const std::vector<std::string>& argv, const std::string&) {
            if (running)
              running->on_second_instance(argv);
            else
              ui.show_main_window();
          });
      if (handed) return 0;
    }
  }

  if (auto st = apply_test_audio_setting(); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  // The application's icon: every window's, and the tray's.
  auto icon = assets->lookup("/favicon.png");
  if (icon) platform::set_default_window_icon(*icon);
  // The window first: its web process starts while the shell sets up. The
  // page's calls wait in the main loop's queue until the loop runs.
  const WindowConfig& m = ctx.config.main;
  if (auto st = ui.create_window(
          {m.label, m.page, m.title, m.width, m.height, m.min_width, m.min_height});
      !st) {
    std::fprintf(stderr, "error while running the application: %s\n", st.error().text().c_str());
    return 1;
  }
  platform::startup_trace("window");
  auto store = platform::make_secret_service_store();
  Shell shell(CoreRef(&module_core), ui, *store, ctx);
  running = &shell;
  // The record of shown notifications is per user and per base folder (a
  // copy with a private one keeps its own, named by the folder's FNV-1a).
  std::optional<fs::path> record;
  if (auto dir = platform::runtime_dir()) {
    std::string name = ctx.config.identifier;
    if (env.profile) {
      uint64_t h = 0xcbf29ce484222325u;
      for (unsigned char c : *env.profile) h = (h ^ c) * 0x100000001b3u;
      char tag[17];
      std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(h));
      name += std::string("-") + tag;
    }
    record = *dir / (name + ".notifications");
  }
  auto notifier =
      platform::make_libnotify_notifier(ctx.config.product_name, record.value_or(fs::path()));
  shell.set_notifier(notifier.get());
  std::string exe = platform::own_executable();
  // An earlier run's notification takes the road of a later start's link.
  notifier->on_earlier_click([&shell, exe](const std::string& link) {
    shell.on_second_instance({exe, link});
  });
  shell.set_url_scheme_registrar(
      [&ctx, exe] { return platform::register_url_scheme(ctx.config.identifier, exe); });
  auto packages = platform::make_system_package_manager(exe);
  UpdateSettings us;
  us.endpoint = ctx.config.updater_endpoint;
  us.pubkey = ctx.config.updater_pubkey;
  us.current = ctx.config.version;
#ifdef LORVANE_TEST_SWITCHES
  // Test builds only: a release server of the test's own over https, trusted
  // through the test's CA. The release key stays the built-in one.
  if (const char* e = std::getenv("LORVANE_TEST_RELEASES")) us.endpoint = e;
  if (const char* ca = std::getenv("LORVANE_TEST_RELEASES_CA")) us.ca_file = ca;
#endif
  Updater::Hooks hooks;
  hooks.progress = [&ui](const Json& p) { ui.emit("lorvane://update-progress", p); };
  hooks.restart = [&ui] { platform::run_on_main([&ui] { ui.restart(); }); };
  // The package replaced the file this process runs: the new one starts by its path.
  hooks.start_installed = [exe] { platform::exec_program(exe); };
  if (auto dir = platform::runtime_dir()) hooks.scratch = *dir;
  Updater updater(us, *packages, hooks);
  shell.set_updater(&updater);
  shell.set_tray_builder(
      [&shell, icon](
          bool dnd) -> lv::Result<std::pair<std::shared_ptr<TrayItem>, std::shared_ptr<TrayItem>>> {
        platform::TrayIcon t;
        if (icon) t.png = *icon;
        auto dir = platform::runtime_dir();
        t.icon_dir = (dir ? *dir : fs::temp_directory_path()) / "lorvane-icons";
        return platform::build_indicator_tray(
            t, dnd, [&shell](const std::string& id) { shell.on_tray_menu_event(id); });
      });
  Framework framework(shell, ui, ctx);
  shell.set_save_dialog([&ui](const std::string& name, const std::optional<fs::path>& folder) {
    std::optional<std::string> f;
    if (folder) f = folder->string();
    return ui.choose_save_path(name, f);
  });
  ui.set_invoke_handler([&framework](const std::string& label, bool own, const std::string& cmd,
                                     const Json& args, platform::InvokeReply reply) {
    framework.invoke(label, own, cmd, args, std::move(reply));
  });
  ui.set_close_handler(
      [&shell](const std::string& label) { return shell.on_close_requested(label); });
  // Always queued, even from a thread that could take the main context while
  // the loop isn't running yet: GTK is used from the main thread only.
  shell.set_main_loop_post([](std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                    delete_posted);
  });

  // Setup starts opening the profiles on a thread of its own, so that runs
  // while the web process starts.
  if (auto st = shell.setup(env); !st) {
    std::fprintf(stderr, "error while running setup hook: %s\n", st.error().text().c_str());
    return 1;
  }
  platform::startup_trace("setup");
  int code = ui.run();
  running = nullptr;
  // The calls still running use the shell and the windows' replies: they end
  // before either goes.
  shell.shut_down([&ui] { ui.run_pending(); });
  return code;
}

}  // namespace lorvane::shell
