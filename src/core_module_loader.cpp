// The program's side of the core module: module_core, http_fetch and
// apply_test_audio_setting here load the module on first use and hand the
// call on to it.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core_module.h"
#include "platform/desktop_entry.h"
#include "platform/startup_trace.h"

namespace lorvane::shell {

namespace {

namespace fs = std::filesystem;

// Loaded once and never closed: the core's threads and handlers live there.
// Without it the program can't do anything, so a missing module ends it.
const CoreModule& module() {
  static const CoreModule* const loaded = [] {
    platform::startup_trace("core-module");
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
      if (std::strcmp(m->version, LORVANE_PACKAGE_VERSION) == 0) {
        platform::startup_trace("core-module-loaded");
        return m;
      }
      errors +=
          "\n  " + p.string() + " is of version " + m->version + ", not " + LORVANE_PACKAGE_VERSION;
    }
    std::fprintf(stderr, "couldn't load the core module:%s\n", errors.c_str());
    std::_Exit(1);
  }();
  return *loaded;
}

}  // namespace

Core& module_core() {
  // Kept for the life of the process, like the module that holds its code.
  static Core* const core = [] {
    Core* made = module().make_core().release();
    platform::startup_trace("core-made");
    return made;
  }();
  return *core;
}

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
