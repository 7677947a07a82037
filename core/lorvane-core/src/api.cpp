/*
 * Carries the client's HTTP traffic: sends requests through curl, checks where they may go, and
 * turns replies into JSON or tagged errors. An API call gets its base from client_api_base, which
 * reads the server document on first use, then goes through http_request, which runs one_hop once
 * per redirect step, and read_api_reply. fetch_from_site shares one_hop but adds a size limit, a
 * deadline and a list of admitted addresses, and follows no redirect. Process-wide state is the
 * atomic clock offset, plus the CA file and test host map under one mutex.
 */
#include "api.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "progress.h"

namespace lorvane {

// ---- Session and errors

ApiSession new_api_session(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  // Trailing slashes are gone by now because fetch_server_document appends a path that begins with
  // one.
  ApiSession s;
  s.server_ = std::string(server);
  return s;
}

// Gives "404 not-found: no such item", or just "404 not-found" when the message is empty.
std::string ApiError::display() const {
  std::string out = std::to_string(status) + " " + code;
  if (!msg.empty()) out += ": " + msg;
  return out;
}

std::string ApiError::debug() const {
  return "ApiError { status: " + std::to_string(status) + ", code: " + json_quoted(code) +
         ", msg: " + json_quoted(msg) + " }";
}

lv::Error make_api_error(ApiError e) {
  // The text is taken before e is moved into the payload; inside one call the order of the two
  // would not be fixed.
  std::string text = e.display();
  return lv::Error::tagged(kApiErrorKind, std::move(text), std::move(e));
}

// Null for any error that make_api_error didn't tag, such as a transport failure, so callers must
// test the pointer before reading a status or code.
const ApiError* api_error_of(const lv::Error& e) {
  return e.is(kApiErrorKind) ? e.payload<ApiError>() : nullptr;
}

bool is_clock_skew_error(const lv::Error& e) {
  const ApiError* a = api_error_of(e);
  return a && a->code == "clock-skew";
}

std::string_view default_error_code() { return "unknown"; }

// ---- Clock

namespace {
// Seconds to add to the local clock to get the server's time. It stands alone and guards no other
// data, so relaxed loads and stores are enough.
std::atomic<int64_t> g_clock_offset{0};
}

uint64_t unix_now() {
  auto t = std::chrono::system_clock::now().time_since_epoch();
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

int64_t clock_offset() { return g_clock_offset.load(std::memory_order_relaxed); }
void set_clock_offset(int64_t seconds) { g_clock_offset.store(seconds, std::memory_order_relaxed); }

uint64_t server_now() {
  // Both terms are far inside int64 for any real clock; saturate anyway.
  int64_t local = static_cast<int64_t>(std::min<uint64_t>(unix_now(), INT64_MAX / 2));
  int64_t off = clock_offset();
  int64_t sum;
  // local is never negative here, so the sum can only overflow upwards. A sum below zero is raised
  // to 0 by the return.
  if (__builtin_add_overflow(local, off, &sum)) sum = off > 0 ? INT64_MAX : 0;
  return sum > 0 ? static_cast<uint64_t>(sum) : 0;
}

// Puts a difference in seconds into words; positive means ahead. Each unit takes over at one and a
// half of itself and rounds to the nearest: 89 stays "89 seconds", 90 gives (90 + 30) / 60 = "2
// minutes", 5400 gives "2 hours" and 129600 gives "2 days". The singular therefore occurs only for
// one second.
std::string describe_clock_skew(int64_t d) {
  // Negating in unsigned arithmetic keeps the lowest int64 value defined, which -d would not.
  uint64_t m = d < 0 ? uint64_t(0) - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  uint64_t n;
  const char* unit;
  if (m < 90) {
    n = m, unit = "second";
  } else if (m < 5400) {
    n = (m + 30) / 60, unit = "minute";
  } else if (m < 129600) {
    n = (m + 1800) / 3600, unit = "hour";
  } else {
    n = m / 86400 + ((m % 86400) + 43200) / 86400, unit = "day";
  }
  std::string out = std::to_string(n) + " " + unit;
  if (n != 1) out += "s";
  out += d > 0 ? " ahead of" : " behind";
  return out;
}

// ---- Transport

namespace {

// curl's global set-up has to come before its other calls, so url_transport_allowed, http_request
// and fetch_from_site each pass through this flag first.
std::once_flag g_curl_once;
// Guards g_extra_ca and g_test_hosts, which one_hop reads while the setters may be replacing them.
std::mutex g_ca_mutex;
std::optional<std::filesystem::path> g_extra_ca;
std::map<std::string, uint16_t> g_test_hosts;  // lower-case name -> loopback port

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct UrlParts {
  std::string scheme, host;
};

// Parses with curl's own URL parser, so the scheme and host judged here are those curl would read
// from the same text. No flag asks curl to guess a scheme, so a bare host name yields nothing.
std::optional<UrlParts> split_url(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> h(curl_url());
  if (!h) return std::nullopt;
  std::string copy(url);
  if (curl_url_set(h.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  for (auto [part, out] :
       {std::pair{CURLUPART_SCHEME, &parts.scheme}, {CURLUPART_HOST, &parts.host}}) {
    char* v = nullptr;
    if (curl_url_get(h.get(), part, &v, 0) != CURLUE_OK) return std::nullopt;
    *out = v;
    // curl allocated this string, so curl has to free it; the copy above is what the caller keeps.
    curl_free(v);
  }
  return parts;
}

bool is_loopback_host(const std::string& host) {
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  if (host == "[::1]") return true;
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
    return (ntohl(a.s_addr) >> 24) == 127;
  }
  return false;
}

// Owns a curl string list. curl doesn't copy such a list when it is set as an option, so the
// object has to live until the transfer is over.
struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    // On failure append returns null and leaves the old list as it was; storing the null would
    // lose that list.
    curl_slist* n = curl_slist_append(list, line.c_str());
    if (!n) return false;
    list = n;
    return true;
  }
};

// Collects a reply body for write_body. Past the limit, cut_at_limit decides the outcome: keep the
// first part and set cut, or set too_large so that one_hop reports an error.
struct Sink {
  lv::Bytes body;
  size_t limit = kMaxReplyBytes;
  bool cut_at_limit = false;  // keep the first `limit` bytes instead of refusing
  bool too_large = false;
  bool cut = false;
};

size_t write_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  // A body of exactly limit bytes still fits. With a limit of 10, 8 bytes held and 5 arriving, the
  // cutting mode takes 2 more and sets cut.
  if (sink->body.size() + len > sink->limit) {
    if (sink->cut_at_limit) {
      sink->body.insert(sink->body.end(), reinterpret_cast<uint8_t*>(data),
                        reinterpret_cast<uint8_t*>(data) + (sink->limit - sink->body.size()));
      sink->cut = true;
    } else {
      sink->too_large = true;
    }
    return 0;  // aborts the transfer
  }
  sink->body.insert(sink->body.end(), reinterpret_cast<uint8_t*>(data),
                    reinterpret_cast<uint8_t*>(data) + len);
  return len;
}

lv::Error too_large_error() {
  return lv::err("the server's reply is larger than " + std::to_string(kMaxReplyBytes) + " bytes");
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// What one request brought back, before any redirect is followed. location is set only for the
// redirect statuses one_hop knows.
struct Hop {
  uint16_t status = 0;
  lv::Bytes body;
  bool cut = false;
  std::optional<std::string> location;
  std::optional<std::string> content_type;
};

// The one numeric address of a socket address, for comparing.
std::optional<std::string> numeric_address(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    if (!inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text))
      return std::nullopt;
  } else if (sa->sa_family == AF_INET6) {
    if (!inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text,
                   sizeof text))
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  return std::string(text);
}

