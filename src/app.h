// The program's entry: assembles the windows, the bridge and the shell, and
// runs the event loop.
#pragma once

namespace lorvane::shell {

// Answers the process's exit code.
int run(int argc, char** argv);

}  // namespace lorvane::shell
