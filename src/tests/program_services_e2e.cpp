// The real program's services beside its window, driven through
// WebKitWebDriver under Xvfb: the background pump's events for the active and
// a background account against a loopback homeserver that is down at start,
// comes back and stops; a server lost while a message is written, shown and
// sent to soon after its return; notification links handed over by a second
// start; and a notification shown by dunst whose default action leads to the
// chat.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <thread>

#include "eventually.h"
#include "lorvane/core.h"
#include "support/bus_peer.h"
#include "support/homeserver.h"
#include "support/program_driver.h"
#include "support/program_pair.h"

namespace lorvane::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A loopback TCP relay in front of the homeserver that can be taken down and
// brought back on the same port: down, connections are refused, as from a
// server that isn't running; hung, connections are taken and kept open but
// nothing passes either way until it is up again, as from a server that
// stalls; the server itself keeps its accounts.
class Relay {
 public:
  explicit Relay(int target) : target_(target), port_(free_port()) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    wake_r_ = p[0], wake_w_ = p[1];
    thread_ = std::thread([this] { loop(); });
  }
  ~Relay() {
    done_ = true;
    poke();
    thread_.join();
    ::close(wake_r_), ::close(wake_w_);
  }
  enum Mode { kDown, kHung, kUp };
  int port() const { return port_; }
  void up() { set(kUp); }
  void down() { set(kDown); }
  void hang() { set(kHung); }

 private:
  void set(Mode mode) {
    {
      std::lock_guard<std::mutex> l(m_);
      want_ = mode;
    }
    poke();
    // The relay thread has acted once its sockets are as asked.
    (void)lv_testing::eventually([&] { return applied_ == mode; }, std::chrono::seconds(20), 10ms);
  }
  void poke() { (void)!::write(wake_w_, "x", 1); }

  int listen_socket() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port_));
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  }
  int connect_target() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(target_));
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  }

  void loop() {
    int lsock = -1;
    std::vector<std::pair<int, int>> pairs;
    auto close_all = [&] {
      for (auto [a, b] : pairs) ::close(a), ::close(b);
      pairs.clear();
      if (lsock >= 0) ::close(lsock);
      lsock = -1;
    };
    while (!done_) {
      Mode mode;
      {
        std::lock_guard<std::mutex> l(m_);
        mode = want_;
      }
      if (mode != kDown && lsock < 0) lsock = listen_socket();
      if (mode == kDown && lsock >= 0) close_all();
      applied_ = lsock < 0 ? kDown : mode;
      // Hung, what is sent waits unread in the sockets, for when it is up.
      const bool forward = mode == kUp;
      std::vector<pollfd> fds = {{wake_r_, POLLIN, 0}};
      if (lsock >= 0) fds.push_back({lsock, POLLIN, 0});
      if (forward)
        for (auto [a, b] : pairs) fds.push_back({a, POLLIN, 0}), fds.push_back({b, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
      char buf[65536];
      if (fds[0].revents)
        while (::read(wake_r_, buf, sizeof buf) > 0) {
        }
      size_t at = 1;
      // Joins the list after this round: the polled entries are the old ones.
      std::optional<std::pair<int, int>> fresh;
      if (lsock >= 0) {
        if (fds[at].revents & POLLIN) {
          int c = ::accept4(lsock, nullptr, nullptr, SOCK_CLOEXEC);
          int t = c >= 0 ? connect_target() : -1;
          if (c >= 0 && t >= 0)
            fresh = {c, t};
          else if (c >= 0)
            ::close(c);
        }
        ++at;
      }
      std::vector<std::pair<int, int>> kept;
      if (!forward) kept = pairs;
      for (auto [a, b] : forward ? pairs : std::vector<std::pair<int, int>>{}) {
        bool open = true;
        for (auto [from, to, ev] :
             {std::tuple{a, b, fds[at].revents}, std::tuple{b, a, fds[at + 1].revents}}) {
          if (!open || !ev) continue;
          ssize_t n = ::read(from, buf, sizeof buf);
          if (n <= 0 || ::send(to, buf, size_t(n), MSG_NOSIGNAL) != n) open = false;
        }
        at += 2;
        if (open)
          kept.push_back({a, b});
        else
          ::close(a), ::close(b);
      }
      if (fresh) kept.push_back(*fresh);
      pairs = std::move(kept);
    }
    close_all();
  }

  int target_, port_;
  int wake_r_ = -1, wake_w_ = -1;
  std::mutex m_;
  Mode want_ = kDown;
  std::atomic<Mode> applied_{kDown};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// What a command prints, and how it ended.
struct Ran {
  std::string out;
  std::optional<int> status;
  bool ok() const { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0; }
};
Ran run_program(const std::vector<std::string>& argv,
                const std::map<std::string, std::string>& env = {}) {
  Child c(argv, env, true, true);
  Ran r;
  while (auto line = c.read_line(20s)) r.out += *line + "\n";
  r.status = c.wait(20s);
  return r;
}

// Someone on the loopback homeserver run by the test itself, through the
// core's command entry.
struct Person {
  std::unique_ptr<core::Core> core = core::make_core(std::nullopt);
  core::ClientPtr client;
  std::string id, handle;
  fs::path dir;

  json cmd(const std::string& name, const json& args = json::object()) {
    auto r = core::value_of(core->dispatch_command(*client, name, args));
    return r.ok() ? json{{"value", *r}} : json{{"error", r.error().text()}};
  }
  void poll() { (void)core->poll_inbox(*client, true); }
};

Person register_person(const TestHomeserver& hs, const std::string& name) {
  Person p;
  p.dir = temp_dir("services-" + name);
  p.client = p.core->new_client(p.dir);
  json reg = p.cmd("register", {{"server", hs.url()}, {"name", name}});
  EXPECT_TRUE(reg.contains("value")) << reg.dump();
  json me = p.cmd("me")["value"];
  p.id = me.value("id", "");
  p.handle = me.value("handle", "");
  return p;
}

json chat_of(Person& p, const std::string& chat) {
  json list = p.cmd("chats")["value"];
  if (list.is_array())
    for (const json& c : list)
      if (c.is_object() && c["chat"] == chat) return c;
  return nullptr;
}

// `host` invites, `guest` adds them with the code, `host` accepts: a direct
// chat whose group both have.
void befriend(Person& host, Person& guest) {
  json code = host.cmd("create_invite", {{"uses", 1}, {"public", false}});
  ASSERT_TRUE(code["value"].is_string()) << code.dump();
  json added = guest.cmd("add", {{"code", code["value"]}});
  ASSERT_EQ(added["value"], "d:" + host.id) << added.dump();
  const std::string at_host = "d:" + guest.id, at_guest = "d:" + host.id;
  ASSERT_TRUE(poll_until(
      [&] {
        host.poll();
        return chat_of(host, at_host).value("state", "") == "pending-in";
      },
      30s))
      << host.handle << " never saw the request";
  json accepted = host.cmd("accept", {{"chat", at_host}});
  ASSERT_TRUE(accepted.contains("value")) << accepted.dump();
  auto ready = [](const json& c) {
    return c.is_object() && c["state"] == "contact" && c["chat_ready"] == true;
  };
  ASSERT_TRUE(poll_until(
      [&] {
        host.poll();
        guest.poll();
        return ready(chat_of(host, at_host)) && ready(chat_of(guest, at_guest));
      },
      45s))
      << chat_of(host, at_host).dump() << " / " << chat_of(guest, at_guest).dump();
}

// What the page hears of the shell's events, from the moment this runs.
const std::string kRecordEvents = R"JS(
  if (!window.__seen) {
    window.__seen = [];
    for (const name of ['lorvane://updates', 'lorvane://background', 'lorvane://offline'])
      window.__LORVANE__.listen(name, (e) => window.__seen.push({ name, payload: e.payload }));
  }
  return true;
)JS";

// The page's stream to the homeserver never gets past its first frame, so
// the account is synced by the shell's polling alone.
const std::string kCutStream = R"JS(
  WebSocket.prototype.send = function () { this.close(); };
  return true;
)JS";

