// One running copy per user: a later start hands its arguments and working
// folder to the running one over a Unix socket and ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lorvane::platform {

using SecondStart = std::function<void(std::vector<std::string> argv, std::string cwd)>;

class SingleInstance {
 public:
  // True when another copy runs and took the arguments: this one should end.
  // Otherwise this copy listens (on the GLib main loop) and calls
  // `on_second` for every later start.
  static bool hand_over_or_listen(const std::filesystem::path& socket_path,
                                  const std::vector<std::string>& argv, SecondStart on_second);
};

}  // namespace lorvane::platform
