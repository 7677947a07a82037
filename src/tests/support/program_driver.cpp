/*
 * Runs one copy of the program under WebKitWebDriver and drives its page over the driver's HTTP
 * interface. The constructor starts the driver, waits for it and asks for a session, which starts
 * the program. Page work then goes as scripts posted under session_, and commands, text waits and
 * started calls are built on the two script runners. The program's processes are found in /proc by
 * marker_, an environment entry. Output and cores gather in record_, which the destructor looks
 * through last. Callers check error() first, since session_ stays empty when no session came.
 */
#include "support/program_driver.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "eventually.h"
#include "lv/codec.h"

namespace lorvane::testing {

using nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// A command may run a whole registration or a large upload, and a script
// may wait minutes for one.
// (The driver's limit is scaled here; http_json scales its own.)
milliseconds script_timeout() { return lv_testing::scaled(seconds(300)); }
// Ten seconds more than the driver's own script limit, so a script that runs too long is answered
// by the driver with an error, and status 0 is left for a driver that gives no answer.
constexpr milliseconds kRequestTimeout = seconds(310);
// Short on purpose: a driver stuck on a picture must not stall the test.
constexpr milliseconds kScreenshotTimeout = seconds(6);

// <build>/program-logs/<suite>.<test>/<n>-<profile folder>: one program's
// output and cores, a folder of its own for each start.
fs::path record_folder(const fs::path& profile) {
  // Counts starts across the whole test process, not per test, so two windows of one test get
  // different folders even with the same profile name.
  static std::atomic<int> started{0};
  // Null while no test runs, as in a suite's shared set-up.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name =
      test ? std::string(test->test_suite_name()) + "." + test->name() : "outside-a-test";
  // A slash would make nested folders: "Big/Upload.Sends/0" becomes "Big_Upload.Sends_0".
  std::replace(name.begin(), name.end(), '/', '_');  // parameterised names
  fs::path dir = fs::path(LORVANE_BINARY_DIR) / "program-logs" / name /
                 (std::to_string(++started) + "-" + profile.filename().string());
  std::error_code ec;
  // An earlier run can have left a folder of the same name, and its cores would be counted as this
  // program's.
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  return dir;
}

std::vector<fs::path> cores_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With an error code, a folder that can't be opened gives no entries instead of an exception.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    // Takes "core" and "core.1234" but not "core.1234.bt", the stacks that backtrace_of writes
    // beside a core.
    if ((name == "core" || name.rfind("core.", 0) == 0) && e.path().extension() != ".bt")
      out.push_back(e.path());
  }
  return out;
}

// The last `n` lines of `text`.
std::string last_lines(const std::string& text, size_t n) {
  // `at` walks back over the newlines that end the lines before the kept part; a final newline
  // ends the last line and isn't counted. For "a\nb\nc\n" and n = 2 it goes 5, 3, 1, and the
  // result is "b\nc\n".
  size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  while (n-- > 0) {
    const size_t nl = at > 0 ? text.rfind('\n', at - 1) : std::string::npos;
    // Fewer than n lines, or exactly n: the whole text is the answer.
    if (nl == std::string::npos) return text;
    at = nl;
  }
  return text.substr(at + 1);
}

// Every thread's stack in `core` (the crashed one first) as gdb tells it,
// kept beside the core; empty without gdb.
std::string backtrace_of(const fs::path& core) {
  if (std::system("command -v gdb >/dev/null 2>&1") != 0) return "";
  // The program's own cores name it among their mapped files (the notes at
  // the core's start); others (a web process's) are read without it.
  std::string head(size_t(1) << 20, '\0');
  // A core shorter than 1 MiB leaves the rest of `head` as zeros, which does the search below no
  // harm.
  std::ifstream in(core, std::ios::binary);
  in.read(head.data(), std::streamsize(head.size()));
  std::error_code ec;
  // The closing NUL keeps a longer path that merely starts with the program's from matching.
  const bool ours = head.find(fs::canonical(kProgram, ec).string() + '\0') != std::string::npos;
  const fs::path out = core.string() + ".bt";
  // gdb gets ten minutes at most, and its error output goes to the same file, so its complaints
  // show up in the returned text.
  const std::string cmd = "timeout 600 gdb -batch -nx -ex bt -ex 'thread apply all bt' " +
                          (ours ? "'" + kProgram + "' " : std::string()) + "-c '" + core.string() +
                          "' >'" + out.string() + "' 2>&1";
  (void)std::system(cmd.c_str());
  return slurp(out);
}

}  // namespace