// The first recorded event named `name` for which `check` holds.
json wait_for_event(ProgramWindow& w, const std::string& name,
                    const std::function<bool(const json&)>& check,
                    std::chrono::milliseconds timeout = 60s) {
  json found;
  poll_until(
      [&] {
        json seen = w.run("return window.__seen || [];");
        if (!seen.is_array()) return false;
        for (const json& e : seen)
          if (e.is_object() && e["name"] == name && check(e["payload"])) {
            found = e["payload"];
            return true;
          }
        return false;
      },
      timeout, 300ms);
  return found;
}

bool has_message(const json& updates, const std::string& body) {
  if (!updates.is_array()) return false;
  for (const json& u : updates)
    if (u.is_object() && u["kind"] == "message" && u["body"] == body) return true;
  return false;
}

TEST(ProgramServices,
     PumpBringsBothAccountsTheirMessagesAfterTheServerCameBackAndReportsItStopping) {
  Xvfb xvfb;
  TestHomeserver server("local.test");
  ASSERT_TRUE(server.ok()) << server.error();
  const int server_port = std::stoi(server.url().substr(server.url().rfind(':') + 1));
  Relay relay(server_port);

  Person sam = register_person(server, "sam");
  Person ann = register_person(server, "ann");
  Person bob = register_person(server, "bob");
  ASSERT_FALSE(sam.id.empty() || ann.id.empty() || bob.id.empty());
  befriend(ann, sam);
  befriend(bob, sam);
  ann.client.reset();
  bob.client.reset();
  // The program reaches the homeserver through the relay only, and holds no
  // session yet: nothing works for it until it has signed in.
  for (const fs::path& dir : {ann.dir, bob.dir}) {
    std::string state = slurp(dir / "state.json");
    ASSERT_NE(state.find(server.url()), std::string::npos)
        << "profile files aren't plain JSON here";
    for (size_t at; (at = state.find(server.url())) != std::string::npos;)
      state.replace(at, server.url().size(), "http://127.0.0.1:" + std::to_string(relay.port()));
    state = std::regex_replace(state, std::regex("\"token\":\"[^\"]*\""), "\"token\":\"\"");
    write_text(dir / "state.json", state);
  }
  fs::path base = temp_dir("services-base"), home = temp_dir("services-home");
  write_text(base / "accounts.json",
             json{{"profiles", {ann.dir.string(), bob.dir.string()}}, {"active", 0}}.dump());

  ProgramWindow w(base, {{"HOME", home.string()},
                         {"XDG_CONFIG_HOME", (home / "config").string()},
                         {"XDG_DATA_HOME", (home / "share").string()},
                         {"XDG_CACHE_HOME", (home / "cache").string()}});
  ASSERT_EQ(w.error(), "");
  ASSERT_EQ(w.run(kRecordEvents), true);
  ASSERT_EQ(w.run(kCutStream), true);

  // Down at start: the active account's sign-in is tried again and fails.
  json down = wait_for_event(
      w, "lorvane://offline", [](const json& p) { return p.is_string() && p != ""; }, 30s);
  EXPECT_TRUE(down.is_string()) << w.run("return window.__seen;").dump();

  relay.up();
  ASSERT_TRUE(sam.cmd("send", {{"chat", "d:" + bob.id},
                               {"text", "for bob in the background"},
                               {"reply", nullptr},
                               {"preview", nullptr}})
                  .contains("value"));
  // Bob's next sign-in may be up to a minute away: the pause grows with
  // each failure.
  json background = wait_for_event(
      w, "lorvane://background",
      [](const json& p) {
        return p.is_object() && has_message(p["updates"], "for bob in the background");
      },
      120s);
  ASSERT_TRUE(background.is_object()) << w.run("return window.__seen;").dump();
  EXPECT_EQ(background["index"], 1);
  EXPECT_EQ(background["handle"], bob.handle);
  for (const json& u : background["updates"]) {
    if (u["kind"] == "message") {
      EXPECT_EQ(u["chat"], "d:" + sam.id) << u.dump();
    }
  }

  ASSERT_TRUE(sam.cmd("send", {{"chat", "d:" + ann.id},
                               {"text", "for ann on screen"},
                               {"reply", nullptr},
                               {"preview", nullptr}})
                  .contains("value"));
  json updates = wait_for_event(w, "lorvane://updates",
                                [](const json& p) { return has_message(p, "for ann on screen"); });
  EXPECT_TRUE(has_message(updates, "for ann on screen")) << w.run("return window.__seen;").dump();
  // Neither account's messages went to the other.
  json seen = w.run("return window.__seen;");
  for (const json& e : seen) {
    if (e["name"] == "lorvane://updates") {
      EXPECT_FALSE(has_message(e["payload"], "for bob in the background"));
    } else if (e["name"] == "lorvane://background") {
      EXPECT_FALSE(has_message(e["payload"]["updates"], "for ann on screen"));
    }
  }

  // The homeserver stops: the active account's next pass says so.
  ASSERT_EQ(w.run("window.__seen.length = 0; return true;"), true);
  server.stop();
  json stopped = wait_for_event(
      w, "lorvane://offline", [](const json& p) { return p.is_string() && p != ""; }, 30s);
  EXPECT_TRUE(stopped.is_string()) << w.run("return window.__seen;").dump();

  std::error_code ec;
  for (const fs::path& dir : {sam.dir, ann.dir, bob.dir, base, home}) fs::remove_all(dir, ec);
}

