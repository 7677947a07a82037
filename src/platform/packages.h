// The package the program was installed from, and installing a newer one.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "lv/result.h"

namespace lorvane::platform {

// The Debian package name the build makes (CPack).
inline constexpr const char* kPackageName = "lorvane";

// "deb" when dpkg's list of `package` (under the root whose dpkg database
// holds it: "/" or the folder dpkg --root installed into) names `exe`, else
// "unsupported".
std::string installation_kind(const std::filesystem::path& exe,
                              const std::string& package = kPackageName);

class PackageManager {
 public:
  virtual ~PackageManager() = default;
  virtual std::string kind() = 0;
  // Installs the verified package file; the password prompt is the system's.
  virtual lv::Status install(const std::filesystem::path& file) = 0;
};

// Replaces this process with the program at `exe`, with this start's
// arguments, from any thread: the new image gets descriptors 0-2 only and no
// blocked signal. Returns only when that fails.
void exec_program(const std::filesystem::path& exe);

// pkexec apt-get install for "deb"; nothing can be installed otherwise.
std::unique_ptr<PackageManager> make_system_package_manager(std::filesystem::path exe);

}  // namespace lorvane::platform
