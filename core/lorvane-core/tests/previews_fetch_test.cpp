// Link previews against an https server on loopback with a CA made for the
// test: pages shaped like real ones, redirects, limits, wrong types and the
// failures of each request. Loopback is admitted through the test switch.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "api.h"
#include "client/previews.h"
#include "client/previews_testing.h"
#include "eventually.h"
#include "lorvane/core.h"
#include "lv/codec.h"
#include "support/https_server.h"

namespace lorvane {
namespace {

using testing::html_reply;
using testing::http_reply;
using testing::HttpsServer;
using testing::RawRequest;
using testing::TestCertificates;

// Link previews are fetched over TLS from servers on loopback, and both the result and the
// requests the server saw are checked. A Site maps paths to complete raw replies; a test builds
// one, fills in its pages and passes its address to fetch_link_preview, or to fetch_preview_page
// where it needs its own time-out. The fixture makes one set of certificates for the suite and
// admits loopback for each test. The extra CA and the loopback switch hold for the whole process,
// so a test that changes the CA has to put it back.
std::string redirect(int status, std::string_view to) {
  return http_reply(status, "", "Location: " + std::string(to) + "\r\n");
}

// A site whose paths answer with fixed replies; anything else is a 404.
class Site {
 public:
  // The handler captures this. Since server_ is initialised last, the lock and the page table
  // exist before any request can reach answer().
  explicit Site(const TestCertificates& certs, std::string address = "127.0.0.1")
      : server_(
            certs, [this](const RawRequest& r) { return answer(r); }, std::move(address)) {}
  // Setting a path again replaces its reply, which the tests that loop over cases rely on.
  void at(const std::string& path, std::string bytes) {
    std::lock_guard<std::mutex> l(mu_);
    pages_[path] = std::move(bytes);
  }
  // An empty path gives the bare origin, port included.
  std::string url(std::string_view path = "/") const {
    return server_.origin() + std::string(path);
  }
  HttpsServer& server() { return server_; }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const RawRequest& r : server_.requests()) out.push_back(r.path);
    return out;
  }

 private:
  // Looks the path up exactly as requested and copies the reply under the lock, so at() may change
  // the table while the server runs.
  std::string answer(const RawRequest& r) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = pages_.find(r.path);
    return it == pages_.end() ? http_reply(404, "no", "Content-Type: text/plain\r\n") : it->second;
  }
  // Guards pages_, which the test fills while the server reads it.
  std::mutex mu_;
  std::map<std::string, std::string> pages_;
  HttpsServer server_;  // last: stops before the pages go
};

// Returns exactly size bytes: the PNG signature and then filler. It isn't a picture that could be
// decoded.
std::string png_of(size_t size) {
  std::string data = "\x89PNG\r\n\x1a\n";
  data.resize(size, 'p');
  return data.substr(0, size);
}

class PreviewFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The certificate covers localhost and both loopback addresses, so a test may reach the server
    // by name or by number.
    certs_ = new TestCertificates(TestCertificates::make({"localhost"}, {"127.0.0.1", "::1"}));
    set_http_extra_ca_file(certs_->ca);
  }
  static void TearDownTestSuite() {
    // The CA setting is dropped before the file it names is deleted.
    set_http_extra_ca_file(std::nullopt);
    std::filesystem::remove_all(certs_->dir);
    delete certs_;
  }
  // Set for each test and cleared after it, so a test may switch it off without affecting the
  // next.
  void SetUp() override { set_previews_admit_loopback(true); }
  void TearDown() override { set_previews_admit_loopback(false); }

  // Static because the suite's set-up and tear-down are static and run once for all its tests.
  static TestCertificates* certs_;
};
TestCertificates* PreviewFetch::certs_ = nullptr;