// How the server is lost: refusing connections, or taking them and answering
// nothing. `notice` is how long the page may take to say so: a refused
// connection ends the stream at once; a silent one is known when the next
// ping's pong is missing (a ping every 30 s, 10 s for its pong), and a
// request to it fails after its 30 s read time-out. Either way the notice
// comes within 10 s of the stream and a request failing.
struct Loss {
  const char* name;
  void (Relay::*lose)();
  std::chrono::seconds notice;
};
void PrintTo(const Loss& loss, std::ostream* os) { *os << loss.name; }
class ProgramLostServer : public ::testing::TestWithParam<Loss> {};

// The page's part of a lost server: the notice, and a message written while
// it was gone that reaches the other person soon after it is back.
TEST_P(ProgramLostServer, IsShownSoonAndAMessageWrittenMeanwhileGoesOutWhenItIsBack) {
  Xvfb xvfb;
  TestHomeserver server("local.test");
  ASSERT_TRUE(server.ok()) << server.error();
  const int server_port = std::stoi(server.url().substr(server.url().rfind(':') + 1));
  Relay relay(server_port);
  relay.up();

  Person sam = register_person(server, "sam");
  Person ann = register_person(server, "ann");
  ASSERT_FALSE(sam.id.empty() || ann.id.empty());
  befriend(ann, sam);
  ann.client.reset();
  {
    // Ann's program reaches the homeserver through the relay only.
    std::string state = slurp(ann.dir / "state.json");
    ASSERT_NE(state.find(server.url()), std::string::npos)
        << "profile files aren't plain JSON here";
    for (size_t at; (at = state.find(server.url())) != std::string::npos;)
      state.replace(at, server.url().size(), "http://127.0.0.1:" + std::to_string(relay.port()));
    write_text(ann.dir / "state.json", state);
  }
  fs::path base = temp_dir("lost-base"), home = temp_dir("lost-home");
  write_text(base / "accounts.json", json{{"profiles", {ann.dir.string()}}, {"active", 0}}.dump());
  ProgramWindow w(base, {{"HOME", home.string()},
                         {"XDG_CONFIG_HOME", (home / "config").string()},
                         {"XDG_DATA_HOME", (home / "share").string()},
                         {"XDG_CACHE_HOME", (home / "cache").string()}});
  ASSERT_EQ(w.error(), "");
  const std::string page = kOnboardingPage + kPagePrelude;
  json opened = w.run_async(page + R"JS(
    const row = await until(() => [...document.querySelectorAll('button.row')].find((r) => {
      const t = r.querySelector('.name')?.innerText.trim() ?? '';
      return t === 'sam' || t.startsWith('sam.');
    }), 'a row for sam');
    row.click();
    await until(() => document.querySelector('footer textarea'), 'the composer');
    return 'ok';
  )JS");
  ASSERT_EQ(opened, "ok");
  auto shows = [&](const std::string& text) {
    json r = w.run("return document.body.innerText.includes(" + json(text).dump() + ");");
    return r == true;
  };
  ASSERT_FALSE(shows("No service"));

  (relay.*GetParam().lose)();
  EXPECT_TRUE(lv_testing::eventually([&] { return shows("No service"); }, GetParam().notice, 100ms))
      << "the lost server isn't shown";

  const std::string text = "written while the server was away";
  json sent = w.run_async(page + R"JS(
    const box = document.querySelector('footer textarea');
    box.value = )JS" + json(text).dump() +
                          R"JS(;
    box.dispatchEvent(new Event('input', { bubbles: true }));
    await tick();
    document.querySelector('button[aria-label=Send]').click();
    await until(() => document.body.innerText.includes('Waiting for the server'), 'the waiting send');
    return 'ok';
  )JS");
  ASSERT_EQ(sent, "ok");

  relay.up();
  auto arrived = [&] {
    auto r = sam.core->poll_inbox(*sam.client, true);
    if (!r) return false;
    for (auto& e : *r) {
      json u = sam.core->event_to_json(std::move(e));
      if (u["kind"] == "message" && u["body"] == text) return true;
    }
    return false;
  };
  EXPECT_TRUE(lv_testing::eventually(arrived, std::chrono::seconds(5), 100ms))
      << "the waiting message didn't reach sam soon after the server came back: "
      << w.run("return document.body.innerText;").dump();
  EXPECT_TRUE(
      lv_testing::eventually([&] { return !shows("No service"); }, std::chrono::seconds(10), 100ms))
      << "the notice stays after the server came back";

  std::error_code ec;
  for (const fs::path& dir : {sam.dir, ann.dir, base, home}) fs::remove_all(dir, ec);
}
INSTANTIATE_TEST_SUITE_P(ProgramServices, ProgramLostServer,
                         ::testing::Values(Loss{"Refusing", &Relay::down, std::chrono::seconds(10)},
                                           Loss{"Hung", &Relay::hang, std::chrono::seconds(50)}),
                         [](const ::testing::TestParamInfo<Loss>& i) { return i.param.name; });

