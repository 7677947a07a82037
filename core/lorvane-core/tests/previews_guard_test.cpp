// Link previews connect only to public addresses. Each test runs again
// inside a user, network and mount namespace of its own whose only interface
// is lo, carrying a stand-in public address (203.0.113.5) beside private,
// link-local and unique-local ones, with a hosts file naming some of them.
// Every refused address has a listener on the public site's port that counts
// connections: none may arrive, whether the address is the link, a
// redirect's target or the picture.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "api.h"
#include "client/previews.h"
#include "client/previews_testing.h"
#include "eventually.h"
#include "support/https_server.h"

namespace lorvane {
namespace {

using testing::html_reply;
using testing::http_reply;
using testing::HttpsServer;
using testing::RawRequest;
using testing::TestCertificates;

// Reruns the chosen test in a second process, which does the real checks. In the parent the
// fixture sets nothing up and the macro passes the test's name to rerun_inside, which starts this
// same binary through run_child with the environment variable set. In the child that variable lets
// SetUp start the servers and the test body go on. The public site answers from pages_, which the
// test bodies fill and change as they go. The tests judge the client by two things together: what
// it returns and how many connections the servers have counted.
constexpr const char* kInsideFlag = "LORVANE_TEST_INSIDE_NETNS";
constexpr const char* kPublic = "203.0.113.5";
const char* const kRefused[] = {"10.213.7.1", "169.254.77.1", "fd00::77", "127.0.0.1", "::1"};

// Replaces the whole of /etc/hosts in the child, so localhost has to be listed too. mixed.test has
// one public and one private address, which tests that a single private address is enough to
// refuse a name.
constexpr const char* kHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "203.0.113.5 public.test\n"
    "10.213.7.1 intranet.test\n"
    "203.0.113.5 mixed.test\n"
    "10.213.7.1 mixed.test\n";

// The variable's presence alone counts, whatever its value.
bool inside_namespace() { return std::getenv(kInsideFlag) != nullptr; }

struct Outcome {
  enum { passed, failed, skipped } kind;
  std::string output;
};

// Runs `command` through sh with the inside flag set; its output and exit
// status, killed after two minutes.
Outcome run_child(const std::string& command) {
  // mkstemp writes the chosen name over the X's, so this must be a writable array. Output goes to
  // a file and not a pipe because the parent reads it after the child has ended; a full pipe would
  // block the child until the deadline.
  char out_path[] = "/tmp/lorvane-netns-out-XXXXXX";
  int out = mkstemp(out_path);
  pid_t pid = fork();
  if (pid == 0) {
    // Both streams share one open file and so one offset: their lines interleave and don't
    // overwrite each other.
    dup2(out, 1);
    dup2(out, 2);
    setenv(kInsideFlag, "1", 1);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit leaves out the exit handlers and buffered output that
    // the child inherited from the parent by fork.
    _exit(127);
  }
  int status = 0;
  auto deadline = lv_testing::Deadline(std::chrono::minutes(2)).at();
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // With WNOHANG waitpid returns 0 while the child still runs, so the loop ends on the child's
    // own pid.
    done = waitpid(pid, &status, WNOHANG) == pid;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!done) {
    kill(pid, SIGKILL);
    // Collects the killed child, which would otherwise remain as a zombie for as long as the test
    // binary runs.
    waitpid(pid, &status, 0);
  }
  close(out);
  std::ifstream in(out_path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(out_path);
  if (!done) return {Outcome::failed, "timed out:\n" + text.str()};
  // 77 is the status the script in rerun_inside exits with when its set-up fails, which keeps a
  // machine that can't host the test apart from a test that failed. A child ended by a signal
  // hasn't exited in this sense and counts as failed below.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return {Outcome::skipped, text.str()};
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Outcome::passed : Outcome::failed,
          text.str()};
}

Outcome rerun_inside(const std::string& test_name) {
  // A trial run with the same unshare options comes first, so that a system without these
  // namespaces gives a skip and not a failure. -r maps the user to root inside, which the mount
  // and ip commands need.
  if (run_child("unshare -rnm true").kind != Outcome::passed)
    return {Outcome::skipped,
            "user and network namespaces aren't available here (unshare -rnm failed)"};
  char hosts_path[] = "/tmp/lorvane-netns-hosts-XXXXXX";
  int fd = mkstemp(hosts_path);
  ssize_t wrote = write(fd, kHosts, std::strlen(kHosts));
  close(fd);
  if (wrote < 0) return {Outcome::failed, "couldn't write the hosts file"};
  std::string setup = std::string("mount --bind ") + hosts_path +
                      " /etc/hosts && ip link set lo up && ip addr add 203.0.113.5/32 dev lo && "
                      "ip addr add 10.213.7.1/32 dev lo && ip addr add 169.254.77.1/32 dev lo && "
                      "ip -6 addr add fd00::77/128 dev lo";
  // Resolved here in the parent, because inside the script /proc/self would be the shell or
  // readlink process and not the test binary. readlink adds no terminating null, hence the
  // explicit length n when the path is used.
  char exe[4096] = {0};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {Outcome::failed, "no /proc/self/exe"};
  // The text passes through two shells: the outer one removes the double quotes added below, the
  // inner one the single quotes around the path. A filter that matched nothing would also exit
  // with 0, which is why the macro looks for the line saying that one test passed as well.
  std::string inner = "(" + setup + ") || { echo 'namespace set-up failed'; exit 77; }; exec '" +
                      std::string(exe, size_t(n)) + "' --gtest_filter=" + test_name;
  Outcome o = run_child("unshare -rnm sh -c \"" + inner + "\"");
  // Removed after the child has ended, since the mount command opens the file by this path.
  unlink(hosts_path);
  if (o.kind == Outcome::skipped) o.output = "the namespace couldn't be set up: " + o.output;
  return o;
}

// In the parent, hands the test to a child inside the namespace and reports
// its outcome; inside, lets the test body run.
#define RUN_INSIDE_NAMESPACE()                                                           \
  if (!inside_namespace()) {                                                             \
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();          \
    Outcome o = rerun_inside(std::string(info->test_suite_name()) + "." + info->name()); \
    if (o.kind == Outcome::skipped) GTEST_SKIP() << o.output;                            \
    EXPECT_EQ(o.kind, Outcome::passed) << o.output;                                      \
    EXPECT_NE(o.output.find("[  PASSED  ] 1 test."), std::string::npos) << o.output;     \
    return;                                                                              \
  }

std::string url_host(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// The public site on 203.0.113.5 and a counting listener on the same port
// of every refused address.
class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    // gtest calls SetUp before the test body and so before the macro; without this check the
    // parent would try to listen on addresses it doesn't have.
    if (!inside_namespace()) return;
    certs_ = std::make_unique<TestCertificates>(TestCertificates::make(
        {"public.test", "intranet.test", "mixed.test", "localhost"},
        {kPublic, "10.213.7.1", "169.254.77.1", "fd00::77", "127.0.0.1", "::1"}));
    set_http_extra_ca_file(certs_->ca);
    // The site starts before the listeners because they take over its port. A refused target can
    // then differ from the public site in its host alone, and a connection that slipped through
    // would meet a listener.
    site_ = std::make_unique<HttpsServer>(
        *certs_, [this](const RawRequest& r) { return answer(r); }, kPublic);
    port_ = std::to_string(site_->port());
    for (const char* a : kRefused) {
      listeners_.push_back(std::make_unique<HttpsServer>(
          *certs_, [](const RawRequest&) { return html_reply("<title>INTERNAL</title>"); }, a,
          site_->port()));
    }
  }
  void TearDown() override {
    if (!inside_namespace()) return;
    // Both settings live outside the fixture, so they are put back here; the loopback test turns
    // the first one on.
    set_previews_admit_loopback(false);
    set_http_extra_ca_file(std::nullopt);
    listeners_.clear();
    // The site's handler uses mu_ and pages_, which are declared after site_ and would be
    // destroyed before it. Ending the site here keeps the handler from outliving them.
    site_.reset();
    std::filesystem::remove_all(certs_->dir);
  }