// Site fetches: how much of the body is kept, the deadline, and the only
// addresses a connection may go to.
struct HopLimits {
  // Must be filled by the caller: the default of 0 would cut the body at its first byte.
  size_t limit = 0;
  long timeout_ms = 1;
  std::string resolve;                 // "host:port:addr,addr" for curl's cache
  std::vector<std::string> addresses;  // as inet_ntop writes them
};

// Opens a socket only to an admitted address: whatever curl looked up or
// cached, nothing else is ever connected to.
curl_socket_t open_admitted_socket(void* user, curlsocktype purpose, curl_sockaddr* a) {
  const auto* limits = static_cast<const HopLimits*>(user);
  // Returning CURL_SOCKET_BAD makes curl treat this address as a failed connection, so a refusal
  // reaches the caller as a transport error.
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto addr = numeric_address(&a->addr);
  // Compares text, which works because both sides are in inet_ntop's spelling; an admitted address
  // written another way would not match.
  if (!addr || std::find(limits->addresses.begin(), limits->addresses.end(), *addr) ==
                   limits->addresses.end())
    return CURL_SOCKET_BAD;
  return socket(a->family, a->socktype, a->protocol);
}

// Sorts curl's result codes into the error kinds that callers and is_passing_failure tell apart.
// The time-out code covers the connect limit, the stalled-transfer limit and the overall deadline
// alike.
const char* transport_kind(CURLcode rc, const char* errbuf) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kTransportResolve;
    case CURLE_COULDNT_CONNECT:
      return kTransportConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return kTransportTimeout;
    case CURLE_SSL_CONNECT_ERROR: {
      // OpenSSL's reasons when the first bytes back are an HTTP reply rather
      // than a TLS record: nothing but its text tells this case apart.
      std::string_view why(errbuf);
      if (why.find("wrong version number") != std::string_view::npos ||
          why.find("packet length too long") != std::string_view::npos)
        return kTransportPlainHttp;
      return kTransportTls;
    }
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return kTransportTls;
    default:
      return kTransportError;
  }
}

