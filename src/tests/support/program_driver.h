// The real program under WebKitWebDriver for one profile folder, without a
// keychain (its profile stays unencrypted). Needs a display (Xvfb).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/desktop.h"

namespace lorvane::testing {

// The value of an environment variable the program must not see.
inline const std::string kUnset = "\x01unset";

// The reply of a command that answers nothing.
inline const nlohmann::json kDone = {{"value", nullptr}};

// Page helpers for the onboarding screens, prefixed to a run_async body: set
// a field as typing does, press the button with a label, wait for a text, and
// take one onboarding choice (pick it, fill its fields {selector: value},
// submit).
inline const std::string kOnboardingPage = R"JS(
  // Loops of ticks are the pages' waits: they scale with the machine.
  const tick = () => new Promise((r) => setTimeout(r, 50 * TIME_SCALE));
  const fill = async (selector, value) => {
    const el = document.querySelector(selector);
    if (!el) throw new Error('no field ' + selector);
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
    await tick();
  };
  const press = async (label) => {
    const find = () => [...document.querySelectorAll('button')].find((b) => b.innerText.trim().split('\n')[0] === label);
    for (let i = 0; i < 200 && !find(); i++) await tick();
    const b = find();
    if (!b) throw new Error('no button ' + label);
    b.click();
    await tick();
  };
  const shown = async (text) => {
    for (let i = 0; i < 300 && !document.body.innerText.includes(text); i++) await tick();
    if (!document.body.innerText.includes(text)) throw new Error('never shown: ' + text + ' in ' + document.body.innerText);
  };
  // One onboarding choice: pick it, fill its fields ({selector: value}), submit.
  const onboard = async (choice, fields, submit) => {
    await shown(choice);
    await press(choice);
    for (const [selector, value] of Object.entries(fields)) await fill(selector, value);
    await press(submit);
  };
)JS";

// Helpers the tests' page scripts start with (after kOnboardingPage where
// they take onboarding steps too): a pause; `until`, which waits for a
// check's first truthy value; the chat list's row holding a text; the
// composer's field and a key pressed in it.
inline const std::string kPagePrelude = R"JS(
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  // `check` may be async. Its limit (60 s unless `ms` says) scales with the
  // machine; `what` (else the check's code) names it when it runs out:
  // until(check), until(check, ms), until(check, what), until(check, what, ms).
  const until = async (check, what, ms = 60000) => {
    if (typeof what === 'number') [what, ms] = [undefined, what];
    const end = Date.now() + ms * TIME_SCALE;
    for (;;) {
      const v = await check();
      if (v) return v;
      if (Date.now() > end)
        throw new Error('never: ' + (what ?? check.toString().slice(0, 160)) + ' in ' + document.body.innerText.slice(0, 3000));
      // Checks often read the page's text, a layout on the page's own
      // thread, which the work waited for needs too: not more often.
      await sleep(100);
    }
  };
  const chat_row = (text) => [...document.querySelectorAll('ul[aria-label=Chats] .row')].find((r) => r.innerText.includes(text));
  const field = () => document.querySelector('footer textarea');
  const key = (k) => field().dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
)JS";

// After kPagePrelude: a file's bytes made in the page (every byte value,
// with runs of zeros), the checksum copies are compared by (FNV-1a over
// 32-bit words), and a file handed to the composer as a pick does.
inline const std::string kTestFilePage = R"JS(
  const test_bytes = (size) => {
    const out = new Uint8Array(size);
    let x = 2463534242;
    for (let i = 0; i < out.length; i += 1) {
      x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
      out[i] = i % 4096 < 64 ? 0 : x & 255;
    }
    return out;
  };
  const checksum = (bytes) => {
    let h = 0x811c9dc5;
    const words = new Uint32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength >> 2);
    for (let i = 0; i < words.length; i += 1) h = Math.imul(h ^ words[i], 16777619) >>> 0;
    return h.toString(16) + ':' + bytes.byteLength;
  };
  const attach = async (bytes, name) => {
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], name, { type: 'application/octet-stream' }));
    const input = document.querySelector('footer input[type=file]');
    input.files = dt.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    await until(() => document.querySelector('.file-chip'));
  };
)JS";

// After kPagePrelude: a script that opens the chat whose row holds `name`
// and returns true once its composer takes text.
inline std::string open_chat_with(const std::string& name) {
  return "(await until(() => chat_row(" + nlohmann::json(name).dump() +
         "))).click();"
         "await until(() => field() && !field().disabled);"
         "return true;";
}

class ProgramWindow {
 public:
  // `env` adds to or overrides the program's environment (HOME, XDG folders);
  // the value kUnset removes a variable. Without LORVANE_PROFILE the program
  // runs as the user's one copy, found by its XDG_DATA_HOME. `args` follow
  // the program's own. `program` replaces the built program (a copy of it
  // elsewhere, installed as a package would be).
  explicit ProgramWindow(const std::filesystem::path& profile,
                         const std::map<std::string, std::string>& env = {},
                         const std::vector<std::string>& args = {},
                         const std::filesystem::path& program = {});
  // Ends the session, and with its window the program. What the program
  // left (its output; a core it dumped, which fails the test) is printed
  // when the test failed and kept under <build>/program-logs/<test>/.
  ~ProgramWindow();
  ProgramWindow(const ProgramWindow&) = delete;
  ProgramWindow& operator=(const ProgramWindow&) = delete;

  // Empty once the program runs; otherwise why it doesn't.
  const std::string& error() const { return error_; }

  nlohmann::json run(const std::string& body);
  // `body` is an async function body; its result comes back, or {thrown}.
  nlohmann::json run_async(const std::string& body);
  // A command through `call`: {value} or {error} with the rejection's text.
  nlohmann::json call(const std::string& cmd,
                      const nlohmann::json& args = nlohmann::json::object());
  // The page's text once it holds `needle` (or after 15 s).
  std::string wait_for_text(const std::string& needle);

  // Loads the page again, as after a restart of the page alone; true once
  // its bridge answers.
  bool reload();

  // Starts a command through `call` and returns at once, for commands that
  // wait on a dialog; `call_result` collects the answer.
  std::string start_call(const std::string& cmd, const nlohmann::json& args);
  // {value} or {error} of a started call once it ended; nullopt after `timeout`.
  std::optional<nlohmann::json> call_result(const std::string& ticket,
                                            std::chrono::milliseconds timeout);

  // Writes the window's picture to `file` (PNG). A screenshot is a record,
  // never a check: empty once written, else why not (a driver that doesn't
  // answer in time among them).
  std::string screenshot(const std::filesystem::path& file);

  // The program's own process (not the driver's, nor a web process); -1
  // when none runs.
  pid_t program_pid() const;

 private:
  // Prints and keeps the record of a failed test or a crash; removes it otherwise.
  void close_record();

  // The environment entry that tells the program's process from others.
  std::string marker_;
  // The folder the driver and the program run in: their output, any core.
  std::filesystem::path record_;
  Child driver_;
  std::string session_;
  std::string error_;
  int tickets_ = 0;
};

// Process ids of the program started for `profile`, found by its environment.
std::vector<pid_t> program_processes(const std::filesystem::path& profile);
// Process ids of the program whose environment holds `entry` ("NAME=value").
std::vector<pid_t> program_processes_with(const std::string& entry);

}  // namespace lorvane::testing
