// The program's entry (include/lorvane/core.h): the top of the core, beside
// the command API, over the client and its store.
#include "app/core.h"

#include <malloc.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "account.h"
#include "api.h"
#include "app.h"
#include "app/audio.h"
#include "app/views.h"
#include "calls/device.h"
#include "client/calls.h"
#include "client/media.h"
#include "client/mod.h"
#include "client/session.h"
#include "client/store.h"
#include "client/sync.h"
#include "diag.h"
#include "lorvane/core.h"
#include "platform.h"
#include "progress.h"

namespace lorvane {

const std::vector<std::string>& error_kinds() {
  static const std::vector<std::string> kinds = {
      kApiErrorKind,     kTransportError,   kTransportPlainHttp, kTransportTls, kTransportConnect,
      kTransportResolve, kTransportTimeout, kTransportInsecure,  kWordsCount,   kWordsUnknown,
      kWordsChecksum,    kWordsLength,      kFileGone,           kNoRelay,      kTransferCancelled,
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

lv::Status ensure_client_session(Client& client) {
  if (!client.account_state) return lv::err("not signed in");
  const std::string home = home_of(client);
  lv::Status signed_in = ensure_session(*client.account_state);
  // A sign-in may finish a move, whose last steps are saved here.
  lv::Status saved = save_after_work(client);
  forget_stream_if_moved(client, home);
  LV_CHECK(signed_in);
  return saved;
}

lv::Result<std::vector<ClientEvent>> poll_client_inbox(Client& client, bool fetch) {
  if (!client.account_state) return lv::err("not signed in");
  const std::string home = home_of(client);
  auto events = poll_inbox(*client.account_state, fetch);
  forget_stream_if_moved(client, home);
  return events;
}

}  // namespace lorvane

namespace lorvane::core {

namespace {

using json = nlohmann::json;

// The shell's handle on one of the core's clients.
struct ClientBox final : core::Client {
  explicit ClientBox(const std::filesystem::path& profile_dir) : client(profile_dir) {}
  lorvane::Client client;
  // Whether the allocator was trimmed after the first save of a loaded profile.
  bool trimmed_after_save = false;
};

struct EventBox final : Event {
  explicit EventBox(ClientEvent e) : event(std::move(e)) {}
  ClientEvent event;
};

lorvane::Client& own(core::Client& client) { return static_cast<ClientBox&>(client).client; }
const lorvane::Client& own(const core::Client& client) {
  return static_cast<const ClientBox&>(client).client;
}

Events box_events(std::vector<ClientEvent> events) {
  Events out;
  out.reserve(events.size());
  for (ClientEvent& e : events) out.push_back(std::make_unique<EventBox>(std::move(e)));
  return out;
}

// The program's watch as the core's own work sees it, one per thread.
struct ThreadWatch final : ProgressWatch {
  Watch* watch = nullptr;
  void progress(std::string_view unit, uint64_t done, uint64_t total) override {
    watch->progress(unit, done, total);
  }
  bool cancelled() override { return watch->cancelled(); }
};
thread_local ThreadWatch t_watch;

class LorvaneCore final : public Core {
 public:
  void watch_thread(Watch* watch) override {
    t_watch.watch = watch;
    watch_this_thread(watch ? &t_watch : nullptr);
  }

  void record_diag_line(std::string text) override { lorvane::record_diag_line(std::move(text)); }

  std::string render_diagnostics() override { return lorvane::render_diagnostics(); }

  std::optional<json> diag_command(std::string_view name, const json& args) override {
    return lorvane::diag_command(name, args);
  }

  void set_profile_key(const std::filesystem::path& profile_dir, std::optional<lv::Secret> key,
                       KeySource source) override {
    // Only the profile that was there before the key counts: a plain file
    // turning up in a folder whose key was kept is someone else's doing.
    std::error_code ec;
    bool earlier_profile = source == KeySource::just_made && key &&
                           std::filesystem::exists(profile_dir / "state.json", ec);
    lorvane::set_profile_key(profile_dir, std::move(key),
                             earlier_profile ? PlainFiles::accept : PlainFiles::refuse);
  }

  ClientPtr new_client(const std::filesystem::path& profile_dir) override {
    return std::make_unique<ClientBox>(profile_dir);
  }

  lv::Result<ClientPtr> load_profile_state(const std::filesystem::path& profile_dir) override {
    AccountState account = LV_TRY(lorvane::load_profile_state(profile_dir));
    auto box = std::make_unique<ClientBox>(profile_dir);
    box->client.account_state = std::move(account);
    // Reading a large profile frees about as much parser memory as the
    // account keeps, in pieces the allocator would otherwise hold on to for
    // the life of the process.
    malloc_trim(0);
    return ClientPtr(std::move(box));
  }

  const std::vector<std::string>& profile_file_names() override {
    return lorvane::profile_file_names();
  }

  bool has_account(const core::Client& client) override {
    return own(client).account_state.has_value();
  }

  std::string handle(const core::Client& client) override {
    const auto& a = own(client).account_state;
    return a ? a->handle : std::string();
  }

  std::string account_id(const core::Client& client) override {
    const auto& a = own(client).account_state;
    return a ? a->id : std::string();
  }

  bool stream_open(const core::Client& client) override { return own(client).stream_open; }

  std::uint64_t unread_total(const core::Client& client) override {
    const auto& a = own(client).account_state;
    return a ? lorvane::unread_total(*a) : 0;
  }

  lv::Result<Answer> dispatch_command(core::Client& client, std::string_view name,
                                      const json& args) override {
    auto reply = lorvane::dispatch_reply(own(client), name, args);
    if (reply) return reply;
    json facts = error_facts(reply.error());
    if (facts.is_null()) return reply;
    // The payload's own type stays in the core; its facts cross as JSON.
    return lv::Error::tagged(reply.error().kind(), reply.error().text(), std::move(facts));
  }

  std::optional<lv::Result<json>> dispatch_audio_command(std::string_view name,
                                                         const json& args) override {
    return lorvane::dispatch_audio_command(name, args);
  }

  lv::Result<json> fetch_link_preview(const json& args) override {
    return lorvane::link_preview_reply(LV_TRY(lorvane::required_string_arg(args, "url")));
  }

  lv::Status ensure_session(core::Client& client) override {
    lv::Status status = ensure_client_session(own(client));
    // The first save after a load serialises every chat: from then on the
    // messages of chats not changed since are held by their records alone
    // until used. What the save frees in between would otherwise stay with
    // the allocator as the load's did.
    auto& box = static_cast<ClientBox&>(client);
    if (box.client.account_state && !std::exchange(box.trimmed_after_save, true)) {
      park_saved_messages(box.client.account_state->chats);
      malloc_trim(0);
    }
    return status;
  }

  lv::Result<Events> poll_inbox(core::Client& client, bool fetch) override {
    return box_events(LV_TRY(poll_client_inbox(own(client), fetch)));
  }

  bool has_call_work(const core::Client& client) override {
    return lorvane::has_call_work(own(client));
  }

  Events call_housekeeping(core::Client& client) override {
    lorvane::Client& c = own(client);
    std::vector<ClientEvent> events = lorvane::call_housekeeping(c);
    // It runs many times a second during a call: a pass that reported nothing
    // has nothing to keep.
    if (!events.empty())
      if (lv::Status saved = save_after_work(c); !saved.ok())
        lorvane::record_diag_line("calls: couldn't save: " + saved.error().text());
    return box_events(std::move(events));
  }

  json event_to_json(EventPtr event) override {
    return lorvane::event_to_json(std::move(static_cast<EventBox&>(*event).event));
  }
};

}  // namespace

std::unique_ptr<Core> make_core(std::optional<std::filesystem::path> downloads_folder) {
  lorvane::set_downloads_folder(std::move(downloads_folder));
  return std::make_unique<LorvaneCore>();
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

}  // namespace lorvane::core
