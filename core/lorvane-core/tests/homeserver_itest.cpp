// Two federated loopback homeservers start, publish their documents and know
// each other.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "support/homeserver.h"

namespace {

// Fetches pages with libcurl from two loopback homeservers to see that they run, describe
// themselves and reach each other. get() returns a Reply whose status stays 0 unless the transfer
// completes, so an unreachable server fails the status checks. The second server is built from the
// first and so has to come after it.
struct Reply {
  long status = 0;
  std::string body;
};

// libcurl may deliver a body in several pieces, so each is appended. Returning anything but the
// full byte count would make it end the transfer with an error.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Reply get(const std::string& url) {
  Reply r;
  CURL* curl = curl_easy_init();
  if (!curl) return r;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  // The asterisk turns proxies off for every host, so one set in the environment can't catch these
  // loopback requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(curl);
  return r;
}

TEST(TestHomeserver, TwoFederatedInstancesServeTheirDocuments) {
  lorvane::TestHomeserver a("alpha.test");
  ASSERT_TRUE(a.ok()) << a.error();
  lorvane::TestHomeserver b("beta.test", a);
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_NE(a.url(), b.url());
  EXPECT_EQ(a.url().rfind("http://127.0.0.1:", 0), 0u);

  for (const auto* hs : {&a, &b}) {
    Reply doc = get(hs->url() + "/.well-known/gostavel/server");
    EXPECT_EQ(doc.status, 200);
    EXPECT_NE(doc.body.find("\"name\":\"" + hs->name() + "\""), std::string::npos) << doc.body;
    EXPECT_NE(doc.body.find("\"client\":\"" + hs->api() + "\""), std::string::npos) << doc.body;
    EXPECT_NE(doc.body.find("\"keys\":[{\"kid\":"), std::string::npos) << doc.body;
  }

  // Each resolves handles of the other's domain through federation: an
  // unknown handle there is a 404 from the peer, not a local refusal.
  Reply far = get(b.api() + "resolve/nobody.alpha.test");
  EXPECT_EQ(far.status, 404);
  EXPECT_NE(far.body.find("unknown-handle"), std::string::npos) << far.body;

  b.stop();
  EXPECT_FALSE(b.ok());
  EXPECT_EQ(get(a.url() + "/.well-known/gostavel/server").status, 200);
}

}  // namespace
