// update_install of a large installer (100 MiB unless the first argument
// gives MiB), side by side in one run with curl fetching the same file from
// the same loopback https server and Debian's minisign verifying it.
// Each contender runs in a process of its own, so its peak resident memory
// is its own; the server runs in a third. Goals: the updater no slower than
// curl then minisign, and its peak memory under 1.25 times the installer.
//
//   build/bench/bench_update_install [MiB] [rounds]
#include <openssl/rand.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lv/codec.h"
#include "support/https_server.h"
#include "updates.h"

namespace fs = std::filesystem;
using namespace lorvane;
using Clock = std::chrono::steady_clock;

namespace {

// Each round runs curl, minisign, the updater and a bare transfer one after another, each in a
// forked child whose exit status, wall time and peak memory become one result. Before that, the
// parent writes a random installer, signs it with a fresh key and forks a loopback server, which
// sends its port back through a pipe. The server lives until the parent closes a second pipe. The
// median times and the updater's highest peak are held against the goals, but the exit code tells
// of failed steps, not of missed goals.
struct Run {
  double seconds = 0;
  long peak_kib = 0;  // ru_maxrss of the process
  bool ok = false;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Forks; the child runs `body` and exits with its answer.
template <class F>
Run in_child(F body) {
  // Started before the fork, so the time covers starting the process as well as its work.
  auto start = Clock::now();
  pid_t pid = ::fork();
  // _exit skips the flushing of stdio buffers; with exit, output the parent had buffered before
  // the fork could be printed twice.
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  // wait4 reports the usage of this one child. getrusage with RUSAGE_CHILDREN would give the
  // largest peak among all children waited for so far.
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.peak_kib = ru.ru_maxrss;
  // A child ended by a signal counts as failed too.
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

Run program(const std::vector<std::string>& argv) {
  return in_child([&] {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // Reached when execvp fails, for example because the program isn't installed; the child then
    // exits with 1 and the run is marked as failed.
    return false;
  });
}

// Reports "deb", in line with the platform key used in main, and accepts the package without
// installing it, so the machine stays unchanged and installation time isn't measured.
class FakePackages final : public platform::PackageManager {
 public:
  std::string kind() override { return "deb"; }
  lv::Status install(const fs::path&) override { return {}; }
};

// Writes in pieces of 1 MiB, the last one possibly shorter. This keeps the parent small, which
// matters because a forked child starts out with the parent's resident pages counted in its own
// peak.
void write_random(const fs::path& file, size_t bytes) {
  std::ofstream out(file, std::ios::binary);
  std::vector<unsigned char> chunk(1 << 20);
  for (size_t left = bytes; left > 0;) {
    size_t n = std::min(left, chunk.size());
    RAND_bytes(chunk.data(), int(n));
    out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(n));
    left -= n;
  }
}

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a failure ends the run with its message
int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const size_t size = mib << 20;
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/lorvane-bench-update-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const std::string version = "0.2.0", key = "linux-x86_64-deb";

  write_random(dir / "installer.deb", size);
  const std::string d = "'" + dir.string() + "'";
  // -W makes a key without a password, so nothing prompts. The signature's trusted comment is
  // built from the same version and platform key that the manifest names.
  if (!sh("minisign -G -W -f -p " + d + "/k.pub -s " + d + "/k.key >/dev/null") ||
      !sh("minisign -S -s " + d + "/k.key -m " + d + "/installer.deb -t '" +
          shell::release_comment(version, key) + "' -x " + d +
          "/installer.deb.minisig >/dev/null")) {
    std::fprintf(stderr, "minisign couldn't make the key or the signature\n");
    return 1;
  }
  auto certs = testing::TestCertificates::make({"localhost"}, {"127.0.0.1"});