TEST_F(PreviewFetch, RealShapedPageGivesTitleDescriptionAndRelativePicture) {
  Site site(*certs_);
  const std::string pic = png_of(5000);
  // The page mixes upper and lower case, both attribute orders and character references. Its
  // og:title has to win over the title element, its picture reference has blanks around it, and
  // the tag inside the script must not count.
  site.at("/blog/post.html", html_reply(R"(<!DOCTYPE html>
<html lang="en"><head>
<meta charset="utf-8"><META NAME="viewport" CONTENT="width=device-width">
<title>Ignored because og:title wins</title>
<meta content="A walk &amp; a talk &#8212; notes" name="Description">
<META PROPERTY="OG:TITLE" CONTENT="A &amp; B">
<meta property="og:image" content="  img/pic.png  " />
<script>var s = "<meta name='og:title' content='from script'>";</script>
</head><body><h1>Hello</h1></body></html>)"));
  site.at("/blog/img/pic.png", http_reply(200, pic, "Content-Type: image/png\r\n"));
  auto p = fetch_link_preview(site.url("/blog/post.html"));
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->url, site.url("/blog/post.html"));
  EXPECT_EQ(p->title, "A & B");
  // The reference &#8212; is U+2014, which is E2 80 94 in UTF-8.
  EXPECT_EQ(p->desc, "A walk & a talk \xE2\x80\x94 notes");
  ASSERT_TRUE(p->image);
  EXPECT_EQ(p->image->mime, "image/png");
  EXPECT_EQ(std::string(p->image->data.begin(), p->image->data.end()), pic);

  auto requests = site.server().requests();
  // One request for the page and one for its picture, in that order.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("User-Agent"), "Lorvane link preview");
  EXPECT_EQ(requests[0].header("Accept"), "text/html,application/xhtml+xml");
  // img/pic.png resolved against /blog/post.html, with the blanks trimmed.
  EXPECT_EQ(requests[1].path, "/blog/img/pic.png");
  EXPECT_EQ(requests[1].header("Accept"), "image/png,image/jpeg,image/webp,image/gif");
}

TEST_F(PreviewFetch, PictureReferencesOfEveryShape) {
  Site site(*certs_);
  const std::string origin = site.url("");
  // The host with its port, cut out of the origin for the references that bring their own scheme
  // or none.
  const std::string host = origin.substr(std::string("https://").size());
  site.at("/abs.png", http_reply(200, "ABS", "Content-Type: image/gif\r\n"));
  site.at("/d/rel.webp", http_reply(200, "REL", "Content-Type: image/webp\r\n"));
  // The parameter after the semicolon must not keep the type from being recognised.
  site.at("/proto.jpg", http_reply(200, "PROTO", "Content-Type: image/jpeg; q=1\r\n"));
  site.at("/moved.png", redirect(302, "/abs.png"));
  site.at("/svg", http_reply(200, "<svg/>", "Content-Type: image/svg+xml\r\n"));
  site.at("/empty.png", http_reply(200, "", "Content-Type: image/png\r\n"));
  site.at("/plain", http_reply(200, "x", "Content-Type: text/plain\r\n"));
  // The limit of 1,000,000 bytes is inclusive: this picture is taken, and the one a byte longer is
  // dropped.
  site.at("/exact.png", http_reply(200, png_of(1'000'000), "Content-Type: image/png\r\n"));
  site.at("/over.png", http_reply(200, png_of(1'000'001), "Content-Type: image/png\r\n"));
  struct Case {
    std::string ref;
    std::optional<std::string> data;  // the picture's bytes, or none
  } cases[] = {
      {origin + "/abs.png", "ABS"},
      {"rel.webp", "REL"},
      {"//" + host + "/proto.jpg", "PROTO"},
      {"/moved.png", "ABS"},
      {"/svg", std::nullopt},
      {"/empty.png", std::nullopt},
      {"/plain", std::nullopt},
      {"/missing.png", std::nullopt},
      {"/exact.png", png_of(1'000'000)},
      {"/over.png", std::nullopt},
      {"data:image/png;base64,iVBORw0KGgo=", std::nullopt},
      {"http://" + host + "/abs.png", std::nullopt},
  };
  for (const Case& c : cases) {
    // The page lies under /d/, so rel.webp leads to /d/rel.webp, while a reference starting with
    // // takes over the page's https.
    site.at("/d/page",
            html_reply("<title>T</title><meta property=og:image content=\"" + c.ref + "\">"));
    auto p = fetch_link_preview(site.url("/d/page"));
    // A picture that can't be used costs only the picture; the preview itself still succeeds.
    ASSERT_TRUE(p.ok()) << c.ref << ": " << p.error().text();
    ASSERT_EQ(p->image.has_value(), c.data.has_value()) << c.ref;
    if (c.data) {
      EXPECT_EQ(std::string(p->image->data.begin(), p->image->data.end()), *c.data) << c.ref;
    }
  }
  // The http reference is the last case, so a request for it would have come after the page's.
  EXPECT_EQ(site.server().requests().back().path,
            "/d/page");  // the http picture was never asked for
}

