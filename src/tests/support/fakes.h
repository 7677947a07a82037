// Stand-ins for the core, the windows and the credential store, for tests
// of the shell's logic without a display.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core_ref.h"
#include "eventually.h"
#include "platform/credentials.h"
#include "platform/fs.h"
#include "platform/notifier.h"
#include "platform/ui.h"

namespace lorvane::testing {

using shell::Json;

// A client whose account comes from a plain "state.json" {"handle", "id", "chats"}.
struct FakeClient final : core::Client {
  bool account = false;
  std::string handle_, id;
  bool stream = false;
  Json chats = Json::array();
  std::filesystem::path dir;

  // What the pump's services find: update records queued for the next sync
  // pass, call updates for the next tick, and failures to give.
  std::vector<Json> queued, call_queue;
  bool call_current = false;
  int login_failures = 0;  // the next this many sign-ins fail
  std::optional<std::string> poll_error;
  int logins = 0;
};

// An event of the fake core: the update record itself.
struct FakeEvent final : core::Event {
  explicit FakeEvent(Json j) : update(std::move(j)) {}
  Json update;
};

// Answers the core's command contract as far as the shell relies on it.
// NOLINTNEXTLINE(bugprone-exception-escape): json's destructor allocates the stack it frees with
class FakeCore final : public core::Core {
 public:
  void record_diag_line(std::string text) override {
    std::lock_guard<std::mutex> l(m);
    diag.push_back(std::move(text));
  }
  std::string render_diagnostics() override {
    std::lock_guard<std::mutex> l(m);
    std::string out;
    for (const auto& d : diag) out += (out.empty() ? "" : "\n") + std::string("00:00:00  ") + d;
    return out;
  }
  std::optional<Json> diag_command(std::string_view cmd, const Json& args) override {
    if (cmd != "diag_note") return std::nullopt;
    std::string text = args.is_object() && args.contains("text") && args["text"].is_string()
                           ? args["text"].get<std::string>()
                           : "";
    if (!text.empty()) record_diag_line(text.substr(0, 300));
    return Json(nullptr);
  }
  void set_profile_key(const std::filesystem::path& dir, std::optional<lv::Secret> key,
                       core::KeySource) override {
    std::lock_guard<std::mutex> l(m);
    if (key)
      keys[dir.string()] = *key;
    else
      keys.erase(dir.string());
  }
  core::ClientPtr new_client(const std::filesystem::path& dir) override {
    auto c = std::make_unique<FakeClient>();
    c->dir = dir;
    return c;
  }
  lv::Result<core::ClientPtr> load_profile_state(const std::filesystem::path& dir) override {
    struct Count {
      std::atomic<int>& n;
      ~Count() { ++n; }
    } count{loads_done};
    // A gate the test never opens still lets the load end, after a scaled 10 s.
    if (load_gate.valid()) (void)load_gate.wait_for(lv_testing::scaled(std::chrono::seconds(10)));
    {
      std::lock_guard<std::mutex> l(m);
      auto s = sealed_with.find(dir.string());
      auto k = keys.find(dir.string());
      if (s != sealed_with.end() && (k == keys.end() || k->second != s->second))
        return lv::err("state.json: this profile is encrypted, and its key isn't the one given");
      if (s == sealed_with.end() && k != keys.end() && plain_refused_under_a_key)
        return lv::err("state.json: this profile is encrypted, but one of its files isn't");
    }
    auto text = platform::read_file(dir / "state.json");
    if (!text || !*text) return lv::err("can't read state.json");
    Json j = Json::parse(**text, nullptr, false);
    if (!j.is_object() || !j.contains("handle"))
      return lv::err("state.json: missing text field handle");
    auto c = std::make_unique<FakeClient>();
    c->dir = dir;
    c->account = true;
    c->handle_ = j["handle"].get<std::string>();
    c->id = j.value("id", "gv:test");
    if (j.contains("chats")) c->chats = j["chats"];
    return core::ClientPtr(std::move(c));
  }
  // The core's own list: the shell must delete what the core writes.
  const std::vector<std::string>& profile_file_names() override {
    static const std::vector<std::string> names =
        core::make_core(std::nullopt)->profile_file_names();
    return names;
  }
  bool has_account(const core::Client& client) override { return fake(client).account; }
  std::string handle(const core::Client& client) override { return fake(client).handle_; }
  std::string account_id(const core::Client& client) override { return fake(client).id; }
  bool stream_open(const core::Client& client) override { return fake(client).stream; }
  // The same sum the account's badge always showed: "unread" of every chat
  // plus one per chat in state "pending-in".
  std::uint64_t unread_total(const core::Client& client) override {
    const FakeClient& c = fake(client);
    std::uint64_t n = 0;
    if (!c.account) return n;
    for (const auto& chat : c.chats) {
      if (!chat.is_object()) continue;
      if (auto u = chat.find("unread"); u != chat.end() && u->is_number_integer())
        n += std::uint64_t(std::max<std::int64_t>(u->get<std::int64_t>(), 0));
      if (chat.value("state", "") == "pending-in") ++n;
    }
    return n;
  }
  void watch_thread(core::Watch* watch) override { thread_watch() = watch; }
  static core::Watch*& thread_watch() {
    static thread_local core::Watch* w = nullptr;
    return w;
  }
  lv::Result<core::Answer> dispatch_command(core::Client& client, std::string_view name,
                                            const Json& args) override {
    auto& c = fake(client);
    std::string cmd(name);
    {
      std::lock_guard<std::mutex> l(m);
      commands.push_back(cmd);
      last_args = args;
    }
    if (on_command)
      if (auto r = on_command(cmd, args, thread_watch())) return core::answer_of(std::move(*r));
    if (cmd == "me")
      return c.account ? Json{{"id", c.id}, {"handle", c.handle_}, {"server", "s"}} : Json(nullptr);
    // Written, as the core answers it.
    if (cmd == "chats") return core::Answer::written(c.account ? c.chats.dump() : "[]");
    if (cmd == "stream_state") {
      c.stream = args.value("open", false);
      if (!c.account) return lv::err("not signed in");
      return Json(nullptr);
    }
    if (cmd == "avatar") {
      if (!c.account) return lv::err("not signed in");
      return Json("data:image/png;base64,AAAA");
    }
    if (cmd == "save_file") {
      if (!c.account) return lv::err("not signed in");
      return args.value("to", std::string("Downloads/x"));
    }
    if (cmd == "send") {
      if (!c.account) return lv::err("not signed in");
      if (!args.is_object() || !args.contains("chat") || !args["chat"].is_string())
        return lv::err("missing argument \"chat\"");
      return lv::err("no such chat").wrap("send");
    }
    if (cmd == "mark_seen") {
      if (!c.account) return lv::err("not signed in");
      return Json(nullptr);
    }
    return lv::err("unknown command " + cmd);
  }
  std::optional<lv::Result<Json>> dispatch_audio_command(std::string_view cmd,
                                                         const Json&) override {
    if (cmd == "audio_devices")
      return lv::Result<Json>(Json{{"inputs", Json::array()}, {"outputs", Json::array()}});
    if (cmd == "audio_meter") return lv::Result<Json>(lv::err("the audio thread stopped"));
    return std::nullopt;
  }
  lv::Result<Json> fetch_link_preview(const Json& args) override {
    std::string url = args.is_object() ? args.value("url", "") : "";
    if (url.rfind("https://", 0) != 0) return lv::err("only https links get previews");
    return Json{{"url", url}, {"title", "T"}, {"desc", ""}, {"image", nullptr}};
  }

