#include "platform/packages.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <vector>

extern char** environ;

namespace lorvane::platform {

namespace fs = std::filesystem;

std::string installation_kind(const fs::path& exe, const std::string& package) {
  std::error_code ec;
  fs::path path = fs::weakly_canonical(exe, ec);
  if (ec || path.empty()) return "unsupported";
  // From the nearest folder up: the first that holds dpkg's lists for the
  // package is the root it was installed under.
  for (fs::path root = path.parent_path();; root = root.parent_path()) {
    fs::path info = root / "var/lib/dpkg/info";
    for (const std::string& name : {package + ".list", package + ":amd64.list"}) {
      std::ifstream list(info / name);
      if (!list) continue;
      std::string want = "/" + path.lexically_relative(root).string();
      for (std::string line; std::getline(list, line);)
        if (line == want) return "deb";
      return "unsupported";
    }
    if (root == root.parent_path()) break;
  }
  return "unsupported";
}

void exec_program(const fs::path& exe) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> parts;
  for (std::string arg; std::getline(in, arg, '\0');) parts.push_back(arg);
  if (parts.empty()) parts.push_back(exe.string());
  std::vector<char*> argv;
  argv.reserve(parts.size() + 1);
  for (auto& a : parts) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(exe.c_str(), argv.data());
}

namespace {

lv::Status run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
    return lv::err("couldn't start " + argv[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return lv::err("lost " + argv[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return lv::err(argv[0] + " ended with status " +
                   std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  return {};
}

class SystemPackages final : public PackageManager {
 public:
  explicit SystemPackages(fs::path exe) : exe_(std::move(exe)) {}
  std::string kind() override { return installation_kind(exe_); }
  lv::Status install(const fs::path& file) override {
    if (kind() != "deb") return lv::err("this installation can't be updated here");
    // The file is named by its absolute path, so apt takes it as a package
    // file and not as a name to look up.
    std::vector<std::string> apt = {"apt-get", "install", "-y", "--reinstall",
                                    fs::absolute(file).string()};
    // Root needs no one's permission (and a system without polkit has no pkexec).
    if (::geteuid() != 0) apt.insert(apt.begin(), "pkexec");
    return run(apt);
  }

 private:
  fs::path exe_;
};

}  // namespace

std::unique_ptr<PackageManager> make_system_package_manager(fs::path exe) {
  return std::make_unique<SystemPackages>(std::move(exe));
}

}  // namespace lorvane::platform