// A watched transfer (see progress.h) reports the bytes sent or received and
// stops when the person stops it.
int report_transfer(void*, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                    curl_off_t ulnow) {
  // An upload total above zero makes this an upload; otherwise the download is reported, with a
  // size of 0 while curl doesn't know it. A non-zero return makes curl stop, and one_hop turns
  // that into transfer_cancelled.
  const bool up = ultotal > 0;
  const curl_off_t moved = up ? ulnow : dlnow, size = up ? ultotal : dltotal;
  return transfer_moved(static_cast<uint64_t>(std::max<curl_off_t>(moved, 0)),
                        static_cast<uint64_t>(std::max<curl_off_t>(size, 0)))
             ? 0
             : 1;
}

// Sends one request and reads one reply without following redirects. With site set it is a site
// fetch: https only, an overall deadline, admitted addresses and a body cut at the limit. Without
// it, http is also possible, an oversized reply is an error, and http_request must have checked
// the URL beforehand.
lv::Result<Hop> one_hop(std::string_view method, const std::string& url, const HttpHeaders& headers,
                        const std::optional<lv::ByteView>& body, const HopLimits* site = nullptr) {
  std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
  if (!c) return lv::err("transport: couldn't start an HTTP request");
  CURL* h = c.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  Slist resolve;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, site ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by hand
  curl_easy_setopt(h, CURLOPT_PROXY, "");           // no proxy, whatever the environment says
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  // Read and write time-outs: abort when no byte moved for 30 s.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (site) {
    sink.limit = site->limit;
    sink.cut_at_limit = true;
    // To curl a time-out of 0 means no limit at all, so at least one millisecond is passed.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(site->timeout_ms, 1L));
    if (!site->resolve.empty()) {
      if (!resolve.add(site->resolve)) return lv::err("transport: out of memory");
      curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.list);
    }
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_admitted_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, site);
  } else {
    // Lets curl refuse early when the server announces too large a size. A reply of unannounced
    // length is stopped by write_body instead.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // curl leaves its progress callback uncalled unless NOPROGRESS is turned off, so both options
  // are needed.
  if (transfer_watched()) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, report_transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  Slist connect_to;
  {
    // Held while the settings are read and copied into the handle, and released before the
    // transfer, so a slow request doesn't block the setters.
    std::lock_guard<std::mutex> lock(g_ca_mutex);
    if (g_extra_ca) curl_easy_setopt(h, CURLOPT_CAINFO, g_extra_ca->c_str());
    // Site fetches keep their own address checks; only the plain agent
    // follows the tests' host map.
    if (!site && !g_test_hosts.empty()) {
      if (auto parts = split_url(url)) {
        auto it = g_test_hosts.find(ascii_lower(parts->host));
        if (it != g_test_hosts.end()) {
          if (!connect_to.add(parts->host + "::127.0.0.1:" + std::to_string(it->second)))
            return lv::err("transport: out of memory");
          curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.list);
        }
      }
    }
  }

  Slist list;
  bool has_type = false;
  for (const auto& [name, value] : headers) {
    if (strcasecmp(name.c_str(), "Content-Type") == 0) has_type = true;
    // A header with an empty value must be written "Name;" for curl to send it; "Name:" would tell
    // curl to leave that header out.
    if (!list.add(value.empty() ? name + ";" : name + ": " + value))
      return lv::err("transport: out of memory");
  }
  if (body) {
    // curl would otherwise add a form media type and a 100-continue wait.
    if (!has_type) list.add("Content-Type:");
    list.add("Expect:");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list);

  std::string m(method);
  static const char empty[] = "";
  // Everything but a GET without a body takes the post path, even with nothing to send. Methods
  // other than POST then only replace the method word on the request line.
  if (method == "GET" && !body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    // An explicit size lets the body hold zero bytes, since curl would otherwise measure it as a C
    // string.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body ? body->size() : 0));
    // curl keeps this pointer without copying, so the body must stay alive until the transfer
    // ends. A null pointer would make curl ask its read callback for data, hence the empty string.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS,
                     body && !body->empty() ? reinterpret_cast<const char*>(body->data()) : empty);
  }
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Stopping at the limit makes curl report a write error although the kept part is wanted, so a
  // cut body continues as a success.
  if (rc != CURLE_OK && !sink.cut) {
    // Tested first because write_body's own abort arrives as a plain write error, which would
    // otherwise be reported as a general transport failure.
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) return too_large_error();
    if (rc == CURLE_ABORTED_BY_CALLBACK) return transfer_cancelled();
    std::string text = std::string("transport: ") + (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    // A status above 0 means the site had begun to answer, so the failure lies in the rest of the
    // reply. A time-out keeps its own kind even then.
    if (site && status > 0 && rc != CURLE_OPERATION_TIMEDOUT)
      return lv::Error::tagged(kSiteBodyError, std::move(text));
    return lv::Error::tagged(transport_kind(rc, errbuf), std::move(text));
  }
  Hop hop;
  hop.status = static_cast<uint16_t>(status);
  hop.cut = sink.cut;
  char* type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
    hop.content_type = type;
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    char* loc = nullptr;
    // curl gives the target as an absolute URL, with a relative Location already resolved against
    // the current one, so http_request can use it unchanged.
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) hop.location = loc;
  }
  hop.body = std::move(sink.body);
  return hop;
}

}  // namespace

