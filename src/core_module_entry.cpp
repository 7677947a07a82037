// The module's one exported symbol (core_module.map keeps every other local,
// so the module always calls its own definitions, never the program's).
#include "core_module.h"
#include "platform/fs.h"

namespace {

std::unique_ptr<lorvane::core::Core> make_core() {
  // save_file without a chosen path writes where the save dialog opens.
  return lorvane::core::make_core(lorvane::platform::downloads_dir());
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const lorvane::shell::CoreModule*
lorvane_core_module() {
  static const lorvane::shell::CoreModule m{LORVANE_PACKAGE_VERSION, &make_core,
                                            &lorvane::platform::http_fetch,
                                            &lorvane::shell::apply_test_audio_setting};
  return &m;
}