  std::string answer(const RawRequest& r) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = pages_.find(r.path);
    return it == pages_.end() ? http_reply(404, "", "") : it->second;
  }
  // A later call for the same path replaces the page, which lets the loops reuse /redirect with a
  // new target on each pass.
  void at(const std::string& path, std::string bytes) {
    std::lock_guard<std::mutex> l(mu_);
    pages_[path] = std::move(bytes);
  }
  std::string site(const std::string& path) { return "https://public.test:" + port_ + path; }

  // Every refused target, written as a link might name it.
  std::vector<std::string> refused_targets() {
    std::vector<std::string> out;
    for (const char* a : kRefused) out.push_back("https://" + url_host(a) + ":" + port_ + "/");
    for (const char* h : {"[::ffff:10.213.7.1]", "[::ffff:127.0.0.1]", "181733121", "0xa.213.7.1",
                          "intranet.test", "mixed.test", "localhost"})
      out.push_back("https://" + std::string(h) + ":" + port_ + "/");
    return out;
  }

  int refused_connections() {
    int n = 0;
    for (const auto& l : listeners_) n += l->connections();
    return n;
  }

  std::unique_ptr<TestCertificates> certs_;
  std::unique_ptr<HttpsServer> site_;
  std::vector<std::unique_ptr<HttpsServer>> listeners_;
  std::string port_;
  std::mutex mu_;
  std::map<std::string, std::string> pages_;
};