TEST_F(PreviewFetch, ContentTypesDecideWhatIsAWebPage) {
  Site site(*certs_);
  const std::string page = "<title>T</title>";
  struct Case {
    std::string headers;
    // Upper case and parameters are fine, but a missing type isn't a web page, and text/htmlx
    // shows that a matching beginning isn't enough.
    bool web_page;
  } cases[] = {
      {"Content-Type: text/html; charset=utf-8\r\n", true},
      {"Content-Type: TEXT/HTML\r\n", true},
      {"Content-Type: application/xhtml+xml\r\n", true},
      {"Content-Type: text/plain\r\n", false},
      {"", false},
      {"Content-Type: application/json\r\n", false},
      {"Content-Type: text/htmlx\r\n", false},
  };
  for (const Case& c : cases) {
    site.at("/", http_reply(200, page, c.headers));
    auto p = fetch_link_preview(site.url());
    if (c.web_page) {
      ASSERT_TRUE(p.ok()) << c.headers << p.error().text();
      EXPECT_EQ(p->title, "T");
    } else {
      ASSERT_FALSE(p.ok()) << c.headers;
      EXPECT_EQ(p.error().text(), "the link isn't a web page") << c.headers;
    }
  }
}

TEST_F(PreviewFetch, RedirectsAreFollowedUpToFourAndPicturesResolveAgainstTheFinalPage) {
  Site site(*certs_);
  // The path from /r1 takes exactly four redirects (/r2, /r3, /r4, then the post), with relative
  // and absolute targets. Starting at /r0 makes it five.
  site.at("/r1", redirect(301, "/r2"));
  site.at("/r2", redirect(302, site.url("/r3")));
  site.at("/r3", redirect(307, "/r4"));
  site.at("/r4", redirect(308, "/blog/post.html"));
  site.at("/r0", redirect(303, "/r1"));
  site.at(
      "/blog/post.html",
      html_reply(
          R"(<meta property="og:title" content="Final"><meta property="og:image" content="img/p.png">)"));
  site.at("/blog/img/p.png", http_reply(200, "PIC", "Content-Type: image/png\r\n"));
  // This is where img/p.png would lead if it were resolved against /r1 instead of the final page.
  site.at("/img/p.png", http_reply(200, "WRONG", "Content-Type: image/png\r\n"));

  auto four = fetch_link_preview(site.url("/r1"));
  ASSERT_TRUE(four.ok()) << four.error().text();
  // The preview keeps the address that was asked for, not the one the redirects ended at.
  EXPECT_EQ(four->url, site.url("/r1"));
  EXPECT_EQ(four->title, "Final");
  ASSERT_TRUE(four->image);
  EXPECT_EQ(std::string(four->image->data.begin(), four->image->data.end()), "PIC");

  auto five = fetch_link_preview(site.url("/r0"));
  ASSERT_FALSE(five.ok());
  EXPECT_EQ(five.error().text(), "couldn't fetch the link: more than 4 redirects");

  // The target is refused for its scheme, so nothing has to listen there.
  site.at("/to-http", redirect(301, "http://127.0.0.1:1/"));
  auto http = fetch_link_preview(site.url("/to-http"));
  ASSERT_FALSE(http.ok());
  EXPECT_EQ(http.error().text(),
            "couldn't fetch the link: a redirect to \"http://127.0.0.1:1/\", which isn't https");
}

TEST_F(PreviewFetch, LongPagesAreCutNotRefused) {
  Site site(*certs_);
  const std::string head = "<title>Early</title>";
  // With the title's 20 bytes the page has 600,020, well over the 524,288 that are read.
  std::string long_page = head + std::string(600'000, 'x');
  site.at("/long", html_reply(long_page));
  auto p = fetch_link_preview(site.url("/long"));
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->title, "Early");

  // A title that starts beyond the first 524,288 bytes is never seen; one
  // that ends exactly there still is.
  std::string late = std::string(524'288, ' ') + "<title>Late</title>";
  site.at("/late", html_reply(late));
  auto l = fetch_link_preview(site.url("/late"));
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().text(), "the page has no title");
  std::string edge = "<title>Edge</title>";
  // The title element is 19 bytes long, so 524,269 blanks make it end exactly at the limit. The
  // description after it falls outside.
  edge = std::string(524'288 - edge.size(), ' ') + edge + "<meta name=description content=after>";
  site.at("/edge", html_reply(edge));
  auto e = fetch_link_preview(site.url("/edge"));
  ASSERT_TRUE(e.ok()) << e.error().text();
  EXPECT_EQ(e->title, "Edge");
  // Empty because the tag lies past the cut, which shows that the page really was cut there.
  EXPECT_EQ(e->desc, "");
}

TEST_F(PreviewFetch, TextIsReadAsUtf8AndBlankTitlesFallBack) {
  Site site(*certs_);
  // E9 is é in Latin-1 but incomplete as UTF-8, so it becomes U+FFFD (EF BF BD), while the valid
  // four-byte emoji stays as it is.
  site.at("/bad-utf8", html_reply("<title>caf\xE9 \xF0\x9F\x98\x80</title>"));
  auto p = fetch_link_preview(site.url("/bad-utf8"));
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->title, "caf\xEF\xBF\xBD \xF0\x9F\x98\x80");

  // The title is only blanks and there is no title element, yet the description is enough for a
  // preview with an empty title.
  site.at(
      "/desc-only",
      html_reply(
          R"(<meta property="og:title" content="   "><meta name="description" content=" Only this ">)"));
  auto d = fetch_link_preview(site.url("/desc-only"));
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->title, "");
  EXPECT_EQ(d->desc, "Only this");
  EXPECT_FALSE(d->image);

  // With neither a title nor a description there is nothing to show, and the fetch fails.
  site.at("/nothing", html_reply("<p>no title at all</p>"));
  auto n = fetch_link_preview(site.url("/nothing"));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "the page has no title");
}