std::vector<pid_t> program_processes(const fs::path& profile) {
  return program_processes_with("LORVANE_PROFILE=" + profile.string());
}

std::vector<pid_t> program_processes_with(const std::string& entry) {
  std::vector<pid_t> out;
  std::error_code ec;
  // /proc/<pid>/exe points to the resolved path, so the program's path is resolved too before the
  // two are compared.
  const std::string program = fs::canonical(kProgram, ec).string();
  const std::string needle = entry + '\0';
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const fs::path dir = fs::path("/proc") / e->d_name;
    // A process that has just ended, or whose link may not be read, gives an empty path here and
    // is passed over.
    if (fs::read_symlink(dir / "exe", ec).string() != program) continue;
    // Entries in environ are separated by NULs. Matching with one on both sides finds whole
    // entries only: "A=/tmp/p1" matches neither "A=/tmp/p10" nor "BA=/tmp/p1". The NUL put in
    // front lets the very first entry match as well.
    if ((std::string(1, '\0') + slurp(dir / "environ")).find('\0' + needle) == std::string::npos)
      continue;
    out.push_back(pid_t(std::stol(e->d_name)));
  }
  if (d) ::closedir(d);
  return out;
}

ProgramWindow::ProgramWindow(const fs::path& profile, const std::map<std::string, std::string>& env,
                             const std::vector<std::string>& args, const fs::path& program) {
  int port = free_port();
  std::map<std::string, std::string> all = {
      {"LORVANE_PROFILE", profile.string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
  // Comes after the defaults, so a test can replace the profile or the bus address.
  for (const auto& [k, v] : env) all[k] = v;
  auto data_home = all.find("XDG_DATA_HOME");
  // The marker has to be an entry the program really gets. With LORVANE_PROFILE unset and
  // XDG_DATA_HOME=/tmp/x, it is "XDG_DATA_HOME=/tmp/x".
  marker_ = all.at("LORVANE_PROFILE") != kUnset || data_home == all.end()
                ? "LORVANE_PROFILE=" + profile.string()
                : "XDG_DATA_HOME=" + data_home->second;
  json program_args = {"--automation"};
  for (const auto& a : args) program_args.push_back(a);
  record_ = record_folder(profile);
  // The program the driver starts shares its output and its folder.
  driver_ =
      Child({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port), "--host=127.0.0.1"}, all,
            false, true, record_);
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Ready once it answers its status.
  (void)lv_testing::eventually(
      [&] { return http_json("GET", base + "/status", std::nullopt, seconds(2)).status == 200; },
      seconds(60), milliseconds(100));
  json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"webkitgtk:browserOptions",
                    {{"binary", program.empty() ? kProgram : program.string()},
                     {"args", program_args}}}}}}}};
  // The result of the wait above is dropped because a driver that never got ready fails here too,
  // and this reply gives the reason.
  auto r = http_json("POST", base + "/session", caps, seconds(120));
  // A failure leaves session_ empty, which the destructor and screenshot() test for, and puts the
  // reason in error_.
  if (r.status != 200 || !r.body["value"]["sessionId"].is_string()) {
    error_ = "no session: " + r.body.dump();
    return;
  }
  session_ = base + "/session/" + r.body["value"]["sessionId"].get<std::string>();
  // WebDriver's default script limit is 30 seconds, too short for the commands the tests wait for.
  http_json("POST", session_ + "/timeouts", json{{"script", script_timeout().count()}},
            seconds(10));
}

