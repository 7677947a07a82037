// The program's side of the core module: make_lorvane_core, http_fetch and
// apply_test_audio_setting here load the module on first use and hand every
// call on to it.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core_module.h"
#include "platform/desktop_entry.h"

namespace lorvane::shell {

namespace {

namespace fs = std::filesystem;

// Loaded once and never closed: the core's threads and handlers live there.
// Without it the program can't do anything, so a missing module ends it.
const CoreModule& module() {
  static const CoreModule* const loaded = [] {
    fs::path dir = fs::path(platform::own_executable()).parent_path();
    std::string errors;
    for (const fs::path& p :
         {dir / kCoreModuleFile,
          dir.parent_path() / "lib" / LORVANE_LIB_ARCH / "lorvane" / kCoreModuleFile,
          dir.parent_path() / "lib" / "lorvane" / kCoreModuleFile}) {
      void* h = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!h) {
        errors += std::string("\n  ") + ::dlerror();
        continue;
      }
      auto* entry = reinterpret_cast<const CoreModule* (*)()>(::dlsym(h, kCoreModuleEntry));
      if (!entry) {
        errors += "\n  " + p.string() + " has no " + kCoreModuleEntry;
        continue;
      }
      const CoreModule* m = entry();
      if (std::strcmp(m->version, LORVANE_PACKAGE_VERSION) == 0) return m;
      errors +=
          "\n  " + p.string() + " is of version " + m->version + ", not " + LORVANE_PACKAGE_VERSION;
    }
    std::fprintf(stderr, "couldn't load the core module:%s\n", errors.c_str());
    std::_Exit(1);
  }();
  return *loaded;
}

// Stands in for the module's core from the start; the module loads at the
// first call, on whichever thread makes it.
class ModuleCore final : public Core {
 public:
  void record_diag_line(const std::string& text) override { core().record_diag_line(text); }
  std::string render_diagnostics() override { return core().render_diagnostics(); }
  std::optional<lv::Result<Json>> diag_command(const std::string& cmd, const Json& args) override {
    return core().diag_command(cmd, args);
  }
  void set_profile_key(const std::filesystem::path& dir, const std::optional<lv::Secret>& key,
                       bool just_made) override {
    core().set_profile_key(dir, key, just_made);
  }
  std::unique_ptr<CoreClient> new_client(const std::filesystem::path& dir) override {
    return core().new_client(dir);
  }
  lv::Result<std::unique_ptr<CoreClient>> load_profile_state(
      const std::filesystem::path& dir) override {
    return core().load_profile_state(dir);
  }
  std::vector<std::string> profile_file_names() override { return core().profile_file_names(); }
  lv::Result<Json> dispatch_command(CoreClient& client, const std::string& cmd,
                                    const Json& args) override {
    return core().dispatch_command(client, cmd, args);
  }
  std::optional<lv::Result<Json>> dispatch_audio_command(const std::string& cmd,
                                                         const Json& args) override {
    return core().dispatch_audio_command(cmd, args);
  }
  lv::Result<Json> fetch_link_preview(const Json& args) override {
    return core().fetch_link_preview(args);
  }
  lv::Status ensure_session(CoreClient& client) override { return core().ensure_session(client); }
  lv::Result<CoreEvents> poll_inbox(CoreClient& client, bool fetch) override {
    return core().poll_inbox(client, fetch);
  }
  bool has_call_work(const CoreClient& client) override { return core().has_call_work(client); }
  CoreEvents call_housekeeping(CoreClient& client) override {
    return core().call_housekeeping(client);
  }
  Json event_to_json(std::unique_ptr<CoreEvent> event) override {
    return core().event_to_json(std::move(event));
  }

 private:
  Core& core() {
    std::call_once(once_, [this] { core_ = module().make_core(); });
    return *core_;
  }

  std::once_flag once_;
  std::unique_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<Core> make_lorvane_core() { return std::make_unique<ModuleCore>(); }

lv::Status apply_test_audio_setting() {
#ifdef LORVANE_TEST_SWITCHES
  // Only tests set these (test_audio.h): a normal start loads nothing here.
  if (!std::getenv("LORVANE_TEST_CALL_ADDRESSES") && !std::getenv("LORVANE_TEST_MICROPHONE"))
    return {};
  return module().apply_test_audio_setting();
#else
  return {};
#endif
}

}  // namespace lorvane::shell

namespace lorvane::platform {

lv::Result<long> http_fetch(const HttpFetch& request) {
  return shell::module().http_fetch(request);
}

}  // namespace lorvane::platform
