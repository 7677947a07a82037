/*
 * Sets up two users, each with a program window and a homeserver of their own, for tests of what
 * passes between them. start() brings up the display, the servers and both accounts, and fills in
 * the chat ids that befriend() and the waits depend on, so it comes first. befriend() then takes
 * the pair from invite to a chat ready on both sides. Steps that can fail return an empty string
 * on success, else the reason, and waiting is done by polling the programs' own commands.
 */
#include "support/program_pair.h"

#include <cstdio>
#include <fstream>
#include <thread>

#include "eventually.h"

namespace lorvane::testing {

using nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Makes the parent folders first, since opening a stream creates none.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A rejected command has {error}, a failed script {thrown}. Any other reply, such as an unexpected
// value, is shown whole.
std::string error_of(const json& reply) {
  if (reply.contains("error")) return reply["error"].dump();
  if (reply.contains("thrown")) return reply["thrown"].dump();
  return reply.dump();
}

}  // namespace

// Checks before looking at the clock, so there is at least one check, and one more after the last
// sleep. With 1000 ms left and `every` at 300, quick checks come at about 0, 300, 600, 900 and
// 1200 ms.
bool poll_until(const std::function<bool()>& check, milliseconds timeout, milliseconds every) {
  auto end = lv_testing::Deadline(timeout).at();
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
}

// Gives the first match in the page's order, or null. A message without `key` counts as holding
// null there, so a search for null finds it too.
json message_where(const json& page, const std::string& key, const json& value) {
  if (!page.is_object() || !page["messages"].is_array()) return nullptr;
  for (const json& m : page["messages"])
    if (m.is_object() && m.value(key, json()) == value) return m;
  return nullptr;
}

// The options are filled by position, so this list has to follow the order of the members in
// ProgramPairOptions.
ProgramPair::ProgramPair(std::string scenario, std::vector<std::string> second_server_args)
    : ProgramPair(std::move(scenario),
                  ProgramPairOptions{"program", {}, std::move(second_server_args), {}, {}, false}) {
}

ProgramPair::ProgramPair(std::string scenario, ProgramPairOptions options)
    : scenario_(std::move(scenario)), options_(std::move(options)) {
  // The names are used for the accounts, the temporary folders and the screenshot files, so the
  // two must differ.
  users_[0].name = "ann";
  users_[1].name = "ben";
}

ProgramPair::~ProgramPair() {
  // Windows first: a program still polling a stopped server only logs.
  for (ProgramUser& u : users_) u.window.reset();
  // The second server was built from the first, so it goes before it.
  second_.reset();
  first_.reset();
  // The folders go last, when neither a program nor a server is running. The windows are already
  // gone, so the reset in there does nothing.
  for (ProgramUser& u : users_) end_program_user(u);
}

std::map<std::string, std::string> ProgramUser::environment() const {
  std::map<std::string, std::string> all = {{"HOME", home.string()},
                                            {"XDG_CONFIG_HOME", (home / "config").string()},
                                            {"XDG_DATA_HOME", (home / "share").string()},
                                            {"XDG_CACHE_HOME", (home / "cache").string()}};
  // Applied last, so an entry in `env` can replace one of the user's own folders.
  for (const auto& [k, v] : env) all[k] = v;
  return all;
}

void end_program_user(ProgramUser& u) {
  // Ending the window ends the program, which could otherwise still write to the folders being
  // removed.
  u.window.reset();
  std::error_code ec;
  // A user who was never started has no folders yet.
  if (!u.profile.empty()) fs::remove_all(u.profile, ec);
  if (!u.home.empty()) fs::remove_all(u.home, ec);
}

// Stops at the first step that fails and returns its reason; what already runs is left to the
// destructor.
std::string ProgramPair::start() {
  try {
    xvfb_.emplace();
  } catch (const std::exception& e) {
    return e.what();
  }
  first_ = std::make_unique<TestHomeserver>(
      "first.test", TestHomeserver::Options{{}, options_.first_server_args});
  if (!first_->ok()) return "first homeserver: " + first_->error();
  second_ = std::make_unique<TestHomeserver>("second.test", *first_, options_.second_server_args);
  if (!second_->ok()) return "second homeserver: " + second_->error();
  if (auto why = start_program_user(ann(), *first_, options_.ann_env, options_.onboard);
      !why.empty())
    return why;
  if (auto why = start_program_user(ben(), *second_, options_.ben_env, options_.onboard);
      !why.empty())
    return why;
  // A chat is named after the other side, "d:" and their id, so this has to wait until both
  // accounts exist.
  ann().chat = "d:" + ben().id;
  ben().chat = "d:" + ann().id;
  return "";
}

