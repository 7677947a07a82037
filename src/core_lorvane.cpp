// The shell's view of the core library: each interface call goes to the
// core's public entry points, and a profile's client stays the core's own.
#include <malloc.h>

#include <utility>

#include "core_api.h"
#include "lorvane/core.h"
#include "platform/fs.h"

namespace lorvane::shell {

namespace {

class LorvaneClient final : public CoreClient {
 public:
  explicit LorvaneClient(core::ClientPtr client) : client_(std::move(client)) {}

  bool has_account() const override { return core::has_account(*client_); }
  std::string handle() const override { return core::handle(*client_); }
  std::string account_id() const override { return core::account_id(*client_); }
  bool stream_open() const override { return core::stream_open(*client_); }

  Client& client() { return *client_; }
  const Client& client() const { return *client_; }

 private:
  core::ClientPtr client_;
};

class LorvaneEvent final : public CoreEvent {
 public:
  explicit LorvaneEvent(core::EventPtr event) : event(std::move(event)) {}
  core::EventPtr event;
};

CoreEvents wrap(std::vector<core::EventPtr> events) {
  CoreEvents out;
  out.reserve(events.size());
  for (auto& e : events) out.push_back(std::make_unique<LorvaneEvent>(std::move(e)));
  return out;
}

Client& own(CoreClient& client) { return static_cast<LorvaneClient&>(client).client(); }

class LorvaneCore final : public Core {
 public:
  void record_diag_line(const std::string& text) override { core::record_diag_line(text); }

  std::string render_diagnostics() override { return core::render_diagnostics(); }

  std::optional<lv::Result<Json>> diag_command(const std::string& cmd, const Json& args) override {
    auto reply = core::diag_command(cmd, args);
    if (!reply) return std::nullopt;
    return lv::Result<Json>(std::move(*reply));
  }

  void set_profile_key(const std::filesystem::path& dir, const std::optional<lv::Secret>& key,
                       bool just_made) override {
    core::set_profile_key(dir, key,
                          just_made ? core::KeySource::just_made : core::KeySource::stored);
  }

  std::unique_ptr<CoreClient> new_client(const std::filesystem::path& dir) override {
    return std::make_unique<LorvaneClient>(core::new_client(dir));
  }

  lv::Result<std::unique_ptr<CoreClient>> load_profile_state(
      const std::filesystem::path& dir) override {
    core::ClientPtr client = LV_TRY(core::load_profile_state(dir));
    // Reading a large profile frees about as much parser memory as the
    // account keeps, in pieces the allocator would otherwise hold on to for
    // the life of the process.
    malloc_trim(0);
    return std::unique_ptr<CoreClient>(std::make_unique<LorvaneClient>(std::move(client)));
  }

  std::vector<std::string> profile_file_names() override { return core::profile_file_names(); }

  // Every CoreClient the shell holds came from this core.
  lv::Result<Json> dispatch_command(CoreClient& client, const std::string& cmd,
                                    const Json& args) override {
    return core::dispatch_command(static_cast<LorvaneClient&>(client).client(), cmd, args);
  }

  std::optional<lv::Result<Json>> dispatch_audio_command(const std::string& cmd,
                                                         const Json& args) override {
    return core::dispatch_audio_command(cmd, args);
  }

  lv::Result<Json> fetch_link_preview(const Json& args) override {
    return core::fetch_link_preview(args);
  }

  lv::Status ensure_session(CoreClient& client) override {
    return core::ensure_session(own(client));
  }

  lv::Result<CoreEvents> poll_inbox(CoreClient& client, bool fetch) override {
    return wrap(LV_TRY(core::poll_inbox(own(client), fetch)));
  }

  bool has_call_work(const CoreClient& client) override {
    return core::has_call_work(static_cast<const LorvaneClient&>(client).client());
  }

  CoreEvents call_housekeeping(CoreClient& client) override {
    return wrap(core::call_housekeeping(own(client)));
  }

  // Every event the shell holds came from this core.
  Json event_to_json(std::unique_ptr<CoreEvent> event) override {
    return core::event_to_json(std::move(static_cast<LorvaneEvent&>(*event).event));
  }
};

}  // namespace

std::unique_ptr<Core> make_lorvane_core() {
  // save_file without a chosen path writes where the save dialog opens.
  core::set_downloads_folder(platform::downloads_dir());
  return std::make_unique<LorvaneCore>();
}

}  // namespace lorvane::shell