TEST_F(PreviewFetch, RequestFailuresAreFetchErrorsAndABrokenBodyIsItsOwn) {
  Site site(*certs_);
  // The reply is typed as HTML, so it is the status alone that makes this fail.
  site.at("/gone", http_reply(410, "gone", "Content-Type: text/html\r\n"));
  auto gone = fetch_link_preview(site.url("/gone"));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), "couldn't fetch the link: the site answered with status 410");

  // The connection ends 10 bytes into a body announced as 1,000.
  site.at("/cut",
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1000\r\n\r\n<title>x</");
  auto cut = fetch_link_preview(site.url("/cut"));
  ASSERT_FALSE(cut.ok());
  // A body that breaks off keeps its bare transport error, without the "couldn't fetch the link"
  // that request failures carry.
  EXPECT_TRUE(cut.error().text().starts_with("transport: ")) << cut.error().text();

  // Nothing listens on the port any more.
  std::string closed;
  {
    // The inner scope ends the server and frees its port; the address is copied out before that.
    Site gone_site(*certs_);
    closed = gone_site.url("/");
  }
  auto refused = fetch_link_preview(closed);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().text().starts_with("couldn't fetch the link: transport: "))
      << refused.error().text();
}

TEST_F(PreviewFetch, CertificatesAreChecked) {
  // A certificate from the test CA, but for another name.
  TestCertificates other = TestCertificates::make({"elsewhere.test"}, {});
  // Trusting the other CA leaves the name as the only thing wrong: the certificate is for
  // elsewhere.test, and the address is 127.0.0.1.
  set_http_extra_ca_file(other.ca);
  {
    HttpsServer server(other, [](const RawRequest&) { return html_reply("<title>T</title>"); });
    auto p = fetch_link_preview(server.origin() + "/");
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(p.error().text().starts_with("couldn't fetch the link: transport: "))
        << p.error().text();
  }
  // Put back before the other certificates are deleted, so the setting doesn't name a missing
  // file. It also leaves the CA made next untrusted.
  set_http_extra_ca_file(certs_->ca);
  std::filesystem::remove_all(other.dir);
  // Served with the right name, but by a CA nobody trusts.
  TestCertificates untrusted = TestCertificates::make({"localhost"}, {"127.0.0.1"});
  HttpsServer server(untrusted, [](const RawRequest&) { return html_reply("<title>T</title>"); });
  auto p = fetch_link_preview(server.origin() + "/");
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().text().starts_with("couldn't fetch the link: transport: "))
      << p.error().text();
  std::filesystem::remove_all(untrusted.dir);
}

