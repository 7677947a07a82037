// The CPU the whole program spends in a two-party call: both programs (each
// with its web and network processes) on federated loopback homeservers in
// a namespace holding only loopback, coturn relaying, sound from and to WAV
// files. The same call is measured with both windows shown, the call bar on
// screen, and with both windows hidden (unmapped), in alternating rounds of
// the same run; the difference is what the page's call view polling, level
// polling and timer cost. Goal: under 3 % of one core.
//
//   bench_call_cpu [rounds] [seconds per measurement]
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/call_people.h"
#include "support/program_driver.h"
#include "support/program_pair.h"
#include "webrtc-peer/call_harness.h"
#include "webrtc-peer/netns.h"

namespace {

using namespace lorvane::testing;
using nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::seconds;

const calls_test::NetnsEntry netns_entry;
constexpr uint16_t kTurnPort = 34821;

// Parent of every process, read from /proc.
std::vector<std::pair<pid_t, pid_t>> all_parents() {
  std::vector<std::pair<pid_t, pid_t>> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid) out.emplace_back(static_cast<pid_t>(std::stol(name)), ppid);
  }
  return out;
}

// The program's processes and every process below them.
std::set<pid_t> process_tree(const std::vector<pid_t>& roots) {
  std::set<pid_t> tree(roots.begin(), roots.end());
  const auto parents = all_parents();
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parents)
      if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
  }
  return tree;
}

// User and system CPU seconds of a process so far, or of its main thread
// alone.
double cpu_seconds(pid_t pid, bool main_thread = false) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream in(main_thread ? dir + "/task/" + std::to_string(pid) + "/stat" : dir + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A process's command name: the program, its web or its network process.
std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name.empty() ? "?" : name;
}

// Percent of one core the two programs' trees used over `span`, in all and
// by process name (added into `by_name`). The program's main thread, which
// draws the page into the window, is also counted apart from its call and
// audio threads, whose own load varies from round to round.
double measure(const std::vector<pid_t>& programs, const std::vector<std::set<pid_t>>& trees,
               seconds span, std::map<std::string, double>& by_name) {
  auto each = [&] {
    std::map<pid_t, double> s;
    for (const auto& t : trees)
      for (pid_t p : t) s[p] = cpu_seconds(p);
    return s;
  };
  auto mains = [&] {
    std::map<pid_t, double> s;
    for (pid_t p : programs) s[p] = cpu_seconds(p, true);
    return s;
  };
  const auto mains_before = mains();
  const auto before = each();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  const auto after = each();
  const auto mains_after = mains();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (pid_t p : programs)
    by_name["lorvane, main thread"] += 100.0 * (mains_after.at(p) - mains_before.at(p)) / wall;
  double total = 0;
  for (const auto& [pid, cpu] : after) {
    const double used = 100.0 * (cpu - before.at(pid)) / wall;
    by_name[process_name(pid)] += used;
    total += used;
  }
  return total;
}

void windows(pid_t pid, const char* action) {
  const std::string cmd = "for w in $(xdotool search --pid " + std::to_string(pid) +
                          " --name Lorvane 2>/dev/null); do xdotool " + action + " $w; done";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "xdotool %s failed\n", action);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int run(int rounds, int span_s) {
  calls_test::TurnServer turn;
  if (!turn.start(kTurnPort)) return std::fprintf(stderr, "coturn didn't start\n"), 1;
  const fs::path dir = temp_dir("bench-call-cpu");
  const std::string tone = tone_file();
  ProgramPairOptions options;
  options.screenshots = "bench";
  options.first_server_args = options.second_server_args = turn_args(kTurnPort);
  for (auto* env : {&options.ann_env, &options.ben_env})
    *env = {{"LORVANE_TEST_MICROPHONE", tone}, {"LORVANE_TEST_CALL_ADDRESSES", "127.0.0.1"}};
  ProgramPair pair("cpu", options);
  if (auto why = pair.start(); !why.empty()) return std::fprintf(stderr, "%s\n", why.c_str()), 1;
  if (auto why = pair.befriend(); !why.empty()) return std::fprintf(stderr, "%s\n", why.c_str()), 1;
  ProgramUser& ann = pair.ann();
  ProgramUser& ben = pair.ben();
  json started = ann.call("call_start", {{"chat", ann.chat}});
  if (!started.contains("value"))
    return std::fprintf(stderr, "call_start: %s\n", started.dump().c_str()), 1;
  const bool ringing =
      poll_until([&] { return !ben.call("call_view")["value"]["rings"].empty(); }, seconds(30));
  json answered = ringing ? ben.call("call_answer", {{"chat", ben.chat}}) : json();
  if (!answered.contains("value"))
    return std::fprintf(stderr, "call_answer: %s\n", answered.dump().c_str()), 1;
  auto active = [](ProgramUser& u) {
    return u.call("call_view")["value"]["call"]["state"] == "active";
  };
  if (!poll_until([&] { return active(ann) && active(ben); }, seconds(60)))
    return std::fprintf(stderr, "the call never became active\n"), 1;
  pair.screenshot("call-shown");

  const std::vector<pid_t> pids = {ann.window->program_pid(), ben.window->program_pid()};
  std::vector<std::set<pid_t>> trees;
  for (pid_t p : pids) trees.push_back(process_tree({p}));
  std::printf("processes measured: %zu and %zu; %d rounds of %d s each way\n", trees[0].size(),
              trees[1].size(), rounds, span_s);
  std::vector<double> shown, hidden;
  std::map<std::string, double> shown_by, hidden_by;
  for (int r = 0; r < rounds; ++r) {
    for (pid_t p : pids) windows(p, "windowmap");
    std::this_thread::sleep_for(seconds(2));
    shown.push_back(measure(pids, trees, seconds(span_s), shown_by));
    for (pid_t p : pids) windows(p, "windowunmap");
    std::this_thread::sleep_for(seconds(2));
    hidden.push_back(measure(pids, trees, seconds(span_s), hidden_by));
    std::printf("round %d: shown %.1f %%, hidden %.1f %% of one core (both programs)\n", r + 1,
                shown.back(), hidden.back());
    std::fflush(stdout);
  }
  for (pid_t p : pids) windows(p, "windowmap");
  const double s = median(shown), h = median(hidden);
  char load[64] = "?";
  if (std::ifstream l("/proc/loadavg"); l) l.getline(load, sizeof load);
  std::printf(
      "\nmedian, both programs: call bar shown %.1f %%, window hidden %.1f %% of one core\n", s, h);
  std::printf(
      "the page's polling, levels and timer: %.2f %% of one core per program (goal: under 3 %%) "
      "%s\n",
      (s - h) / 2, (s - h) / 2 < 3 ? "met" : "NOT met");
  // Where the difference is spent: the page (web process) or drawing it into
  // the window (the program's own process).
  for (const auto& [name, used] : shown_by)
    std::printf("  %-22s shown %5.1f %%, hidden %5.1f %% (mean of rounds, both programs)\n",
                name.c_str(), used / rounds, hidden_by[name] / rounds);
  std::printf("load average: %s\n", load);
  (void)ann.call("call_hangup");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a failure ends the run with its message
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int span = argc > 2 ? std::max(2, std::atoi(argv[2])) : 10;
  return run(rounds, span);
}
