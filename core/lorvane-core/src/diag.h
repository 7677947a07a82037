// The process-wide diagnostics log: every line goes to stderr and into a ring
// of at most 400 entries, so users can paste recent events into a report.
// Rendering hides handles, account ids, addresses, paths and token-like runs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lorvane {

struct DiagEntry {
  std::string text;    // as recorded, unscrubbed
  uint64_t time = 0;   // seconds since 1970 of the last recording
  uint32_t count = 1;  // recordings in a row
};

class DiagLog {
 public:
  static constexpr size_t kMaxEntries = 400;

  // The clock is injectable for tests; the default reads the system clock.
  explicit DiagLog(std::function<uint64_t()> clock = {});

  void record(std::string text);
  std::string render() const;
  std::deque<DiagEntry> entries() const;

 private:
  std::function<uint64_t()> clock_;
  mutable std::mutex mutex_;
  std::deque<DiagEntry> ring_;
};

// The process-wide log.
DiagLog& diag_log();

// Print to stderr and record in the process-wide log.
void record_diag_line(std::string text);
void record_diag_str(std::string_view text);
// The scrubbed text of the process-wide log.
std::string render_diagnostics();
// "diagnostics" -> the rendered text as a JSON string; "diag_note" -> null
// after recording args["text"] (first 300 characters) when not empty; any
// other name -> nullopt (not handled here).
std::optional<nlohmann::json> diag_command(std::string_view name, const nlohmann::json& args);

// Scrubbing used by rendering: @handle -> "@<handle>", gv:id -> "gv:<id>",
// URLs -> "<url>", file paths -> "<path>", host names -> "<host>", IPv4 and
// IPv6 addresses -> "<ip>", ports after them and after "port " -> "<port>",
// word runs of 20 or more characters -> "…". The rest of the line is kept.
std::string scrub_diag_text(std::string_view text);

}  // namespace lorvane