// The user's one copy (no LORVANE_PROFILE), in folders of the test's own.
TEST(ProgramServices,
     NotificationLinksFromLaterStartsReachTheRunningProgramWhichShowsItsWindowOtherwise) {
  Xvfb xvfb;
  fs::path home = temp_dir("links-home");
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const std::map<std::string, std::string> env = {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_DATA_HOME", (home / "share").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_RUNTIME_DIR", (home / "run").string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
      {"LORVANE_PROFILE", kUnset}};
  const std::string marker = "XDG_DATA_HOME=" + (home / "share").string();
  auto take = [](ProgramWindow& w) {
    return w.run_async("return await window.__LORVANE__.invoke('notify_take', {});");
  };

  // The first start's own link waits for the page.
  ProgramWindow w(home, env, {"lorvane://notification?chat=first%20chat"});
  ASSERT_EQ(w.error(), "");
  EXPECT_EQ(take(w), json({{"chat", "first chat"}, {"account", nullptr}}));
  EXPECT_EQ(take(w), json(nullptr));

  // The program made itself the scheme's handler; a link opened through GIO
  // starts a second copy, which hands the link over and ends.
  Ran mime = run_program({"gio", "mime", "x-scheme-handler/lorvane"}, env);
  EXPECT_NE(mime.out.find("app.lorvane.desktop.desktop"), std::string::npos) << mime.out;
  ASSERT_EQ(program_processes_with(marker).size(), 1u);
  // In a session of its own, so that the copy GIO starts outlives gio itself.
  Ran opened = run_program(
      {"setsid", "--wait", "gio", "open", "lorvane://notification?chat=c%2F1&account=gv%3Aab"},
      env);
  EXPECT_TRUE(opened.ok()) << opened.out;
  json target;
  poll_until([&] { return !(target = take(w)).is_null(); }, 20s);
  EXPECT_EQ(target, json({{"chat", "c/1"}, {"account", "gv:ab"}}));
  EXPECT_TRUE(poll_until([&] { return program_processes_with(marker).size() == 1; }, 15s))
      << "the second copy still runs";

  // A later start without a link brings the window back.
  pid_t pid = w.program_pid();
  Ran windows =
      run_program({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}, env);
  ASSERT_TRUE(windows.ok()) << windows.out;
  std::string id = windows.out.substr(0, windows.out.find('\n'));
  auto map_state = [&] { return run_program({"xwininfo", "-id", id}, env).out; };
  ASSERT_TRUE(run_program({"xdotool", "windowunmap", "--sync", id}, env).ok());
  ASSERT_NE(map_state().find("IsUnMapped"), std::string::npos) << map_state();
  Ran second = run_program({kProgram}, env);
  EXPECT_TRUE(second.ok()) << second.out;
  EXPECT_TRUE(poll_until([&] { return map_state().find("IsViewable") != std::string::npos; }, 15s))
      << map_state();
  EXPECT_EQ(take(w), json(nullptr));

  for (pid_t p : program_processes_with(marker))
    if (p != pid) ::kill(p, SIGKILL);
  std::error_code ec;
  fs::remove_all(home, ec);
}