// Makes a bare TCP connection without a TLS handshake, which is enough to be counted. A colon in
// the address selects IPv6.
bool connect_to(const std::string& address, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len;
  if (address.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  int fd = socket(ss.ss_family, SOCK_STREAM, 0);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  close(fd);
  return ok;
}

// connect can succeed in the kernel before the server has accepted and counted the connection, so
// the count may lag. Reaching the deadline isn't reported here; the caller checks the count
// afterwards.
void wait_for_count(HttpsServer& s, int n) {
  auto until = lv_testing::Deadline(std::chrono::seconds(30)).at();
  while (s.connections() < n && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The control for the other tests: their zero counts and missing pictures mean something only if
// the listeners do count and the public site does give full previews.
TEST_F(Guard, ListenersCountAndThePublicStandInWorks) {
  // Has to be the first statement: in the parent the macro returns from the test body, where site_
  // is null and listeners_ is empty.
  RUN_INSIDE_NAMESPACE();
  // Each listener is reachable and counts what reaches it.
  for (size_t i = 0; i < listeners_.size(); ++i) {
    ASSERT_TRUE(connect_to(kRefused[i], site_->port())) << kRefused[i];
    wait_for_count(*listeners_[i], 1);
    EXPECT_EQ(listeners_[i]->connections(), 1) << kRefused[i];
  }
  // A public page, by name and by address, with a redirect and a picture.
  at("/start", http_reply(301, "", "Location: " + site("/page") + "\r\n"));
  at("/page", html_reply("<title>Public</title><meta property=og:image content=/pic.png>"));
  at("/pic.png", http_reply(200, "PNG", "Content-Type: image/png\r\n"));
  // Host names are matched in any case.
  for (const std::string& url : {site("/start"), "https://203.0.113.5:" + port_ + "/page",
                                 "https://PUBLIC.Test:" + port_ + "/page"}) {
    auto p = fetch_link_preview(url);
    ASSERT_TRUE(p.ok()) << url << ": " << p.error().text();
    EXPECT_EQ(p->title, "Public");
    ASSERT_TRUE(p->image) << url;
  }
}

TEST_F(Guard, RefusedTargetsGetNoConnectionDirectlyBehindARedirectOrAsThePicture) {
  RUN_INSIDE_NAMESPACE();
  at("/pic.png", http_reply(200, "PNG", "Content-Type: image/png\r\n"));
  for (const std::string& target : refused_targets()) {
    SCOPED_TRACE(target);
    auto direct = fetch_link_preview(target);
    ASSERT_FALSE(direct.ok());
    EXPECT_TRUE(direct.error().text().starts_with("couldn't fetch the link: "))
        << direct.error().text();
    // The wording is checked because a fetch can fail for other reasons, such as a bad
    // certificate, that would say nothing about the address rule.
    EXPECT_NE(direct.error().text().find("public address"), std::string::npos)
        << direct.error().text();

    at("/redirect", http_reply(302, "", "Location: " + target + "\r\n"));
    auto redirected = fetch_link_preview(site("/redirect"));
    ASSERT_FALSE(redirected.ok());
    EXPECT_NE(redirected.error().text().find("public address"), std::string::npos)
        << redirected.error().text();

    // A refused picture costs the preview its image, not its title: the fetch succeeds and image
    // is empty.
    at("/with-picture",
       html_reply("<title>P</title><meta property=og:image content=\"" + target + "pic.png\">"));
    auto picture = fetch_link_preview(site("/with-picture"));
    ASSERT_TRUE(picture.ok()) << picture.error().text();
    EXPECT_FALSE(picture->image);

    // Here the picture's own address is public and passes; the refusal has to come at the
    // redirect, so the rule must be applied again at each hop.
    at("/pic-redirect", http_reply(307, "", "Location: " + target + "pic.png\r\n"));
    at("/with-moved-picture",
       html_reply("<title>P</title><meta property=og:image content=/pic-redirect>"));
    auto moved = fetch_link_preview(site("/with-moved-picture"));
    ASSERT_TRUE(moved.ok()) << moved.error().text();
    EXPECT_FALSE(moved->image);
    // Checked inside the loop so that a failure carries the trace of the target that caused it.
    EXPECT_EQ(refused_connections(), 0);
  }
  // The public picture itself still comes through.
  at("/with-picture", html_reply("<title>P</title><meta property=og:image content=/pic.png>"));
  auto control = fetch_link_preview(site("/with-picture"));
  ASSERT_TRUE(control.ok());
  EXPECT_TRUE(control->image);
  EXPECT_EQ(refused_connections(), 0);
}

TEST_F(Guard, TheConnectionGoesOnlyToTheAdmittedAddress) {
  RUN_INSIDE_NAMESPACE();
  at("/ok", html_reply("<title>T</title>"));
  auto until = lv_testing::Deadline(std::chrono::seconds(30)).at();
  // A name whose lookup now says 10.213.7.1, admitted as 203.0.113.5: the
  // connection goes where the admission said, never to a second lookup.
  SiteFetch pinned;
  // The certificate also names intranet.test, so the TLS name check passes although the public
  // site is the one that answers.
  pinned.url = "https://intranet.test:" + port_ + "/ok";
  pinned.limit = 1000;
  pinned.deadline = until;
  pinned.admit = [](const std::string& host) -> lv::Result<std::vector<std::string>> {
    EXPECT_EQ(host, "intranet.test");
    return std::vector<std::string>{kPublic};
  };
  auto r = fetch_from_site(pinned);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(site_->connections(), 1);

  // A numeric host needs no lookup, yet another address than the admitted
  // one is never connected to.
  SiteFetch literal = pinned;
  // The copy keeps the limit and deadline of the first fetch. The host is an address other than
  // the admitted one, and the fetch must fail rather than go to either of them: the site's count
  // stays at 1 from the fetch before.
  literal.url = "https://10.213.7.1:" + port_ + "/ok";
  literal.admit = [](const std::string&) -> lv::Result<std::vector<std::string>> {
    return std::vector<std::string>{kPublic};
  };
  auto refused = fetch_from_site(literal);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().text().starts_with("transport: ")) << refused.error().text();
  EXPECT_EQ(refused_connections(), 0);
  EXPECT_EQ(site_->connections(), 1);

  // An admission's refusal is the answer, with nothing connected.
  SiteFetch denied = pinned;
  denied.admit = [](const std::string&) -> lv::Result<std::vector<std::string>> {
    return lv::err("no");
  };
  auto d = fetch_from_site(denied);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(), "no");
  EXPECT_EQ(site_->connections(), 1);
  EXPECT_EQ(refused_connections(), 0);
}

TEST_F(Guard, TheTestSwitchAdmitsLoopbackAndNothingElse) {
  RUN_INSIDE_NAMESPACE();
  set_previews_admit_loopback(true);
  HttpsServer& loopback = *listeners_[3];  // 127.0.0.1
  auto p = fetch_link_preview("https://127.0.0.1:" + port_ + "/");
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->title, "INTERNAL");
  EXPECT_EQ(loopback.connections(), 1);
  // For each address the direct link and the redirect are both tried, because the switch must not
  // loosen the check on a later hop either.
  for (size_t i : {0u, 1u, 2u}) {
    const std::string target = "https://" + url_host(kRefused[i]) + ":" + port_ + "/";
    auto r = fetch_link_preview(target);
    ASSERT_FALSE(r.ok()) << target;
    at("/redirect", http_reply(302, "", "Location: " + target + "\r\n"));
    EXPECT_FALSE(fetch_link_preview(site("/redirect")).ok()) << target;
    EXPECT_EQ(listeners_[i]->connections(), 0) << target;
  }
}

}  // namespace
}  // namespace lorvane