TEST_F(PreviewFetch, EveryRequestEndsByItsDeadline) {
  // A copy of the agent with a shorter time-out keeps the test quick. fetch_link_preview takes no
  // agent, hence the calls one level down.
  PreviewAgent agent = preview_agent();
  agent.timeout = std::chrono::milliseconds(1500);
  Site site(*certs_);
  site.at("/slow",
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1000\r\n\r\n<title>");
  // The server keeps the connection open after its partial reply. Closing it would be a broken
  // body, not a time-out.
  site.server().stall_after_reply(true);
  auto start = std::chrono::steady_clock::now();
  auto body = fetch_preview_page(agent, site.url("/slow"), kPageAccept, kPageLimit);
  ASSERT_FALSE(body.ok());
  // Part of the body had already arrived, but running out of time must still not count as
  // kSiteBodyError.
  EXPECT_FALSE(body.error().is(kSiteBodyError)) << "a time-out is the request's failure";
  site.server().stall_after_reply(false);

  Site mute(*certs_);
  // This server never answers, so the wait is already in the handshake and no reply ever starts.
  mute.server().silent(true);
  auto handshake = fetch_preview_page(agent, mute.url("/"), kPageAccept, kPageLimit);
  ASSERT_FALSE(handshake.ok());
  // The agent's time-outs end both; the bound only tells a hang from them.
  auto took = std::chrono::steady_clock::now() - start;
  // The time runs from before the first fetch, so the bound covers both.
  EXPECT_LT(took, lv_testing::scaled(std::chrono::seconds(60)));
}

TEST_F(PreviewFetch, TheCommandWaitsTenSecondsAtMost) {
  Site mute(*certs_);
  mute.server().silent(true);
  auto start = std::chrono::steady_clock::now();
  auto p = fetch_link_preview(mute.url("/"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().text().starts_with("couldn't fetch the link: transport: "))
      << p.error().text();
  // The lower bound sits half a second under the ten, which leaves room for timer slack but still
  // shows that the command didn't give up early.
  EXPECT_GE(took, std::chrono::milliseconds(9'500));
  // The command's ten seconds end it; the bound only tells a hang (or a
  // second wait of its own) from them.
  EXPECT_LT(took, lv_testing::scaled(std::chrono::seconds(30)));
}

TEST_F(PreviewFetch, WithoutTheSwitchLoopbackIsRefusedUnreached) {
  // Undoes what SetUp switched on; TearDown switches it off again without harm.
  set_previews_admit_loopback(false);
  Site site(*certs_);
  site.at("/", html_reply("<title>T</title>"));
  // The address is tried as a number and as a name, so the check has to look at what localhost
  // resolves to as well.
  for (const std::string& url :
       {site.url("/"), "https://localhost:" + std::to_string(site.server().port()) + "/"}) {
    auto p = fetch_link_preview(url);
    ASSERT_FALSE(p.ok()) << url;
    EXPECT_TRUE(p.error().text().starts_with("couldn't fetch the link: ")) << p.error().text();
    EXPECT_TRUE(p.error().text().ends_with("isn't a public address")) << p.error().text();
  }
  // No connection was even opened, so the refusal comes before the handshake and not after it.
  EXPECT_EQ(site.server().connections(), 0);
}

TEST_F(PreviewFetch, TheCommandRowAndTheProgramEntryAnswerTheBridgeReply) {
  Site site(*certs_);
  site.at(
      "/",
      html_reply(
          R"(<meta property="og:title" content="T"><meta name="description" content="D"><meta property="og:image" content="/p.png">)"));
  site.at("/p.png", http_reply(200, "\x89PNG!", "Content-Type: image/png\r\n"));
  char tmpl[] = "/tmp/lorvane-preview-client-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  auto entry_point = core::make_core(std::nullopt);
  core::ClientPtr client = entry_point->new_client(tmpl);  // no account: the command needs none
  const nlohmann::json args = {{"url", site.url("/")}};
  // Both ways in have to give this same object, with the picture's bytes in base64.
  const nlohmann::json expected = {
      {"url", site.url("/")},
      {"title", "T"},
      {"desc", "D"},
      {"image",
       {{"mime", "image/png"},
        {"data", lv::base64_encode(lv::view(std::string_view("\x89PNG!")))}}}};
  auto row = core::value_of(entry_point->dispatch_command(*client, "link_preview", args));
  ASSERT_TRUE(row.ok()) << row.error().text();
  EXPECT_EQ(*row, expected);
  // The five bytes 89 50 4E 47 21 encode as iVBO for the first three and RyE= for the last two.
  EXPECT_EQ((*row)["image"]["data"], "iVBORyE=");
  // The program entry takes the same arguments but needs no client.
  auto entry = entry_point->fetch_link_preview(args);
  ASSERT_TRUE(entry.ok()) << entry.error().text();
  EXPECT_EQ(*entry, expected);

  site.at("/", html_reply("<title>No picture</title>"));
  auto bare = entry_point->fetch_link_preview(args);
  ASSERT_TRUE(bare.ok());
  // A page without a picture gives a null image.
  EXPECT_TRUE((*bare)["image"].is_null());

  // A missing url, one that isn't a string, and arguments that aren't an object all get the same
  // message.
  for (const nlohmann::json& bad :
       {nlohmann::json::object(), nlohmann::json{{"url", 5}}, nlohmann::json::array()}) {
    auto r = entry_point->dispatch_command(*client, "link_preview", bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "missing argument \"url\"");
  }
  // The client is released before the folder it was opened on is deleted.
  client.reset();
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace lorvane