// Takes effect for requests that reach one_hop's locked section afterwards; an empty optional
// leaves curl's default CA setting in place.
void set_http_extra_ca_file(std::optional<std::filesystem::path> pem_file) {
  std::lock_guard<std::mutex> lock(g_ca_mutex);
  g_extra_ca = std::move(pem_file);
}

void set_http_test_hosts(const std::map<std::string, uint16_t>& hosts) {
  // Built before the lock is taken. The whole map is replaced, so hosts from an earlier call are
  // dropped and an empty map turns the redirection off. Keys are lower-cased because one_hop looks
  // them up that way.
  std::map<std::string, uint16_t> lowered;
  for (auto& [name, port] : hosts) lowered.emplace(ascii_lower(name), port);
  std::lock_guard<std::mutex> lock(g_ca_mutex);
  g_test_hosts = std::move(lowered);
}

// https passes for any host, http only for a loopback one. A URL that curl can't parse is refused.
bool url_transport_allowed(std::string_view url) {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto parts = split_url(url);
  if (!parts) return false;
  if (strcasecmp(parts->scheme.c_str(), "https") == 0) return true;
  return strcasecmp(parts->scheme.c_str(), "http") == 0 && is_loopback_host(parts->host);
}

// Runs one_hop until a reply has no redirect target. The body is only a view, so its bytes must
// outlive the call. A redirect status without a usable location is returned as an ordinary reply.
lv::Result<HttpReply> http_request(std::string_view method, std::string_view url,
                                   const HttpHeaders& headers, std::optional<lv::ByteView> body) {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  constexpr int kMaxRedirects = 5;
  std::string current(url);
  std::string m(method);
  HttpHeaders hdrs = headers;
  for (int redirects = 0;; ++redirects) {
    // Checked at every step, not just the first, so a redirect can't lead from https to plain http
    // on a remote host.
    if (!url_transport_allowed(current)) {
      return lv::Error::tagged(kTransportInsecure,
                               "transport: refusing " + json_quoted(current) +
                                   ": only https, or http to a loopback address, is allowed");
    }
    Hop hop = LV_TRY(one_hop(m, current, hdrs, body));
    if (!hop.location) return HttpReply{hop.status, std::move(hop.body)};
    // redirects counts those already followed: five are allowed, making six requests at most, and
    // a sixth redirect is an error.
    if (redirects == kMaxRedirects) {
      return lv::err("transport: more than " + std::to_string(kMaxRedirects) + " redirects");
    }
    // The token is for the server the caller named, never for where it points.
    std::erase_if(hdrs,
                  [](const auto& h) { return strcasecmp(h.first.c_str(), "Authorization") == 0; });
    // These cases go on as a GET, so the body and its media type are dropped together. After 307
    // or 308 the same method and body are sent again.
    if (hop.status == 303 || ((hop.status == 301 || hop.status == 302) && m == "POST")) {
      m = "GET";
      body.reset();
      std::erase_if(hdrs,
                    [](const auto& h) { return strcasecmp(h.first.c_str(), "Content-Type") == 0; });
    }
    current = *hop.location;
  }
}