ProgramWindow::~ProgramWindow() {
  // The session ends before the driver is killed, because it is the driver that closes the program
  // for it.
  if (!session_.empty()) http_json("DELETE", session_, std::nullopt, seconds(20));
  driver_.kill();
  // The program ends with its session; one that didn't is ended here, so no
  // test leaves a window behind.
  (void)lv_testing::eventually([&] { return program_processes_with(marker_).empty(); }, seconds(20),
                               milliseconds(100));
  // Looks again instead of reusing the wait's findings, so only processes still there after the 20
  // seconds are killed.
  for (pid_t pid : program_processes_with(marker_)) ::kill(pid, SIGKILL);
  close_record();
}

void ProgramWindow::close_record() {
  // Runs after the processes have ended, when their output and cores are no longer being written.
  const std::vector<fs::path> cores = cores_in(record_);
  for (const fs::path& core : cores) {
    ADD_FAILURE() << "a process of the program dumped core: " << core.string();
    std::fprintf(stderr, "--- %s:\n%s\n", core.c_str(),
                 last_lines(backtrace_of(core), 400).c_str());
  }
  std::error_code ec;
  // HasFailure covers the whole current test, so a failed check elsewhere in it keeps this record
  // too.
  if (cores.empty() && !::testing::Test::HasFailure()) {
    fs::remove_all(record_, ec);
    // remove() refuses a folder that isn't empty, so the records of the test's other windows stay.
    fs::remove(record_.parent_path(), ec);  // the test's folder, once it holds nothing
    return;
  }
  const fs::path log = record_ / "output.log";
  std::fprintf(stderr, "--- the program's output, %s (its end):\n%s\n", log.c_str(),
               last_lines(slurp(log), 60).c_str());
}

// Every script knows the machine's factor, for the page helpers' waits.
static std::string scale_prelude() {
  return "const TIME_SCALE = " + std::to_string(lv_testing::time_scale()) + ";";
}

// The body is a plain function body: it has to `return` its value and can't await. An exception in
// it makes the driver answer with an error status, which comes back as {thrown}.
json ProgramWindow::run(const std::string& body) {
  auto r =
      http_json("POST", session_ + "/execute/sync",
                json{{"script", scale_prelude() + body}, {"args", json::array()}}, kRequestTimeout);
  return r.status == 200 ? r.body["value"]
                         : json{{"thrown", r.status ? r.body.dump() : "no answer in time"}};
}

json ProgramWindow::run_async(const std::string& body) {
  // The driver appends its callback as the last argument. A rejection is turned into {thrown} in
  // the page, so it arrives with status 200, while a script timeout takes the other branch below.
  std::string script = scale_prelude() +
                       "const done = arguments[arguments.length - 1];"
                       "(async () => {" +
                       body + "})().then(done, (e) => done({thrown: String(e)}));";
  auto r = http_json("POST", session_ + "/execute/async",
                     json{{"script", script}, {"args", json::array()}}, kRequestTimeout);
  return r.status == 200 ? r.body["value"]
                         : json{{"thrown", r.status ? r.body.dump() : "no answer in time"}};
}

// The try block keeps a rejected command, {error}, apart from a script or driver that failed,
// {thrown}. Both values go in as JSON, so quotes in them can't break the script.
json ProgramWindow::call(const std::string& cmd, const json& args) {
  return run_async(
      "try { return { value: await window.__LORVANE__.invoke('call', { cmd: " + json(cmd).dump() +
      ", args: " + args.dump() + " }) }; } catch (e) { return { error: String(e) }; }");
}

// The text comes back whether `needle` appeared or the time ran out, so the caller still has to
// look for it. A failed script gives its {thrown} as text.
std::string ProgramWindow::wait_for_text(const std::string& needle) {
  auto text = run_async("const needle = " + json(needle).dump() +
                        ";"
                        "const end = Date.now() + " +
                        std::to_string(lv_testing::scaled(seconds(60)).count()) +
                        ";"
                        "while (Date.now() < end && !document.body.innerText.includes(needle))"
                        "  await new Promise((r) => setTimeout(r, 100));"
                        "return document.body.innerText;");
  return text.is_string() ? text.get<std::string>() : text.dump();
}

