// The real program under WebKitWebDriver for one profile folder, without a
// keychain (its profile stays unencrypted). Needs a display (Xvfb).
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/desktop.h"

namespace lorvane::testing {

class ProgramWindow {
 public:
  explicit ProgramWindow(const std::filesystem::path& profile);
  // Ends the session, and with its window the program.
  ~ProgramWindow();
  ProgramWindow(const ProgramWindow&) = delete;
  ProgramWindow& operator=(const ProgramWindow&) = delete;

  // Empty once the program runs; otherwise why it doesn't.
  const std::string& error() const { return error_; }

  nlohmann::json run(const std::string& body);
  // `body` is an async function body; its result comes back, or {thrown}.
  nlohmann::json run_async(const std::string& body);
  // A command through `call`: {value} or {error} with the rejection's text.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  // The page's text once it holds `needle` (or after 15 s).
  std::string wait_for_text(const std::string& needle);

 private:
  Child driver_;
  std::string session_;
  std::string error_;
};

}  // namespace lorvane::testing