// Fetches one https URL for a caller that decides, through admit, which addresses may be reached.
// Redirects aren't followed: location is handed back, so the caller can put the next URL through
// the same checks. A body over the limit comes back shortened with cut set.
lv::Result<SiteReply> fetch_from_site(const SiteFetch& request) {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return lv::err("transport: out of memory");
  if (curl_url_set(u.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
    return lv::err("transport: " + json_quoted(request.url) + " isn't a link");
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.get(), which, &v, flags) != CURLUE_OK || !v) return std::nullopt;
    std::string out(v);
    curl_free(v);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, CURLU_PUNYCODE);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // The URL as curl itself reads it, so that the host it connects to is the
  // host that was admitted.
  auto normal = part(CURLUPART_URL, CURLU_PUNYCODE);
  if (!scheme || strcasecmp(scheme->c_str(), "https") != 0)
    return lv::err("transport: refusing " + json_quoted(request.url) + ": only https is allowed");
  if (!host || host->empty() || !port || !normal)
    return lv::err("transport: " + json_quoted(request.url) + " has no host");
  // admit and inet_pton take an IPv6 address without the brackets a URL puts around it; host keeps
  // them for the resolve entry below.
  std::string bare = *host;
  if (bare.size() > 1 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);

  if (!request.admit) return lv::err("transport: no rule for which addresses may be reached");
  HopLimits limits;
  limits.limit = request.limit;
  limits.addresses = LV_TRY(request.admit(bare));
  if (limits.addresses.empty()) return lv::err("transport: no address for " + bare);
  // A name is looked up from the admitted addresses only; a numeric host is
  // never looked up, and the socket check holds either way.
  in6_addr numeric{};
  // The buffer serves only to test whether the host parses as a number. It has room for an IPv6
  // address and so for the shorter IPv4 one too.
  if (inet_pton(AF_INET, bare.c_str(), &numeric) != 1 &&
      inet_pton(AF_INET6, bare.c_str(), &numeric) != 1) {
    limits.resolve = *host + ":" + *port + ":";
    for (size_t i = 0; i < limits.addresses.size(); ++i) {
      const std::string& a = limits.addresses[i];
      if (i) limits.resolve += ",";
      // An IPv6 address contains colons, which also separate the fields of this entry, so it goes
      // in brackets.
      limits.resolve += a.find(':') == std::string::npos ? a : "[" + a + "]";
    }
  }
  // Measured after admit has run, so time spent there counts against the deadline. Less than a
  // full millisecond rounds down to 0 and is reported as a time-out.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      request.deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return lv::Error::tagged(kTransportTimeout, "transport: timed out");
  limits.timeout_ms = static_cast<long>(left.count());

  Hop hop = LV_TRY(one_hop("GET", *normal, request.headers, std::nullopt, &limits));
  SiteReply reply;
  reply.url = std::move(*normal);
  reply.status = hop.status;
  reply.body = std::move(hop.body);
  reply.cut = hop.cut;
  reply.location = std::move(hop.location);
  reply.content_type = std::move(hop.content_type);
  return reply;
}

