// What the shell needs of the core library: its per-profile client, the
// command entry, the diagnostics log, the profile-key registry and the link
// preview fetch. The shell talks to the core through nothing else.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane::shell {

using Json = nlohmann::json;

// One profile's core client. Callers hold the profile's lock around every use.
class CoreClient {
 public:
  virtual ~CoreClient() = default;
  virtual bool has_account() const = 0;
  virtual std::string handle() const = 0;      // without the leading "@"
  virtual std::string account_id() const = 0;  // "gv:..."
  virtual bool stream_open() const = 0;
};

// One queued change for the page, as the core holds it until event_to_json
// turns it into an update record.
class CoreEvent {
 public:
  virtual ~CoreEvent() = default;
};
using CoreEvents = std::vector<std::unique_ptr<CoreEvent>>;

class Core {
 public:
  virtual ~Core() = default;

  // Diagnostics: standard error plus the process-wide ring.
  virtual void record_diag_line(const std::string& text) = 0;
  virtual std::string render_diagnostics() = 0;
  // "diagnostics" and "diag_note"; nullopt for every other name.
  virtual std::optional<lv::Result<Json>> diag_command(const std::string& cmd,
                                                       const Json& args) = 0;

  // Registers (or, without a key, forgets) the key of a profile directory;
  // `just_made` when the shell made the key at this opening, so that a profile
  // written before the folder had a key still opens.
  virtual void set_profile_key(const std::filesystem::path& dir,
                               const std::optional<lv::Secret>& key, bool just_made) = 0;
  // A client that holds no account, for a directory without readable state.
  virtual std::unique_ptr<CoreClient> new_client(const std::filesystem::path& dir) = 0;
  virtual lv::Result<std::unique_ptr<CoreClient>> load_profile_state(
      const std::filesystem::path& dir) = 0;
  // The names a profile's own files take in its directory (temporary siblings
  // included): a folder shared with other things loses only these.
  virtual std::vector<std::string> profile_file_names() = 0;

  // The named-command entry; runs to completion on the caller's thread.
  virtual lv::Result<Json> dispatch_command(CoreClient& client, const std::string& cmd,
                                            const Json& args) = 0;
  // The six audio commands; nullopt ("not handled") for every other name.
  virtual std::optional<lv::Result<Json>> dispatch_audio_command(const std::string& cmd,
                                                                 const Json& args) = 0;
  virtual lv::Result<Json> fetch_link_preview(const Json& args) = 0;

  // The background pump's services; the caller holds the profile's lock.
  // Finishes a pending move, then signs in.
  virtual lv::Status ensure_session(CoreClient& client) = 0;
  // One sync pass (the inbox is read only with `fetch`); the drained events.
  virtual lv::Result<CoreEvents> poll_inbox(CoreClient& client, bool fetch) = 0;
  // A current call, a queued ring or queued call events.
  virtual bool has_call_work(const CoreClient& client) = 0;
  // The queued call events followed by those of the call's upkeep.
  virtual CoreEvents call_housekeeping(CoreClient& client) = 0;
  // The update record the page receives.
  virtual Json event_to_json(std::unique_ptr<CoreEvent> event) = 0;
};

// The core library behind these interfaces.
std::unique_ptr<Core> make_lorvane_core();

}  // namespace lorvane::shell
