// The core library and libcurl, with the thirty-odd shared libraries they
// bring, live in a module of the program's own: the program loads it when the
// core is first used (on the profile loader's thread), so the dynamic loader
// doesn't map and relocate all of them before main while the window and its
// web process wait.
#pragma once

#include <memory>

#include "core_ref.h"
#include "platform/http_fetch.h"
#include "test_audio.h"

namespace lorvane::shell {

// What the module hands the program: the core's factory, the updater's
// transfer and the tests' sound setting.
struct CoreModule {
  const char* version;  // LORVANE_PACKAGE_VERSION of the module's build
  std::unique_ptr<Core> (*make_core)();
  lv::Result<long> (*http_fetch)(const platform::HttpFetch&);
  lv::Status (*apply_test_audio_setting)();
};

// The module's file, beside the program in the build tree and in
// ../lib/x86_64-linux-gnu/lorvane (or ../lib/lorvane) of an installed one.
inline constexpr const char* kCoreModuleFile = "lorvane-core.so";
inline constexpr const char* kCoreModuleEntry = "lorvane_core_module";

// The program's side: the module's one core, made when this is first called.
// The program's parts hold it as CoreRef(&module_core), so the call comes at
// their first use of the core.
Core& module_core();

}  // namespace lorvane::shell