  lv::Status ensure_session(core::Client& client) override {
    auto& c = fake(client);
    note("ensure " + c.handle_);
    if (c.login_failures > 0) {
      --c.login_failures;
      return lv::err("auth/challenge: connection refused");
    }
    ++c.logins;
    return {};
  }
  lv::Result<core::Events> poll_inbox(core::Client& client, bool fetch) override {
    auto& c = fake(client);
    note("poll " + c.handle_ + (fetch ? " fetch" : ""));
    if (during_poll) during_poll(c);
    if (c.poll_error) return lv::err(*c.poll_error).wrap("inbox");
    return take(c.queued);
  }
  bool has_call_work(const core::Client& client) override {
    auto& c = fake(client);
    return c.call_current || !c.call_queue.empty();
  }
  core::Events call_housekeeping(core::Client& client) override {
    auto& c = fake(client);
    note("calls " + c.handle_);
    return take(c.call_queue);
  }
  Json event_to_json(core::EventPtr event) override {
    return std::move(static_cast<FakeEvent&>(*event).update);
  }

  // The pump's visits in order: "ensure ann", "poll ann fetch", "calls ann".
  std::vector<std::string> visits() {
    std::lock_guard<std::mutex> l(m);
    return visits_;
  }
  void clear_visits() {
    std::lock_guard<std::mutex> l(m);
    visits_.clear();
  }
  // Answers a command first when it gives a reply; sees the watch the shell
  // put on the command's thread.
  std::function<std::optional<lv::Result<Json>>(const std::string&, const Json&, core::Watch*)>
      on_command;
  // Runs inside poll_inbox with the profile's lock held (a command waiting
  // for it meanwhile is simulated by what this changes).
  std::function<void(FakeClient&)> during_poll;