// ---- Replies

namespace {

// A field that is missing or isn't text falls back to "unknown" for the code and to an empty
// message, so any reply body gives a usable error.
ApiError api_error_from(uint16_t status, const JsonValue& doc) {
  ApiError e;
  e.status = status;
  const JsonValue* code = json_get(doc, "error");
  e.code = code && code->is_text() ? code->as_text() : std::string(default_error_code());
  const JsonValue* msg = json_get(doc, "msg");
  e.msg = msg && msg->is_text() ? msg->as_text() : std::string();
  return e;
}

// An error page that isn't JSON becomes an empty map, so the status still reaches the caller with
// the default code.
JsonValue parse_or_empty(const lv::Bytes& body) {
  auto parsed = parse_json_bytes(lv::view(body));
  return parsed.ok() ? std::move(parsed).value() : JsonValue::map();
}

}  // namespace

namespace {

// The error a non-2xx reply carries; a "clock-skew" reply with "now" also corrects the clock.
lv::Error api_error_reply(const HttpReply& r) {
  JsonValue doc = parse_or_empty(r.body);
  ApiError e = api_error_from(r.status, doc);
  if (e.code == "clock-skew") {
    const JsonValue* now = json_get(doc, "now");
    if (now && now->is_integer() && now->as_integer() >= 0) {
      int64_t server = now->as_integer();
      int64_t local = static_cast<int64_t>(unix_now());
      // The two differences have opposite signs. With local 1000 and server 700 the offset becomes
      // -300, while describe_clock_skew gets +300 and says "5 minutes ahead of".
      set_clock_offset(server - local);
      e.msg = "this device's clock is " + describe_clock_skew(local - server) +
              " the server's. Lorvane uses the server's time from now on, so trying again "
              "should work, but set the date and time in your system settings too";
    }
  }
  return make_api_error(std::move(e));
}

}  // namespace

// Passes a transport error through unchanged. An empty 2xx body reads as an empty map, but a 2xx
// body that isn't valid JSON is an error.
lv::Result<JsonValue> read_api_reply(lv::Result<HttpReply> reply) {
  if (!reply.ok()) return std::move(reply).error();
  HttpReply r = std::move(reply).value();
  if (r.status >= 200 && r.status <= 299) {
    if (r.body.empty()) return JsonValue::map();
    return parse_json_bytes(lv::view(r.body));
  }
  return api_error_reply(r);
}

// ---- Server document

namespace {
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
}  // namespace