// A notification the program showed before it quit, clicked once it runs
// again: the server announces the click to every listener, and the new run
// follows the notification's link as a later start's.
TEST(ProgramServices, ANotificationOfAnEarlierRunLeadsTheNextRunToItsChat) {
  Xvfb xvfb;
  SessionBus bus;
  BusPeer peer;
  peer.serve_notifications();
  fs::path home = temp_dir("earlier-home"), profile = temp_dir("earlier-profile");
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const std::map<std::string, std::string> env = {{"HOME", home.string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                                  {"XDG_DATA_HOME", (home / "share").string()},
                                                  {"XDG_CACHE_HOME", (home / "cache").string()},
                                                  {"XDG_RUNTIME_DIR", (home / "run").string()},
                                                  {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  auto direct = [](ProgramWindow& w, const std::string& cmd, const json& args) {
    return w.run_async("try { return { value: await window.__LORVANE__.invoke(" + json(cmd).dump() +
                       ", " + args.dump() + ") }; } catch (e) { return { error: String(e) }; }");
  };
  {
    ProgramWindow w(profile, env);
    ASSERT_EQ(w.error(), "");
    ASSERT_EQ(direct(w, "notify_show",
                     {{"title", "Ann"},
                      {"body", "lunch?"},
                      {"chat", "d:gv:ann"},
                      {"account", "gv:me"},
                      {"silent", false}}),
              json({{"value", nullptr}}));
    ASSERT_EQ(peer.shown().size(), 1u);
  }
  EXPECT_EQ(peer.shown()[0].hints["x-lorvane-link"],
            "'lorvane://notification?chat=d%3Agv%3Aann&account=gv%3Ame'");
  ASSERT_TRUE(poll_until([&] { return program_processes(profile).empty(); }, 15s))
      << "the first run still runs";

  ProgramWindow w(profile, env);
  ASSERT_EQ(w.error(), "");
  EXPECT_EQ(direct(w, "notify_take", json::object()), json({{"value", nullptr}}));
  // A click sent to the run that showed it reaches nobody now.
  peer.click(1);
  peer.click(1, /*to_every_listener=*/true);
  json target;
  poll_until(
      [&] {
        target = direct(w, "notify_take", json::object());
        return !target["value"].is_null();
      },
      15s);
  EXPECT_EQ(target, json({{"value", {{"chat", "d:gv:ann"}, {"account", "gv:me"}}}}));
  // Followed once: the record forgets it.
  peer.click(1, true);
  EXPECT_FALSE(
      poll_until([&] { return !direct(w, "notify_take", json::object())["value"].is_null(); }, 2s));

  std::error_code ec;
  fs::remove_all(home, ec);
  fs::remove_all(profile, ec);
}

// A notification shown by a real notification server (dunst) whose default
// action, taken as a click would, leads the page to the chat.
TEST(ProgramServices, DunstShowsTheNotificationAndItsActionLeadsToTheChat) {
  Xvfb xvfb;
  SessionBus bus;
  fs::path home = temp_dir("dunst-home"), profile = temp_dir("dunst-profile");
  const std::map<std::string, std::string> env = {{"HOME", home.string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                                  {"XDG_DATA_HOME", (home / "share").string()},
                                                  {"XDG_CACHE_HOME", (home / "cache").string()},
                                                  {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  Child dunst({"dunst"}, env, false, true);
  ASSERT_TRUE(poll_until(
      [&] {
        return run_program({"dunstctl", "is-paused"}, env).ok();
      },
      15s))
      << "dunst never took the notification name";

  ProgramWindow w(profile, env);
  ASSERT_EQ(w.error(), "");
  auto direct = [&](const std::string& cmd, const json& args) {
    return w.run_async("try { return { value: await window.__LORVANE__.invoke(" + json(cmd).dump() +
                       ", " + args.dump() + ") }; } catch (e) { return { error: String(e) }; }");
  };
  EXPECT_EQ(direct("notify_permission", {{"request", false}}), json({{"value", "granted"}}));
  json shown = direct("notify_show", {{"title", "Ann"},
                                      {"body", "lunch <b>at one</b> & more"},
                                      {"chat", "d:gv:ann"},
                                      {"account", "gv:me"},
                                      {"silent", false}});
  ASSERT_EQ(shown, json({{"value", nullptr}}));
  ASSERT_TRUE(poll_until(
      [&] {
        return run_program({"dunstctl", "count", "displayed"}, env).out == "1\n";
      },
      15s))
      << run_program({"dunstctl", "count", "displayed"}, env).out;
  EXPECT_EQ(direct("notify_take", json::object()), json({{"value", nullptr}}));

  ASSERT_EQ(w.run("window.__clicks = 0;"
                  "window.__LORVANE__.listen('lorvane://notify-click', () => window.__clicks++); "
                  "return true;"),
            true);
  Ran action = run_program({"dunstctl", "action", "0"}, env);
  ASSERT_TRUE(action.ok()) << action.out;
  json target;
  poll_until(
      [&] {
        target = direct("notify_take", json::object());
        return !target["value"].is_null();
      },
      15s);
  EXPECT_EQ(target, json({{"value", {{"chat", "d:gv:ann"}, {"account", "gv:me"}}}}));
  EXPECT_EQ(w.run("return window.__clicks;"), 1);

  std::error_code ec;
  fs::remove_all(home, ec);
  fs::remove_all(profile, ec);
}

}  // namespace
}  // namespace lorvane::testing