  std::mutex m;
  std::vector<std::string> diag, commands, visits_;
  Json last_args;
  std::map<std::string, lv::Secret> keys;
  // Profiles whose files are sealed: they load only with this key registered.
  std::map<std::string, lv::Secret> sealed_with;
  // Plain files are refused once the folder has a key.
  bool plain_refused_under_a_key = false;
  // While set, every load waits for it (at most ten seconds), as a large
  // profile on a busy disk would.
  std::shared_future<void> load_gate;
  std::atomic<int> loads_done{0};

 private:
  void note(std::string what) {
    std::lock_guard<std::mutex> l(m);
    visits_.push_back(std::move(what));
  }
  // Every client the shell hands over came from this core.
  static FakeClient& fake(core::Client& client) { return static_cast<FakeClient&>(client); }
  static const FakeClient& fake(const core::Client& client) {
    return static_cast<const FakeClient&>(client);
  }
  static core::Events take(std::vector<Json>& from) {
    core::Events out;
    for (auto& j : from) out.push_back(std::make_unique<FakeEvent>(std::move(j)));
    from.clear();
    return out;
  }
};

class FakeUi final : public platform::Ui {
 public:
  void set_title(const std::string& label, const std::string& title) override {
    std::lock_guard<std::mutex> l(m);
    if (windows.count(label)) titles[label] = title;
  }
  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard<std::mutex> l(m);
    events.push_back({"*", event, payload});
  }
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    std::lock_guard<std::mutex> l(m);
    events.push_back({label, event, payload});
  }
  bool window_exists(const std::string& label) override { return windows.count(label) > 0; }
  lv::Status focus_window(const std::string& label) override {
    focused.push_back(label);
    return {};
  }
  lv::Status create_window(const platform::WindowSpec& spec) override {
    windows[spec.label] = spec;
    titles[spec.label] = spec.title;
    return {};
  }
  lv::Status hide_window(const std::string& label) override {
    hidden.push_back(label);
    return {};
  }
  void show_main_window() override { ++shown; }
  void request_exit(int code) override { exit_code = code; }
  lv::Status open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  void restart() override { restarted = true; }
  void message_box(const std::string&, const std::string&, const std::string&, bool,
                   std::function<void(bool)> done) override {
    done(true);
  }
  void set_badge_count(const std::string&, int64_t) override {}

  struct Event {
    std::string to, event;
    Json payload;
  };
  std::mutex m;
  std::map<std::string, platform::WindowSpec> windows{
      {"main", {"main", "index.html", "Lorvane", 1000, 680, 720, 460}}};
  std::map<std::string, std::string> titles{{"main", "Lorvane"}};
  std::vector<Event> events;
  std::vector<std::string> focused, hidden, opened;
  bool restarted = false;
  int shown = 0;
  std::optional<int> exit_code;
};

// Records what would be shown; `refuse` makes the server say no.
class FakeNotifier final : public platform::Notifier {
 public:
  lv::Status show(platform::Notification n) override {
    if (refuse) return lv::err(*refuse);
    shown.push_back(std::move(n));
    return {};
  }
  bool available() override { return server; }
  std::vector<platform::Notification> shown;
  std::optional<std::string> refuse;
  bool server = true;
};

class FakeStore final : public platform::CredentialStore {
 public:
  lv::Status open() override {
    if (unavailable) return lv::err("no secret service");
    return {};
  }
  platform::CredentialRead read(const std::string& service, const std::string& user) override {
    platform::CredentialRead r;
    if (read_fails) {
      r.kind = platform::CredentialRead::Kind::Failed;
      r.error = "locked";
      return r;
    }
    auto it = entries.find(service + "|" + user);
    if (it == entries.end()) return r;
    r.kind = platform::CredentialRead::Kind::Found;
    r.secret = it->second;
    return r;
  }
  lv::Status store(const std::string& service, const std::string& user,
                   lv::ByteView secret) override {
    if (store_fails) return lv::err("read-only keyring");
    entries[service + "|" + user] = lv::to_secret(secret);
    return {};
  }
  lv::Status remove(const std::string& service, const std::string& user) override {
    entries.erase(service + "|" + user);
    return {};
  }
  bool unavailable = false, read_fails = false, store_fails = false;
  std::map<std::string, lv::Secret> entries;
};

}  // namespace lorvane::testing
