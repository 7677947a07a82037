// The program's entry points (include/lorvane/core.h): the top of the core,
// beside the command API, over the client and its store.
#include "lorvane/core.h"

#include <algorithm>
#include <system_error>

#include "account.h"
#include "api.h"
#include "app.h"
#include "app/audio.h"
#include "calls/device.h"
#include "client/calls.h"
#include "client/media.h"
#include "client/mod.h"
#include "client/session.h"
#include "client/store.h"
#include "client/sync.h"
#include "diag.h"
#include "platform.h"

namespace lorvane::core {

void ClientDelete::operator()(Client* client) const noexcept { delete client; }

ClientPtr new_client(const std::filesystem::path& profile_dir) {
  return ClientPtr(new Client(profile_dir));
}

lv::Result<ClientPtr> load_profile_state(const std::filesystem::path& profile_dir) {
  AccountState account = LV_TRY(lorvane::load_profile_state(profile_dir));
  ClientPtr client = new_client(profile_dir);
  client->account_state = std::move(account);
  return client;
}

const std::vector<std::string>& profile_file_names() { return lorvane::profile_file_names(); }

bool has_account(const Client& client) { return client.account_state.has_value(); }

std::string handle(const Client& client) {
  return client.account_state ? client.account_state->handle : std::string();
}

std::string account_id(const Client& client) {
  return client.account_state ? client.account_state->id : std::string();
}

bool stream_open(const Client& client) { return client.stream_open; }

lv::Result<nlohmann::json> dispatch_command(Client& client, std::string_view name,
                                            const nlohmann::json& args) {
  auto reply = lorvane::dispatch_command(client, name, args);
  if (reply) return reply;
  nlohmann::json facts = error_facts(reply.error());
  if (facts.is_null()) return reply;
  // The payload's own type stays in the core; its facts cross as JSON.
  return lv::Error::tagged(reply.error().kind(), reply.error().text(), std::move(facts));
}

const std::vector<std::string>& error_kinds() {
  static const std::vector<std::string> kinds = {
      kApiErrorKind,     kTransportError,   kTransportPlainHttp, kTransportTls, kTransportConnect,
      kTransportResolve, kTransportTimeout, kTransportInsecure,  kWordsCount,   kWordsUnknown,
      kWordsChecksum,    kWordsLength,      kFileGone,           kNoRelay,
  };
  return kinds;
}

nlohmann::json error_facts(const lv::Error& error) {
  if (const ApiError* api = api_error_of(error))
    return {{"kind", kApiErrorKind}, {"status", api->status}, {"code", api->code}};
  const auto& kinds = error_kinds();
  if (std::find(kinds.begin(), kinds.end(), error.kind()) == kinds.end()) return nullptr;
  nlohmann::json facts = {{"kind", error.kind()}};
  if (const size_t* word = error.payload<size_t>(); word && error.is(kWordsUnknown))
    facts["word"] = *word;
  return facts;
}

std::optional<lv::Result<nlohmann::json>> dispatch_audio_command(std::string_view name,
                                                                 const nlohmann::json& args) {
  return lorvane::dispatch_audio_command(name, args);
}

lv::Result<nlohmann::json> fetch_link_preview(const nlohmann::json& args) {
  return lorvane::link_preview_reply(LV_TRY(lorvane::required_string_arg(args, "url")));
}

struct QueuedEvent {
  ClientEvent event;
};

void QueuedEventDelete::operator()(QueuedEvent* event) const noexcept { delete event; }

namespace {

std::vector<EventPtr> box_events(std::vector<ClientEvent> events) {
  std::vector<EventPtr> out;
  out.reserve(events.size());
  for (ClientEvent& e : events) out.emplace_back(new QueuedEvent{std::move(e)});
  return out;
}

}  // namespace

nlohmann::json event_to_json(EventPtr event) {
  return lorvane::event_to_json(std::move(event->event));
}

lv::Status ensure_session(Client& client) {
  if (!client.account_state) return lv::err("not signed in");
  const std::string home = home_of(client);
  lv::Status signed_in = lorvane::ensure_session(*client.account_state);
  // A sign-in may finish a move, whose last steps are saved here.
  lv::Status saved = save_after_work(client);
  forget_stream_if_moved(client, home);
  LV_CHECK(signed_in);
  return saved;
}

lv::Result<std::vector<EventPtr>> poll_inbox(Client& client, bool fetch) {
  if (!client.account_state) return lv::err("not signed in");
  const std::string home = home_of(client);
  auto events = lorvane::poll_inbox(*client.account_state, fetch);
  forget_stream_if_moved(client, home);
  return box_events(LV_TRY(std::move(events)));
}

bool has_call_work(const Client& client) { return lorvane::has_call_work(client); }

std::vector<EventPtr> call_housekeeping(Client& client) {
  std::vector<ClientEvent> events = lorvane::call_housekeeping(client);
  // It runs many times a second during a call: a pass that reported nothing
  // has nothing to keep.
  if (!events.empty())
    if (lv::Status saved = save_after_work(client); !saved.ok())
      lorvane::record_diag_line("calls: couldn't save: " + saved.error().text());
  return box_events(std::move(events));
}

void record_diag_line(std::string text) { lorvane::record_diag_line(std::move(text)); }

std::string render_diagnostics() { return lorvane::render_diagnostics(); }

std::optional<nlohmann::json> diag_command(std::string_view name, const nlohmann::json& args) {
  return lorvane::diag_command(name, args);
}

lv::Status use_wav_audio_host(const std::string& microphone_wav,
                              const std::string& speaker_record) {
  auto host = LV_TRY(calls::make_wav_audio_host(microphone_wav, speaker_record, /*realtime=*/true));
  calls::set_audio_host(std::move(host));
  return {};
}

void bind_calls_to(std::vector<std::string> addresses) {
  set_call_local_addresses(std::move(addresses));
}

void set_downloads_folder(std::optional<std::filesystem::path> folder) {
  lorvane::set_downloads_folder(std::move(folder));
}

void set_profile_key(const std::filesystem::path& profile_dir, std::optional<lv::Secret> key,
                     KeySource source) {
  // Only the profile that was there before the key counts: a plain file
  // turning up in a folder whose key was kept is someone else's doing.
  std::error_code ec;
  bool earlier_profile = source == KeySource::just_made && key &&
                         std::filesystem::exists(profile_dir / "state.json", ec);
  lorvane::set_profile_key(profile_dir, std::move(key),
                           earlier_profile ? PlainFiles::accept : PlainFiles::refuse);
}

}  // namespace lorvane::core
