#include "platform/packages.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

namespace {

// An exec keeps every descriptor not marked close-on-exec and the calling
// thread's signal mask. Here that thread is often a worker whose mask blocks
// everything, and the libraries leave descriptors open (the display's
// connection, the web processes' sockets): passed on, the old connection
// holds what the server gave the old image (a grab stalls every other
// client, the new image's connection included) and the new image could never
// be stopped by a signal. Marked rather than closed, so a failed exec leaves
// this process working.
void settle_for_exec() {
  std::fflush(nullptr);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: each open descriptor by its number.
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  for (dirent* e; (e = ::readdir(d));) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || end == e->d_name || fd < 3 || fd == ::dirfd(d)) continue;
    int flags = ::fcntl(int(fd), F_GETFD);
    if (flags >= 0) ::fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(d);
}

}  // namespace

void exec_program(const fs::path& exe) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> parts;
  for (std::string arg; std::getline(in, arg, '\0');) parts.push_back(arg);
  in.close();
  if (parts.empty()) parts.push_back(exe.string());
  std::vector<char*> argv;
  argv.reserve(parts.size() + 1);
  for (auto& a : parts) argv.push_back(a.data());
  argv.push_back(nullptr);
  settle_for_exec();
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
