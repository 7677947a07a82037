// The memory an opened profile holds, for the start-up benchmark's profile
// (make_profile): opens the folder as the program does (the desktop program
// trims the heap after the load), answers "chats" once as the page asks at
// start, looks a message up in every chat as a message arriving in each
// would (making their indexes), saves the profile once as the program does
// after its first sign-in attempt (each chat then keeps its written record),
// lets the messages of the chats go to those records as the program then
// does and answers "chats" again (the same reply), and prints the heap in
// use, the memory the allocator keeps from the system, and the process's
// resident and proportional size after each step, beside their peak. The save rewrites the folder's
// files with what they held.
//   profile_memory <folder>
// It ends without freeing the account, so that what a heap profiler lists
// as never freed (heaptrack_print -l) is what the opened profile holds.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "app/views.h"
#include "client/store.h"

namespace {

using namespace lorvane;

// A "Name:   123 kB" line of a /proc/self file, in KiB.
long proc_kib(const char* file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return 0;
}

void report(const char* step) {
  struct mallinfo2 mi = mallinfo2();
  const double mib = 1024.0 * 1024.0;
  std::printf(
      "%-12s heap in use %7.1f MiB, kept %7.1f MiB; "
      "RSS %7.1f MiB, PSS %7.1f MiB, peak RSS %7.1f MiB\n",
      step, double(mi.uordblks + mi.hblkhd) / mib, double(mi.arena + mi.hblkhd) / mib,
      double(proc_kib("/proc/self/status", "VmRSS")) / 1024,
      double(proc_kib("/proc/self/smaps_rollup", "Pss")) / 1024,
      double(proc_kib("/proc/self/status", "VmHWM")) / 1024);
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a failure ends the run with its message
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: profile_memory <folder>\n");
    return 1;
  }
  report("start");
  auto account = load_profile_state(argv[1]);
  if (!account.ok()) {
    std::fprintf(stderr, "profile_memory: %s\n", account.error().text().c_str());
    return 1;
  }
  malloc_trim(0);
  size_t messages = 0;
  for (const auto& [id, chat] : account->chats) messages += chat.messages.size();
  std::printf("%zu chats, %zu messages\n", account->chats.size(), messages);
  report("opened");
  std::string reply = chat_list_text(*account);
  report("chats");
  size_t found = 0;
  for (const auto& [id, chat] : account->chats)
    found += !chat.messages.empty() && indexed_message(chat, chat.messages.front().id);
  report("looked up");
  if (lv::Status saved = save_finished_work(*account); !saved.ok()) {
    std::fprintf(stderr, "profile_memory: %s\n", saved.error().text().c_str());
    return 1;
  }
  report("saved");
  // As the program does after that save: the chats' messages go to their
  // records until used, and the allocator gives back what that frees.
  park_saved_messages(account->chats);
  malloc_trim(0);
  report("parked");
  std::string parked_reply = chat_list_text(*account);
  report("chats again");
  std::fflush(stdout);
  _exit(reply.empty() || parked_reply != reply || found != account->chats.size());
}