std::string ProgramWindow::start_call(const std::string& cmd, const json& args) {
  // Tickets are "t1", "t2" and so on. The answers lie under them in a page variable, so a reload
  // loses them and calls still open can't be collected.
  std::string ticket = "t" + std::to_string(++tickets_);
  run("const calls = (window.__programCalls = window.__programCalls || {});"
      "const ticket = " +
      json(ticket).dump() +
      ";"
      "window.__LORVANE__.invoke('call', { cmd: " +
      json(cmd).dump() + ", args: " + args.dump() +
      " })"
      "  .then((value) => { calls[ticket] = { value }; }, (e) => { calls[ticket] = { error: "
      "String(e) }; });"
      "return null;");
  return ticket;
}

std::optional<json> ProgramWindow::call_result(const std::string& ticket, milliseconds timeout) {
  auto end = lv_testing::Deadline(timeout).at();
  // Looks at least once, even with a timeout of zero. The entry isn't removed, so the same ticket
  // can be asked for again.
  do {
    json got = run("const calls = window.__programCalls || {}; return calls[" +
                   json(ticket).dump() + "] || null;");
    // Null means the call is still open. A {thrown} comes from the script request itself, not the
    // call, and is tried again until the deadline.
    if (got.is_object() && !got.contains("thrown")) return got;
    std::this_thread::sleep_for(milliseconds(200));
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

bool ProgramWindow::reload() {
  auto r = http_json("POST", session_ + "/refresh", json::object(), seconds(30));
  if (r.status != 200) return false;
  // The bridge comes back with the page.
  json ready = run_async(
      "const end = Date.now() + " + std::to_string(lv_testing::scaled(seconds(60)).count()) +
      ";"
      "while (Date.now() < end && !(window.__LORVANE__ && document.querySelector('main') &&"
      "     !document.querySelector('main.loading')))"
      "  await new Promise((r) => setTimeout(r, 50));"
      "return !!window.__LORVANE__;");
  // A {thrown} object isn't equal to true, so a failed script counts as not ready.
  return ready == true;
}

std::string ProgramWindow::screenshot(const fs::path& file) {
  if (session_.empty()) return "no session";
  // The driver answers after the page's next rendering update, and an idle
  // page may never make one: an invisible change every few frames does.
  std::atomic<bool> taken{false};
  std::thread nudge([&] {
    // The pause comes first, so a picture taken within 250 ms is made without a change to the
    // page.
    while (!taken) {
      std::this_thread::sleep_for(milliseconds(250));
      if (!taken)
        run("const e = document.documentElement;"
            "e.style.opacity = e.style.opacity === '0.999' ? '' : '0.999'; return null;");
    }
    // Takes the opacity back, whichever of its two values the loop left.
    run("document.documentElement.style.opacity = ''; return null;");
  });
  HttpReply r;
  // Only a missing answer is tried again; an error reply ends the loop at once. Two tries of 6
  // seconds make 12 before scaling.
  for (int attempt = 0; attempt < 2 && r.status == 0; ++attempt)
    r = http_json("GET", session_ + "/screenshot", std::nullopt, kScreenshotTimeout);
  // Has to be set before the join, or the thread would go on forever.
  taken = true;
  nudge.join();
  if (r.status == 0) return "no answer in time";
  if (r.status != 200 || !r.body["value"].is_string()) return r.body.dump().substr(0, 300);
  auto png = lv::base64_decode(r.body["value"].get<std::string>());
  if (!png) return "not base64";
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  return out ? "" : "couldn't write " + file.string();
}

pid_t ProgramWindow::program_pid() const {
  auto pids = program_processes_with(marker_);
  return pids.empty() ? -1 : pids.front();
}

}  // namespace lorvane::testing
