// What the desktop program may call of the core: one interface, `Core`, made
// by make_core(). The core's own types stay behind this header: a profile's
// client and a queued event are opaque here, and only the core that made them
// reads or changes them.
//
// A new service is a method here, its body in the core (src/app/core.cpp) and
// its answer in the shell tests' fake.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/answer.h"
#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane::core {

// One profile's client. Callers hold the profile's lock around every use.
class Client {
 public:
  virtual ~Client() = default;
};
using ClientPtr = std::unique_ptr<Client>;

// One queued change for the page, as the core holds it until event_to_json
// turns it into its update record.
class Event {
 public:
  virtual ~Event() = default;
};
using EventPtr = std::unique_ptr<Event>;
using Events = std::vector<EventPtr>;

// Where a folder's key comes from. A key only just made for a folder that
// already holds a profile written without one lets that profile's plain files
// open until they are rewritten sealed; otherwise a plain file in a keyed
// folder is refused.
enum class KeySource { stored, just_made };

// What long work on one thread tells while it runs, and how the person stops
// it. The core calls both on that thread.
class Watch {
 public:
  virtual ~Watch() = default;
  // `done` of `total` units: "bytes" of files moving, "lines" of a history
  // import; `total` 0 when not known.
  virtual void progress(std::string_view unit, std::uint64_t done, std::uint64_t total) = 0;
  // True once the person asked to stop. Only file transfers stop: they end
  // with an error of kind "transfer.cancelled"; other work runs on.
  virtual bool cancelled() = 0;
};

// Every Client and Event handed to a Core came from that same Core.
class Core {
 public:
  virtual ~Core() = default;

  // The process-wide diagnostics log: standard error plus a ring of recent lines.
  virtual void record_diag_line(std::string text) = 0;
  virtual std::string render_diagnostics() = 0;
  // "diagnostics" and "diag_note"; nullopt for every other name.
  virtual std::optional<nlohmann::json> diag_command(std::string_view name,
                                                     const nlohmann::json& args) = 0;

  // Registers (or, without a key, forgets) the key of a profile folder.
  virtual void set_profile_key(const std::filesystem::path& profile_dir,
                               std::optional<lv::Secret> key, KeySource source) = 0;
  // A client holding no account, for a folder without readable state.
  virtual ClientPtr new_client(const std::filesystem::path& profile_dir) = 0;
  // The folder's profile opened into a client holding its account.
  virtual lv::Result<ClientPtr> load_profile_state(const std::filesystem::path& profile_dir) = 0;
  // Every name a profile's own files take in its folder, temporary siblings
  // included: a folder shared with other things loses only these.
  virtual const std::vector<std::string>& profile_file_names() = 0;

  // The account's handle without the leading "@" and its id ("gv:..."), both
  // empty without an account.
  virtual bool has_account(const Client& client) = 0;
  virtual std::string handle(const Client& client) = 0;
  virtual std::string account_id(const Client& client) = 0;
  virtual bool stream_open(const Client& client) = 0;
  // What the account's badge shows: the unread messages of every chat plus one
  // for each contact request waiting for an answer; 0 without an account.
  virtual std::uint64_t unread_total(const Client& client) = 0;

  // The named-command entry. Runs to completion on the caller's thread. The
  // chat list and the histories answer with their text written. A failure of
  // a kind the page tells apart carries, as its payload, a nlohmann::json of
  // what the page is told beside the text: {"kind"} and, for a homeserver's
  // refusal ("api"), its "status" and "code", for an unknown recovery word
  // its "word" counted from 1.
  virtual lv::Result<Answer> dispatch_command(Client& client, std::string_view name,
                                              const nlohmann::json& args) = 0;
  // Watches the work that runs on the calling thread (commands, sync passes)
  // until set back to null; the watch outlives that time.
  virtual void watch_thread(Watch* watch) = 0;
  // The audio commands, which need no client; nullopt for every other name.
  virtual std::optional<lv::Result<nlohmann::json>> dispatch_audio_command(
      std::string_view name, const nlohmann::json& args) = 0;
  // link_preview: the page's title, description and picture, fetched from the
  // site itself. Needs no client and takes no lock.
  virtual lv::Result<nlohmann::json> fetch_link_preview(const nlohmann::json& args) = 0;

  // The background work of a profile (the shell's pump), each under the
  // client's lock like a command.
  //
  // Finishes a pending move (a failure becomes an alarm), then signs in unless
  // the move left the profile signed in. Fails without an account.
  virtual lv::Status ensure_session(Client& client) = 0;
  // One sync pass: with `fetch` the inbox is read and acknowledged; the account
  // chain is checked, the queued events drained and the profile saved.
  virtual lv::Result<Events> poll_inbox(Client& client, bool fetch) = 0;
  // Whether a call is current, a ring or a call event queued.
  virtual bool has_call_work(const Client& client) = 0;
  // The queued call events followed by what the call's upkeep produced.
  virtual Events call_housekeeping(Client& client) = 0;
  // The update record the page receives (a note is also written to the log).
  virtual nlohmann::json event_to_json(EventPtr event) = 0;
};

// The core library behind the interface. `downloads_folder` is where save_file
// writes when no path was chosen; without one, $HOME/Downloads.
std::unique_ptr<Core> make_core(std::optional<std::filesystem::path> downloads_folder);

// For tests of the whole program only: the process's sound devices become
// one microphone playing the WAV file `microphone_wav` (once, then silence)
// and one speaker recording everything played to `speaker_record` (a float
// WAV, written whenever a speaker stream closes; empty: discarded), both
// running in real time, in place of the system's devices.
lv::Status use_wav_audio_host(const std::string& microphone_wav, const std::string& speaker_record);
// Also for such tests: calls bind their connections to these local addresses
// only (a network namespace holding only loopback, which calls otherwise
// leave out).
void bind_calls_to(std::vector<std::string> addresses);

}  // namespace lorvane::core
