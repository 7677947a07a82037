// Answers a program's save dialog the way a user does, through the X server
// (xdotool): the typed path and Return, or Escape.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lorvane::testing {

// The visible top-level windows of process `pid`, as X window ids.
std::vector<std::string> visible_windows(pid_t pid);

// Waits for a window of `pid` that isn't in `before`, then types `path` into
// it and accepts, or cancels it when `path` is nullopt. Empty on success,
// else what went wrong (no dialog in time, xdotool failing).
std::string answer_save_dialog(pid_t pid, const std::vector<std::string>& before,
                               const std::optional<std::filesystem::path>& path,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Waits for a message box of `pid` that isn't in `before` and presses its
// OK button (its mnemonic) or, with `ok` false, Cancel (Escape). Empty on
// success, else what went wrong.
std::string answer_message_box(pid_t pid, const std::vector<std::string>& before, bool ok,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace lorvane::testing