// Reads which client API the server offers and stores its base in the session. The request carries
// no token. Entries of other versions are skipped; the first entry with version 1 decides, and if
// it is malformed later ones aren't tried.
lv::Result<JsonValue> fetch_server_document(const ApiSession& session) {
  JsonValue doc = LV_TRY(read_api_reply(
      http_request("GET", session.server() + "/.well-known/gostavel/server", {}, std::nullopt)));
  const JsonValue* apis = json_get(doc, "apis");
  if (!apis || !apis->is_array()) {
    return lv::err("missing array field " + json_quoted("apis"))
        .wrap("the server document has no \"apis\"; is it a Gostavel v1 server?");
  }
  for (const JsonValue& entry : apis->as_array()) {
    auto v = json_get_uint(entry, "v");
    if (!v.ok() || *v != 1) continue;
    const JsonValue* client = json_get(entry, "client");
    if (!client || !client->is_text())
      return lv::err("missing text field " + json_quoted("client"));
    const std::string& base = client->as_text();
    // The closing slash is required because callers append paths such as "account/keys" directly
    // to the base.
    bool shape = (starts_with(base, "https://") || starts_with(base, "http://")) &&
                 base.size() > 0 && base.back() == '/';
    // A server reached over https must not send the token anywhere in clear.
    bool downgrade = starts_with(base, "http://") &&
                     (starts_with(session.server(), "https://") || !url_transport_allowed(base));
    if (!shape || downgrade) {
      return lv::err("the server publishes a bad client API base " + json_quoted(base));
    }
    session.set_client_base(base);
    return doc;
  }
  return lv::err("this server doesn't speak Gostavel wire version 1");
}

// The first call on a session fetches the server document and later ones use the stored base, so
// any API call can fail with that document's errors.
lv::Result<std::string> client_api_base(const ApiSession& session) {
  if (session.cached_client_base()) return *session.cached_client_base();
  LV_TRY(fetch_server_document(session));
  if (!session.cached_client_base()) return lv::err("no client API");
  return *session.cached_client_base();
}

// Returns a successful body as raw bytes without parsing it. Failures still go through
// api_error_reply, so a clock-skew answer corrects the clock here too.
lv::Result<lv::Bytes> api_get_bytes(const ApiSession& session, std::string_view path) {
  std::string url = LV_TRY(client_api_base(session)) + std::string(path);
  HttpHeaders headers;
  if (session.token()) headers.emplace_back("Authorization", "Bearer " + *session.token());
  HttpReply r = LV_TRY(http_request("GET", url, headers, std::nullopt));
  if (r.status >= 200 && r.status <= 299) return std::move(r.body);
  return api_error_reply(r);
}

lv::Result<JsonValue> call_client_api(const ApiSession& session, std::string_view method,
                                      std::string_view path, const std::optional<JsonValue>& body) {
  std::string url = LV_TRY(client_api_base(session)) + std::string(path);
  HttpHeaders headers;
  if (session.token()) headers.emplace_back("Authorization", "Bearer " + *session.token());
  // Declared outside the block below because the view passed to http_request points into it.
  lv::Bytes text;
  if (body) {
    headers.emplace_back("Content-Type", kGostavelMediaType);
    LV_CHECK(write_json(*body, text));
  }
  std::optional<lv::ByteView> view;
  if (body) view = lv::view(text);
  return read_api_reply(http_request(method, url, headers, view));
}

// Sends bytes that are already encoded, under the caller's media type. The reply is still read as
// JSON.
lv::Result<JsonValue> post_raw(const ApiSession& session, std::string_view path,
                               std::string_view content_type, lv::ByteView body) {
  std::string url = LV_TRY(client_api_base(session)) + std::string(path);
  HttpHeaders headers;
  headers.emplace_back("Content-Type", std::string(content_type));
  if (session.token()) headers.emplace_back("Authorization", "Bearer " + *session.token());
  return read_api_reply(http_request("POST", url, headers, body));
}

JsonValue build_one_member_object(std::string name, JsonValue value) {
  JsonValue m = JsonValue::map();
  m.push_member(std::move(name), std::move(value));
  return m;
}

