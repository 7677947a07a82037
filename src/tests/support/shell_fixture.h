// A shell over fakes in a temporary base folder.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

#include "app_config.h"
#include "shell.h"
#include "support/desktop.h"
#include "support/fakes.h"
#include "tools/asset_pack.h"

namespace lorvane::testing {

namespace fs = std::filesystem;

// The file's bytes unchanged. A file that can't be opened reads as an empty string, so the result
// alone doesn't tell a missing file from an empty one.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Parent folders are made first because an ofstream creates only the file itself. Text already in
// the file is replaced, not added to.
inline void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Keeps the last text and check mark it was given, so a test can read what a tray would show.
struct TestItem final : shell::TrayItem {
  void set_text(const std::string& t) override { text = t; }
  void set_checked(bool on) override { checked = on; }
  std::string text;
  bool checked = false;
};

// A test first prepares `base`, the fakes and `argv`, then calls start() or begin(). `sh` is null
// until then, so the call helpers, active() and dirs() work only afterwards.
class ShellTest : public ::testing::Test {
 protected:
  // canonical() resolves symbolic links in the temporary path, which matters where folders are
  // compared as text, as credential() does.
  ShellTest() : base(fs::canonical(temp_dir("shell"))) {
    // Static, so the page is packed once for all tests of the process. The blob is declared before
    // the table built from it and so is destroyed after it.
    static lv::Bytes blob = *tools::pack_assets(LORVANE_SOURCE_DIR "/src/tests/fixtures/page");
    static shell::AssetTable table = *shell::AssetTable::from_blob(blob);
    ctx = shell::build_context(table);
  }
  ~ShellTest() override {
    // With an error_code a failed removal is ignored; an exception leaving a destructor would end
    // the whole test program.
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  // Starts the shell as the program would, with LORVANE_PROFILE = base, and
  // waits for its profiles.
  shell::Shell& start(bool with_tray = false) {
    begin(with_tray);
    sh->wait_loaded();
    return *sh;
  }

  // Runs the setup hook only: the profiles may still be opening.
  shell::Shell& begin(bool with_tray = false) {
    // A second begin() works like a restart: a new shell over the same fakes and the same base
    // folder, built before the old one is destroyed.
    sh = std::make_unique<shell::Shell>(core, ui, store, ctx);
    if (with_tray)
      sh->set_tray_builder([this](bool dnd) {
        // The starting check mark comes in as the builder's argument, so it is written straight
        // into the item. The pair's order is the unread item, then the do-not-disturb one.
        dnd_item->checked = dnd;
        return lv::Result<
            std::pair<std::shared_ptr<shell::TrayItem>, std::shared_ptr<shell::TrayItem>>>(
            std::make_pair(std::shared_ptr<shell::TrayItem>(unread_item),
                           std::shared_ptr<shell::TrayItem>(dnd_item)));
      });
    // Answers at once with whatever `dialog_answer` holds at that moment, so a test sets it before
    // the command that asks. Left unset, no path comes back.
    sh->set_save_dialog([this](const std::string& name, const std::optional<fs::path>&) {
      suggested.push_back(name);
      return dialog_answer;
    });
    sh->set_notifier(&notifier);
    shell::Environment env;
    env.profile = base.string();
    env.argv = argv;
    auto st = sh->setup(env);
    EXPECT_TRUE(st.ok()) << st.error().text();
    return *sh;
  }

  // A `call` through the command handler, answered later on its worker.
  std::future<lv::Result<shell::Json>> call_later(const std::string& cmd,
                                                  shell::Json args = shell::Json::object()) {
    // Shared between this function and the callback, because the answer may come after this
    // function has returned.
    auto done = std::make_shared<std::promise<lv::Result<shell::Json>>>();
    auto f = done->get_future();
    bool handled = sh->handle(
        "main", "call", {{"cmd", cmd}, {"args", std::move(args)}},
        [done](lv::Result<core::Answer> r) { done->set_value(core::value_of(std::move(r))); });
    EXPECT_TRUE(handled);
    return f;
  }

  // Blocks until the result is there and goes past handle(). A test that must act while the
  // command runs needs call_later().
  lv::Result<shell::Json> call(const std::string& cmd,
                               const shell::Json& args = shell::Json::object()) {
    return sh->run_call(cmd, args);
  }

  // A direct command (or call) through the command handler.
  lv::Result<shell::Json> direct(const std::string& cmd, shell::Json args = shell::Json::object(),
                                 const std::string& window = "main") {
    auto done = std::make_shared<std::promise<lv::Result<shell::Json>>>();
    auto f = done->get_future();
    bool handled = sh->handle(window, cmd, args, [done](lv::Result<core::Answer> r) {
      done->set_value(core::value_of(std::move(r)));
    });
    // Leaves before get(): a command nobody took would never fill the promise, and the test would
    // hang.
    if (!handled) return lv::err("not handled");
    return f.get();
  }

  // A profile folder holding an account.
  void make_account(const fs::path& dir, const std::string& handle,
                    shell::Json chats = shell::Json::array()) {
    spit(dir / "state.json",
         shell::Json{{"handle", handle}, {"id", "gv:" + handle}, {"chats", chats}}.dump());
  }

  size_t active() { return *sh->state().active.lock(); }
  std::vector<fs::path> dirs() {
    std::vector<fs::path> out;
    for (const auto& s : *sh->state().profiles.lock()) out.push_back(s.dir);
    return out;
  }
  // Looks up "service|folder", the folder spelled as in `dir`. No entry and an empty secret both
  // give "".
  std::string credential(const fs::path& dir) {
    auto it = store.entries.find(std::string(shell::kCredentialService) + "|" + dir.string());
    return it == store.entries.end() ? "" : std::string(it->second.begin(), it->second.end());
  }

  fs::path base;
  FakeCore core;
  FakeUi ui;
  FakeStore store;
  FakeNotifier notifier;
  shell::AppContext ctx;
  // The command line of the start.
  std::vector<std::string> argv{"lorvane"};
  // Declared after the fakes and the context it is built from, so it is destroyed before them.
  std::unique_ptr<shell::Shell> sh;
  std::shared_ptr<TestItem> unread_item = std::make_shared<TestItem>(),
                            dnd_item = std::make_shared<TestItem>();
  std::optional<std::string> dialog_answer;
  std::vector<std::string> suggested;
};

}  // namespace lorvane::testing
