// The core as the shell's parts hold it. The program's core lives in a module
// made at its first use (core_module.h), by whichever thread comes first;
// tests hand over one that already exists.
#pragma once

#include <nlohmann/json.hpp>

#include "lorvane/core.h"

namespace lorvane::shell {

using Json = nlohmann::json;
using core::ClientPtr;
using core::Core;
using core::Events;

class CoreRef {
 public:
  CoreRef(Core& core) : core_(&core) {}  // NOLINT: implicit, a core already made
  // `load` makes the core once and hands out the same one on every call.
  explicit CoreRef(Core& (*load)()) : load_(load) {}

  Core* operator->() const { return core_ ? core_ : &load_(); }
  Core& operator*() const { return *operator->(); }

 private:
  Core* core_ = nullptr;
  Core& (*load_)() = nullptr;
};

}  // namespace lorvane::shell
