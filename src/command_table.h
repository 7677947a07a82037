// The rows of the shell's command tables: each command's name, where it runs,
// its handler and the argument keys it reads. Commands (commands.cpp) is the
// one router that reads them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lv/result.h"
#include "state.h"

namespace lorvane::shell {

enum class Runs : uint8_t {
  ui_thread,       // sent as itself, answered at once on the main loop
  own_worker,      // sent as itself, answered on a worker (a round trip)
  call_worker,     // sent inside `call`, on its worker, no profile locked
  profile_locked,  // sent inside `call`, on its worker, the active profile locked
};

// Whether the page sends the command as itself rather than inside `call`.
constexpr bool runs_direct(Runs runs) {
  return runs == Runs::ui_thread || runs == Runs::own_worker;
}

// What a handler is given: the window the command came from, its name and
// its arguments.
struct ShellCall {
  const std::string& window;
  const std::string& name;
  const Json& args;
};

template <class Owner>
struct ShellCommand {
  std::string_view name;
  Runs runs;
  lv::Result<Json> (*handler)(Owner& owner, const ShellCall& call);
  // The argument keys the command reads, separated by spaces; "?" after a
  // key: the page may leave it out.
  std::string_view keys;
};

template <class Owner>
const ShellCommand<Owner>* find_shell_command(std::span<const ShellCommand<Owner>> table,
                                              std::string_view name) {
  for (const ShellCommand<Owner>& row : table)
    if (row.name == name) return &row;
  return nullptr;
}

// A row of any of the shell's tables without its handler, for checking the
// tables against the page.
struct ShellCommandInfo {
  std::string_view name;
  Runs runs;
  std::string_view keys;
};

// Every row of every shell table (commands, accounts, updates).
std::vector<ShellCommandInfo> shell_command_list();

}  // namespace lorvane::shell
