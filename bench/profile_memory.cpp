// The memory an opened profile holds, for the start-up benchmark's profile
// (make_profile): opens the folder as the program does (the desktop program
// trims the heap after the load), answers "chats" once as the page asks at
// start, looks a message up in every chat as a message arriving in each
// would (making their indexes), saves the profile once as the program does
// after its first sign-in attempt (each chat then keeps its written record),
// lets the messages of the chats go to those records as the program then
// does, answers "chats" again (the same reply) and the page's history
// prefetch (timed, beside the same with the messages held), reads one chat
// back as its first new message would, and prints the heap in use, the
// memory the allocator keeps from the system, and the process's resident
// and proportional size after each step, beside their peak. The save
// rewrites the folder's files with what they held.
//   profile_memory <folder>
// It ends without freeing the account, so that what a heap profiler lists
// as never freed (heaptrack_print -l) is what the opened profile holds.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "app/views.h"
#include "client/messages.h"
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

// The page's history prefetch at start: the newest page of 100 messages of
// each of the first 40 chats, answered as the history_page command does.
// Returns the milliseconds taken; `bytes` gets the replies' length.
double answer_prefetch(const AccountState& account, size_t& bytes) {
  const auto start = std::chrono::steady_clock::now();
  bytes = 0;
  size_t n = 0;
  for (const auto& [id, chat] : account.chats) {
    if (n++ == 40) break;
    MessagePage page = copy_message_page(account, id, std::nullopt, 100);
    bytes += message_page_text(account, page.messages, page.start, page.total).size();
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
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
  size_t held_bytes = 0;
  const double held_ms = answer_prefetch(*account, held_bytes);
  // As the program does after that save: the chats' messages go to their
  // records until used, and the allocator gives back what that frees.
  park_saved_messages(account->chats);
  malloc_trim(0);
  report("parked");
  std::string parked_reply = chat_list_text(*account);
  report("chats again");
  size_t parked_bytes = 0;
  const double first_ms = answer_prefetch(*account, parked_bytes);
  const double again_ms = answer_prefetch(*account, parked_bytes);
  report("prefetched");
  const Chat& last = account->chats.rbegin()->second;
  const auto start = std::chrono::steady_clock::now();
  const bool read = last.messages.empty() || indexed_message(last, last.messages.back().id);
  const double read_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  report("one read");
  std::printf(
      "history prefetch (40 newest pages): %.2f ms with the messages held, parked %.2f ms "
      "first, %.2f ms again; one parked chat of %zu messages read back and indexed in %.2f ms\n",
      held_ms, first_ms, again_ms, last.messages.size(), read_ms);
  std::fflush(stdout);
  _exit(reply.empty() || parked_reply != reply || found != account->chats.size() ||
        held_bytes != parked_bytes || !read);
}
