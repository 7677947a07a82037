#include "support/save_dialog.h"

#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "eventually.h"
#include "support/desktop.h"

namespace lorvane::testing {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Runs xdotool to its end; its output lines, or nullopt when it failed or
// took too long.
std::optional<std::vector<std::string>> xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  Child child(args, {}, true, false);
  std::vector<std::string> lines;
  auto end = lv_testing::Deadline(seconds(30)).at();
  while (auto line = child.read_line(
             std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now())))
    lines.push_back(*line);
  auto status = child.wait(seconds(2));
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  // "search" exits with 1 when it finds nothing: an empty answer, not a failure.
  if (WEXITSTATUS(*status) != 0 && !(args[1] == "search" && lines.empty())) return std::nullopt;
  return lines;
}

}  // namespace

std::vector<std::string> visible_windows(pid_t pid) {
  auto found = xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)});
  return found ? *found : std::vector<std::string>{};
}

// A visible window of `pid` that isn't in `before`, focused and ready for
// keys; empty when none came in time or it couldn't take the focus.
static std::string new_window(pid_t pid, const std::vector<std::string>& before,
                              milliseconds timeout) {
  std::string dialog;
  auto end = lv_testing::Deadline(timeout).at();
  while (dialog.empty()) {
    for (const std::string& w : visible_windows(pid))
      if (std::find(before.begin(), before.end(), w) == before.end()) dialog = w;
    if (!dialog.empty()) break;
    if (std::chrono::steady_clock::now() > end) return "";
    std::this_thread::sleep_for(milliseconds(200));
  }
  // Without a window manager nothing gives the new window the keyboard.
  if (!xdotool({"windowfocus", "--sync", dialog})) return "";
  // The dialog takes keys only once its widgets are mapped; keys that came
  // too early are typed again (until_closed).
  std::this_thread::sleep_for(milliseconds(500));
  return dialog;
}

// Whether `window` of `pid` is gone within `limit`.
static bool gone(pid_t pid, const std::string& window, milliseconds limit) {
  return lv_testing::eventually(
      [&] {
        const auto shown = visible_windows(pid);
        return std::find(shown.begin(), shown.end(), window) == shown.end();
      },
      limit, milliseconds(100));
}

// Runs `answer` on the focused `window` until the window closes: keys that
// came before the widgets took them are typed again. Empty once closed.
static std::string until_closed(pid_t pid, const std::string& window,
                                const std::function<std::string()>& answer) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0 && !xdotool({"windowfocus", "--sync", window}))
      return "couldn't focus it again";
    if (auto why = answer(); !why.empty()) return why;
    // A loaded machine can take many seconds from Return to the dialog's
    // end; typing again into a dialog that is already closing gains nothing.
    if (gone(pid, window, seconds(15))) return "";
  }
  // What the screen shows then tells a dialog that refused the name from
  // keys that went elsewhere.
  const std::filesystem::path shot = std::filesystem::path(LORVANE_BINARY_DIR) / "screenshots" /
                                     ("dialog-stayed-open-" + std::to_string(getpid()) + ".png");
  std::error_code ec;
  std::filesystem::create_directories(shot.parent_path(), ec);
  Child grab({"gst-launch-1.0", "-q", "ximagesrc", "num-buffers=1", "!", "videoconvert", "!",
              "pngenc", "!", "filesink", "location=" + shot.string()},
             {}, false, true);
  grab.wait(seconds(30));
  return "it stayed open (the screen: " + shot.string() + ")";
}

std::string answer_message_box(pid_t pid, const std::vector<std::string>& before, bool ok,
                               milliseconds timeout) {
  const std::string box = new_window(pid, before, timeout);
  if (box.empty()) return "no message box appeared";
  return until_closed(pid, box, [&]() -> std::string {
    if (!ok) return xdotool({"key", "--clearmodifiers", "Escape"}) ? "" : "couldn't press Escape";
    return xdotool({"key", "--clearmodifiers", "alt+o"}) ? "" : "couldn't press OK";
  });
}

// `path` as typed into the dialog: under the program's home as "~/...".
// The dialog completes each folder of a typed path as it comes, and a
// crowded one (the machine's /tmp, of thousands of entries) keeps it busy
// past the keys typed after it.
static std::string typed_path(pid_t pid, const std::filesystem::path& path) {
  const std::string env = slurp("/proc/" + std::to_string(pid) + "/environ");
  std::string home;
  for (size_t at = 0; at < env.size();) {
    const size_t end = std::min(env.find('\0', at), env.size());
    if (env.compare(at, 5, "HOME=") == 0) home = env.substr(at + 5, end - at - 5);
    at = end + 1;
  }
  const std::string text = path.string();
  if (home.empty() || text.size() <= home.size() + 1 || text.compare(0, home.size(), home) != 0 ||
      text[home.size()] != '/')
    return text;
  return "~" + text.substr(home.size());
}

std::string answer_save_dialog(pid_t pid, const std::vector<std::string>& before,
                               const std::optional<std::filesystem::path>& path,
                               milliseconds timeout) {
  const std::string dialog = new_window(pid, before, timeout);
  if (dialog.empty()) return "no save dialog appeared";
  const std::string typed = path ? typed_path(pid, *path) : std::string();
  return until_closed(pid, dialog, [&]() -> std::string {
    if (!path) return xdotool({"key", "--clearmodifiers", "Escape"}) ? "" : "couldn't press Escape";
    if (!xdotool({"key", "--clearmodifiers", "ctrl+a"})) return "couldn't select the name";
    if (!xdotool({"type", "--clearmodifiers", "--delay", "15", typed}))
      return "couldn't type the path";
    std::this_thread::sleep_for(milliseconds(300));  // pacing: the typed name settles before Return
    return xdotool({"key", "--clearmodifiers", "Return"}) ? "" : "couldn't press Return";
  });
}

}  // namespace lorvane::testing