  // The release server, in a process of its own: it holds the installer in
  // memory, which must not count as the updater's.
  int port_pipe[2], life_pipe[2];
  // One pipe carries the port to the parent; the other carries no data and just ties the server's
  // life to the parent's.
  if (::pipe(port_pipe) != 0 || ::pipe(life_pipe) != 0) return 1;
  pid_t server = ::fork();
  // The child closes its copy of the life pipe's write end, or its read below would wait forever
  // for an end of file.
  if (server == 0) {
    ::close(port_pipe[0]);
    ::close(life_pipe[1]);
    std::string body = slurp(dir / "installer.deb");
    std::string installer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // The reply holds its own copy of the installer, so this one is released.
    body.clear();
    body.shrink_to_fit();
    // Filled in after the server starts, since it must contain the server's port. The handler
    // holds it by reference and sees the later value.
    std::string manifest;
    testing::HttpsServer srv(certs, [&](const testing::RawRequest& r) {
      const std::string& reply = r.path == "/installer.deb" ? installer : manifest;
      return reply;
    });
    shell::Json doc = {
        {"version", version},
        {"notes", "bench"},
        {"platforms",
         {{key,
           {{"url", srv.origin() + "/installer.deb"},
            {"signature", lv::base64_encode(lv::view(slurp(dir / "installer.deb.minisig")))}}}}}};
    std::string text = doc.dump();
    manifest = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    // Sent after the manifest is complete, so the parent can't ask for it too early.
    uint16_t port = srv.port();
    (void)!::write(port_pipe[1], &port, sizeof port);
    char c;
    // Blocks until the write end is closed, which also happens if the parent dies.
    while (::read(life_pipe[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(port_pipe[1]);
  ::close(life_pipe[0]);
  uint16_t port = 0;
  // If the server fails before writing, the read returns 0 rather than hanging, because the parent
  // has closed its own write end.
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) return 1;
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);

  shell::UpdateSettings settings;
  settings.endpoint = origin + "/latest.json";
  settings.pubkey = lv::base64_encode(lv::view(slurp(dir / "k.pub")));
  // Older than the 0.2.0 on offer, so there is an update to install.
  settings.current = "0.1.1-rc.6";
  settings.ca_file = certs.ca;

  std::printf("installer %zu MiB, %d rounds, server %s\n", mib, rounds, origin.c_str());
  std::printf("%-5s %-28s %9s %11s\n", "round", "contender", "seconds", "peak MiB");
  std::vector<double> updater_times, pair_times;
  long updater_peak = 0;
  bool all_ok = true;
  for (int round = 1; round <= rounds; ++round) {
    fs::remove(dir / "fetched.deb");
    Run curl = program({"curl", "-sS", "--fail", "--cacert", certs.ca.string(), "-o",
                        (dir / "fetched.deb").string(), origin + "/installer.deb"});
    // Checks the copy curl has just fetched against the original signature, so it must run after
    // curl.
    Run verify =
        program({"minisign", "-V", "-q", "-p", (dir / "k.pub").string(), "-m",
                 (dir / "fetched.deb").string(), "-x", (dir / "installer.deb.minisig").string()});
    Run updater = in_child([&] {
      FakePackages packages;
      shell::Updater u(settings, packages, {});
      auto r = u.install();
      if (!r) std::fprintf(stderr, "update_install: %s\n", r.error().text().c_str());
      // Success also requires that the updater reports a pending update afterwards.
      return r.ok() && u.pending();
    });
    // The floor: the updater's transfer with nothing kept or checked.
    Run bare = in_child([&] {
      platform::HttpFetch req;
      req.url = origin + "/installer.deb";
      req.limit = size_t(1) << 30;
      req.ca_file = certs.ca;
      size_t got = 0;
      req.on_piece = [&](lv::ByteView p, std::optional<uint64_t>) { got += p.size(); };
      auto st = platform::http_fetch(req);
      // The byte count shows that the whole installer came through.
      return st.ok() && got == size;
    });
    std::printf("%-5d %-28s %9.3f %11.1f\n", round, "transfer alone (kept nowhere)", bare.seconds,
                bare.peak_kib / 1024.0);
    // The bare transfer is a reference value, so its failure doesn't count here.
    all_ok = all_ok && curl.ok && verify.ok && updater.ok;
    double pair = curl.seconds + verify.seconds;
    std::printf("%-5d %-28s %9.3f %11.1f\n", round, "curl", curl.seconds, curl.peak_kib / 1024.0);
    std::printf("%-5d %-28s %9.3f %11.1f\n", round, "minisign -V", verify.seconds,
                verify.peak_kib / 1024.0);
    // The peak is left blank: these are two processes run in turn, each with a peak of its own.
    std::printf("%-5d %-28s %9.3f %11s\n", round, "curl then minisign", pair, "");
    std::printf("%-5d %-28s %9.3f %11.1f\n", round, "update_install", updater.seconds,
                updater.peak_kib / 1024.0);
    updater_times.push_back(updater.seconds);
    pair_times.push_back(pair);
    // Memory is judged by the worst round, time by the median.
    updater_peak = std::max(updater_peak, updater.peak_kib);
  }
  ::close(life_pipe[1]);
  ::waitpid(server, nullptr, 0);
  // With an error code, a failed clean-up doesn't throw and the results are still printed.
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::remove_all(certs.dir, ec);

  const double limit_mib = 1.25 * double(mib);
  // The machine may be shared: the median of the rounds decides, the best
  // is shown beside it.
  auto median = [](std::vector<double> v) {
    // Sorts its own copy. Three rounds give the middle value, index 1; four give index 2, the
    // upper of the two middle ones.
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  auto best = [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
  };
  const double mu = median(updater_times), mp = median(pair_times);
  std::printf("\nmedian: update_install %.3f s, curl then minisign %.3f s (%s)\n", mu, mp,
              mu <= mp ? "goal met" : "goal missed");
  std::printf("best:   update_install %.3f s, curl then minisign %.3f s\n", best(updater_times),
              best(pair_times));
  std::printf("update_install peak %.1f MiB, goal under %.1f MiB (%s)\n", updater_peak / 1024.0,
              limit_mib, updater_peak / 1024.0 < limit_mib ? "goal met" : "goal missed");
  if (!all_ok) std::printf("a contender failed: see above\n");
  return all_ok ? 0 : 1;
}