std::string start_program_user(ProgramUser& u, const TestHomeserver& server,
                               const std::map<std::string, std::string>& extra_env, bool onboard) {
  u.profile = temp_dir("program-" + u.name);
  u.home = temp_dir("program-" + u.name + "-home");
  // The folders and the file below are in place before the window starts the program that reads
  // them.
  fs::create_directories(u.downloads());
  // Without this file GLib knows no Downloads folder at all.
  write_text(u.home / "config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  // Goes into u.env before environment() is called, so the program gets these entries from its
  // first start.
  for (const auto& [k, v] : extra_env) u.env[k] = v;
  u.window = std::make_unique<ProgramWindow>(u.profile, u.environment());
  if (!u.window->error().empty()) return u.name + "'s program: " + u.window->error();
  if (onboard) {
    // Goes through the real screens and reads the recovery words off the page before the button
    // leaves that step.
    json words = u.window->run_async(
        kOnboardingPage + "await onboard('Create an account', { '#ob-server': " +
        json(server.url()).dump() + ", '#ob-name': " + json(u.name).dump() +
        " }, 'Create account');"
        "await shown('Write down your recovery code');"
        "const words = [...document.querySelectorAll('ol.words .word')].map((e) => e.textContent);"
        "await press(\"I've written them down\");"
        "return words;");
    // A failed script gives an object instead of an array, and its text ends up in the returned
    // reason.
    if (!words.is_array() || words.size() != 12) return u.name + "'s onboarding: " + words.dump();
    // Joined with single spaces: "one", "two" becomes "one two".
    for (const json& w : words) u.words += (u.words.empty() ? "" : " ") + w.get<std::string>();
  } else {
    json reg = u.call("register", {{"server", server.url()}, {"name", u.name}});
    // Tests for the key, since a command that answers nothing still succeeds with {value: null}.
    if (!reg.contains("value")) return u.name + " didn't register: " + error_of(reg);
    if (reg["value"]["recovery_words"].is_string()) u.words = reg["value"]["recovery_words"];
  }
  // Asked on both paths, as neither way of registering hands back the id and handle used from here
  // on.
  json me = u.call("me");
  if (!me["value"].is_object() || !me["value"]["id"].is_string() ||
      !me["value"]["handle"].is_string())
    return u.name + "'s me: " + me.dump();
  u.id = me["value"]["id"];
  u.handle = me["value"]["handle"];
  // The page learns of the account as after a restart, and holds its stream.
  if (!onboard && !u.window->reload()) return u.name + "'s page didn't come back after a reload";
  return "";
}

// Needs start() to have succeeded, as it compares against the chat ids set there. Ann invites, Ben
// asks with her code, and Ann accepts.
std::string ProgramPair::befriend() {
  json invite = ann().call("create_invite");
  if (!invite["value"].is_string()) return "create_invite: " + error_of(invite);
  json added = ben().call("add", {{"code", invite["value"]}});
  // Ben's reply has to name his chat with Ann; an error has no such value and fails the same
  // comparison.
  if (added["value"] != ben().chat) return "add: " + error_of(added);
  screenshot("asked");
  // Ann's list shows the request once her device has it.
  json asked =
      wait_for_chat(ann(), ann().chat, [](const json& c) { return c["state"] == "pending-in"; });
  if (asked.is_null()) return "ann never saw ben's request";
  json accepted = ann().call("accept", {{"chat", ann().chat}});
  if (!accepted.contains("value")) return "accept: " + error_of(accepted);
  // Being a contact isn't enough: the chat itself must be ready too, and each side is waited for
  // separately.
  auto ready = [](const json& c) { return c["state"] == "contact" && c["chat_ready"] == true; };
  if (wait_for_chat(ann(), ann().chat, ready).is_null()) return "ann's chat with ben isn't ready";
  if (wait_for_chat(ben(), ben().chat, ready).is_null())
    return "ben never joined the chat with ann";
  screenshot("accepted");
  return "";
}

void ProgramPair::screenshot(const std::string& step) {
  char number[16];
  // Counted once per step, not per user, so both pictures share a number: "x-01-asked-ann.png" and
  // "x-01-asked-ben.png".
  std::snprintf(number, sizeof number, "%02d", ++shots_);
  const fs::path dir = fs::path(LORVANE_BINARY_DIR) / "screenshots" / options_.screenshots;
  for (ProgramUser& u : users_) {
    if (!u.window) continue;
    const fs::path file = dir / (scenario_ + "-" + number + "-" + step + "-" + u.name + ".png");
    // A missing picture is only reported; the test goes on.
    if (auto why = u.window->screenshot(file); !why.empty())
      std::fprintf(stderr, "no screenshot %s: %s\n", file.c_str(), why.c_str());
  }
}

// Returns the last page read even when `check` never passed, so the caller has to test it again
// but can show what was there. Only up to 100 messages are asked for.
json ProgramPair::wait_for_history(ProgramUser& who, const std::function<bool(const json&)>& check,
                                   milliseconds timeout) {
  json page;
  poll_until(
      [&] {
        // An error reply has no value, which reads as null here and leads to another try.
        page = who.call("history_page", {{"chat", who.chat}, {"limit", 100}})["value"];
        return page.is_object() && check(page);
      },
      timeout);
  return page;
}

// Unlike wait_for_history, gives null when the time runs out, so is_null() tells failure. `check`
// sees only entries of the wanted chat.
json ProgramPair::wait_for_chat(ProgramUser& who, const std::string& chat,
                                const std::function<bool(const json&)>& check,
                                milliseconds timeout) {
  json found;
  poll_until(
      [&] {
        json list = who.call("chats")["value"];
        if (!list.is_array()) return false;
        for (const json& c : list) {
          if (c.is_object() && c["chat"] == chat && check(c)) {
            found = c;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

}  // namespace lorvane::testing
