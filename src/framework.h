// The page's single door: checks every invocation against the permission
// list and hands it to the framework service or the shell's command handler.
#pragma once

#include <string>

#include "app_config.h"
#include "platform/ui.h"
#include "shell.h"

namespace lorvane::shell {

class Framework {
 public:
  Framework(Shell& shell, platform::Ui& ui, const AppContext& ctx)
      : shell_(shell), ui_(ui), ctx_(ctx) {}

  // `own_origin`: the calling page is one of the application's own.
  void invoke(const std::string& window_label, bool own_origin, const std::string& cmd,
              const Json& args, Shell::Reply reply);

 private:
  void plugin(const std::string& label, const Grant& grant, const std::string& cmd,
              const Json& args, Shell::Reply& reply);

  Shell& shell_;
  platform::Ui& ui_;
  const AppContext& ctx_;
};

}  // namespace lorvane::shell
