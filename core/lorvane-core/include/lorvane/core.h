// What the desktop program may call of the core: a profile's client and the
// command entry, the audio commands, the diagnostics log and the registry of
// profile keys. The core's own types stay behind this header; the client is
// opaque here and only the core reads or changes it.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane {

struct Client;

namespace core {

struct ClientDelete {
  void operator()(Client* client) const noexcept;
};
using ClientPtr = std::unique_ptr<Client, ClientDelete>;

// A client holding no account, for a folder without readable state.
ClientPtr new_client(const std::filesystem::path& profile_dir);
// The folder's profile opened into a client holding its account.
lv::Result<ClientPtr> load_profile_state(const std::filesystem::path& profile_dir);

// Every name a profile's own files take in its folder, temporary siblings
// included: a folder shared with other things loses only these.
const std::vector<std::string>& profile_file_names();

bool has_account(const Client& client);
std::string handle(const Client& client);      // without the leading "@"; empty without an account
std::string account_id(const Client& client);  // "gv:..."; empty without an account
bool stream_open(const Client& client);

// The named-command entry. Runs to completion on the caller's thread; the
// caller holds the client's lock throughout. A failure of a kind the page
// tells apart carries error_facts as its payload (a nlohmann::json).
lv::Result<nlohmann::json> dispatch_command(Client& client, std::string_view name,
                                            const nlohmann::json& args);
// What the page is told of an error beside its text, so that it can choose
// its own words without reading the text: {"kind"} and, for a homeserver's
// refusal ("api"), its "status" and "code", for an unknown recovery word its
// "word" counted from 1. Null for an error of no such kind.
nlohmann::json error_facts(const lv::Error& error);
// Every kind error_facts gives.
const std::vector<std::string>& error_kinds();
// The background work of a profile (the shell's pump), each under the
// client's lock like a command.
//
// One queued change for the page; only the core reads it, event_to_json
// turns it into its update record (a note is also written to the log).
struct QueuedEvent;
struct QueuedEventDelete {
  void operator()(QueuedEvent* event) const noexcept;
};
using EventPtr = std::unique_ptr<QueuedEvent, QueuedEventDelete>;
nlohmann::json event_to_json(EventPtr event);

// Finishes a pending move (a failure becomes an alarm), then signs in unless
// the move left the profile signed in. Fails without an account.
lv::Status ensure_session(Client& client);
// One sync pass: with `fetch` the inbox is read and acknowledged; the account
// chain is checked, the queued events drained and the profile saved.
lv::Result<std::vector<EventPtr>> poll_inbox(Client& client, bool fetch);
// Whether a call is current, a ring or a call event queued.
bool has_call_work(const Client& client);
// The queued call events followed by what the call's upkeep produced.
std::vector<EventPtr> call_housekeeping(Client& client);

// The audio commands, which need no client; nullopt for every other name.
std::optional<lv::Result<nlohmann::json>> dispatch_audio_command(std::string_view name,
                                                                 const nlohmann::json& args);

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

// link_preview: the page's title, description and picture, fetched from the
// site itself. Needs no client and takes no lock.
lv::Result<nlohmann::json> fetch_link_preview(const nlohmann::json& args);

// The process-wide diagnostics log: standard error plus a ring of recent lines.
void record_diag_line(std::string text);
std::string render_diagnostics();
// "diagnostics" and "diag_note"; nullopt for every other name.
std::optional<nlohmann::json> diag_command(std::string_view name, const nlohmann::json& args);

// Where a folder's key comes from. A key only just made for a folder that
// already holds a profile written without one lets that profile's plain files
// open until they are rewritten sealed; otherwise a plain file in a keyed
// folder is refused.
enum class KeySource { stored, just_made };
// Registers (or, without a key, forgets) the key of a profile folder.
void set_profile_key(const std::filesystem::path& profile_dir, std::optional<lv::Secret> key,
                     KeySource source);

// The desktop's download folder, where save_file writes when no path was
// chosen; without one, $HOME/Downloads.
void set_downloads_folder(std::optional<std::filesystem::path> folder);

}  // namespace core
}  // namespace lorvane