// Swapping into a temporary frees the elements and their storage at once; binding the parameter
// alone would leave the caller's vector full.
void drop_value_list(std::vector<JsonValue>&& values) { std::vector<JsonValue>().swap(values); }

// ---- Deliveries

lv::Error delivery_refused(std::string code) {
  std::string text = code;
  return lv::Error::tagged(kDeliveryRefused, std::move(text), std::move(code));
}

bool is_passing_failure(const lv::Error& e) {
  // Every transport kind but plain http to a remote address, which no
  // second try changes.
  if (e.kind() == kTransportError ||
      (e.kind().starts_with("transport.") && !e.is(kTransportInsecure)))
    return true;
  const ApiError* api = api_error_of(e);
  // Server errors and 429 may pass with time, so 503 counts while 404 doesn't.
  return api && (api->status >= 500 || api->status == 429);
}

const std::string* delivery_refusal_code(const lv::Error& e) {
  return e.is(kDeliveryRefused) ? e.payload<std::string>() : nullptr;
}

// Turns the homeserver's answer into one entry per result read. The list can be shorter than
// count, because the server gave fewer results or because reading stopped at a refusal. A
// malformed answer is kDeliveryUnconfirmed rather than a refusal, as it doesn't say what became of
// the deliveries.
lv::Result<std::vector<DeliveryResult>> read_delivery_results(const JsonValue& reply, size_t count,
                                                              bool every) {
  auto unconfirmed = [](std::string text) {
    return lv::Error::tagged(kDeliveryUnconfirmed, std::move(text));
  };
  const JsonValue* list = json_get(reply, "results");
  if (!list || !list->is_array()) return unconfirmed("the homeserver's answer has no result list");
  const JsonArray& results = list->as_array();
  // One delivery's result is the first, whatever follows it, and no result
  // at all confirms nothing. A walk over every result takes those given.
  if (!every && results.empty()) return unconfirmed("the homeserver answered without a result");
  // With every set, 3 deliveries and 2 results, 2 are read; results beyond count are ignored.
  const size_t read = every ? std::min(count, results.size()) : 1;
  std::vector<DeliveryResult> out;
  out.reserve(read);
  for (size_t i = 0; i < read; ++i) {
    const JsonValue* status = json_get(results[i], "status");
    if (!status || !status->is_text()) return unconfirmed("a result without a status");
    DeliveryResult d;
    // Any status text other than "sent" counts as a refusal, and one without a usable code gets
    // the default.
    d.sent = status->as_text() == "sent";
    if (!d.sent) {
      const JsonValue* e = json_get(results[i], "error");
      d.code = e && e->is_text() && !e->as_text().empty() ? e->as_text()
                                                          : std::string(default_error_code());
    }
    out.push_back(std::move(d));
    // The first refusal settles the request: what comes after it isn't read.
    if (!out.back().sent) break;
  }
  return out;
}

lv::Result<std::vector<DeliveryResult>> post_deliveries(const ApiSession& session,
                                                        JsonArray deliveries, bool every) {
  // Taken before the array is moved into the request, after which its size can't be relied on.
  const size_t count = deliveries.size();
  JsonValue reply = LV_TRY(call_client_api(
      session, "POST", "send",
      build_one_member_object("deliveries", JsonValue::array(std::move(deliveries)))));
  return read_delivery_results(reply, count, every);
}

// Reports the first refusal, wrapped in the caller's context; delivery_refused carries its code as
// payload for delivery_refusal_code.
lv::Status all_sent(const std::vector<DeliveryResult>& results, std::string context) {
  for (const DeliveryResult& r : results)
    if (!r.sent) return delivery_refused(r.code).wrap(std::move(context));
  return {};
}

// Percent-encodes each byte outside the unreserved set, so "a/b" becomes "a%2Fb" and a UTF-8
// letter becomes one escape per byte. A "%" is escaped as well, so text that is already encoded
// must not be passed in again.
std::string escape_url_component(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Reading the bytes as unsigned keeps c >> 4 between 0 and 15; a negative char would index
  // outside the digit table.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace lorvane
