// Talking to homeservers: the session with one homeserver, discovery of its
// client API base, the one HTTP transport every request goes through, reading
// replies into JSON or an ApiError, posting deliveries ("send"), and the
// process-wide server clock offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.h"
#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane {

// ---- Session

class ApiSession {
 public:
  ApiSession() = default;
  const std::string& server() const { return server_; }
  const std::optional<std::string>& token() const { return token_; }
  void set_token(std::optional<std::string> token) { token_ = std::move(token); }
  // The cached client API base. Filling it is not a change of the session as
  // the owner sees it, so it can happen through a const reference.
  const std::optional<std::string>& cached_client_base() const { return client_base_; }
  void set_client_base(std::optional<std::string> base) const { client_base_ = std::move(base); }

 private:
  friend ApiSession new_api_session(std::string_view server);
  std::string server_;
  std::optional<std::string> token_;
  mutable std::optional<std::string> client_base_;
};

// Trailing "/" characters removed; no token, no client API base.
ApiSession new_api_session(std::string_view server);

// ---- Errors

struct ApiError {
  uint16_t status = 0;
  std::string code;
  std::string msg;

  // "404 not-found" or "409 conflict: the message".
  std::string display() const;
  // ApiError { status: 404, code: "not-found", msg: "" }
  std::string debug() const;
};

// Whether the failure is one that passes by itself: no answer, or a server
// that is down or busy (5xx, 429). Anything else says the request is wrong.
bool is_passing_failure(const lv::Error& e);

// Error kind of an lv::Error carrying an ApiError payload.
inline constexpr const char* kApiErrorKind = "api";
lv::Error make_api_error(ApiError e);
// The ApiError carried by the error, if any.
const ApiError* api_error_of(const lv::Error& e);
bool is_clock_skew_error(const lv::Error& e);
std::string_view default_error_code();

// ---- Clock

uint64_t unix_now();
int64_t clock_offset();
void set_clock_offset(int64_t seconds);
// unix_now + clock_offset, or 0 when that is not positive.
uint64_t server_now();
// "10 minutes ahead of", "1 second behind": d = this computer's time minus
// the server's.
std::string describe_clock_skew(int64_t d);

// ---- Transport

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  uint16_t status = 0;
  lv::Bytes body;
};

// Largest reply body read: the largest media blob (64 MiB and its 16-byte
// tag). A larger reply is refused, never cut short.
inline constexpr size_t kMaxReplyBytes = (size_t{64} << 20) + 16;

// Kinds of transport failures (lv::Error::kind), for callers that tell them
// apart; "transport" alone for the rest.
inline constexpr const char* kTransportError = "transport";
// A server that speaks plain http answered the TLS handshake.
inline constexpr const char* kTransportPlainHttp = "transport.plain-http";
inline constexpr const char* kTransportTls = "transport.tls";
inline constexpr const char* kTransportConnect = "transport.connect";
inline constexpr const char* kTransportResolve = "transport.resolve";
inline constexpr const char* kTransportTimeout = "transport.timeout";
// Plain http to an address that isn't loopback.
inline constexpr const char* kTransportInsecure = "transport.insecure";

// One request. Every status is a reply; redirects (at most 5) are followed
// without the Authorization header. Plain http:// is refused except for
// loopback hosts. Transport failures give "transport: {}".
lv::Result<HttpReply> http_request(std::string_view method, std::string_view url,
                                   const HttpHeaders& headers,
                                   std::optional<lv::ByteView> body = std::nullopt);

// ---- Fetches from other sites (link previews)

// One GET of a page or file on some site, without following a redirect:
// https only, the body kept up to `limit` bytes (a longer one is cut, not
// refused), everything done by `deadline`. `admit` gets the URL's host as it
// will be connected to (IDN in punycode, IPv6 without brackets) and gives the
// numeric addresses the connection may use, or the error that refuses it; no
// other address is ever connected to, whatever a later lookup would say.
struct SiteFetch {
  std::string url;
  HttpHeaders headers;
  size_t limit = 0;
  std::chrono::steady_clock::time_point deadline;
  std::function<lv::Result<std::vector<std::string>>(const std::string& host)> admit;
};

struct SiteReply {
  std::string url;  // the URL as fetched, normalised
  uint16_t status = 0;
  std::optional<std::string> content_type;  // the header's value, as sent
  std::optional<std::string> location;      // a redirect's absolute target
  lv::Bytes body;
  bool cut = false;  // the body went on beyond `limit`
};

// Tags a failure that came after the reply's head, while reading the body.
inline constexpr const char* kSiteBodyError = "site-body";

// Failures give "transport: {}"; the admit function's error is returned as it is.
lv::Result<SiteReply> fetch_from_site(const SiteFetch& request);

// Extra certificate authorities for TLS, in PEM (tests serve https with their
// own CA); none means the system's store only.
void set_http_extra_ca_file(std::optional<std::filesystem::path> pem_file);
// Tests only: requests to these host names (any port) connect to
// 127.0.0.1 at the given port instead, TLS still checked against the name.
// Empty (the default) maps nothing. Never set from outside input.
void set_http_test_hosts(const std::map<std::string, uint16_t>& hosts);

// Whether the URL's scheme is http/https and, for http, its host is a
// loopback address (localhost, 127.0.0.0/8, ::1).
bool url_transport_allowed(std::string_view url);

// 2xx: the JSON body (an empty body is an empty Map). Otherwise an error
// carrying the ApiError; a "clock-skew" reply with "now" corrects the clock.
lv::Result<JsonValue> read_api_reply(lv::Result<HttpReply> reply);

// ---- Server document and client API

lv::Result<JsonValue> fetch_server_document(const ApiSession& session);
lv::Result<std::string> client_api_base(const ApiSession& session);
// An authenticated GET of base + path returning the raw body.
lv::Result<lv::Bytes> api_get_bytes(const ApiSession& session, std::string_view path);

// A JSON request to base + path with the bearer token and, with a body, the
// media type; the reply read by read_api_reply.
lv::Result<JsonValue> call_client_api(const ApiSession& session, std::string_view method,
                                      std::string_view path,
                                      const std::optional<JsonValue>& body = std::nullopt);

// One authenticated POST of raw bytes to base + path: Content-Type, then the
// bearer token when the session holds one; the reply read by read_api_reply.
lv::Result<JsonValue> post_raw(const ApiSession& session, std::string_view path,
                               std::string_view content_type, lv::ByteView body);

JsonValue build_one_member_object(std::string name, JsonValue value);
void drop_value_list(std::vector<JsonValue>&& values);

// ---- Deliveries

// What the homeserver answered for one delivery of a "send".
struct DeliveryResult {
  bool sent = false;
  std::string code;  // the refusal's code ("stale-epoch"); empty when sent
  friend bool operator==(const DeliveryResult&, const DeliveryResult&) = default;
};

// A delivery the homeserver refused: tagged kDeliveryRefused, its text the
// code, which delivery_refusal_code gives back through any added context.
inline constexpr const char* kDeliveryRefused = "DeliveryRefused";
lv::Error delivery_refused(std::string code);
const std::string* delivery_refusal_code(const lv::Error& e);

// A "send" answer that doesn't say what became of every delivery: some of
// them may have gone through. Tagged kDeliveryUnconfirmed.
inline constexpr const char* kDeliveryUnconfirmed = "DeliveryUnconfirmed";

// The results of a "send" answer, in their order, up to the first refusal; a
// refusal without a code gets default_error_code(). A message or a commit
// (one delivery) is answered by the first result alone, later ones ignored;
// with `every`, the results given are read, at most `count`, none at all
// meaning every delivery was taken. Fails (kDeliveryUnconfirmed) when the
// list is missing, when a result read has no status, and with "the
// homeserver answered without a result" for an empty list unless `every`.
lv::Result<std::vector<DeliveryResult>> read_delivery_results(const JsonValue& reply, size_t count,
                                                              bool every = false);

// POST "send" with {"deliveries": [...]} and the results read as above. A
// request that fails returns its error (an ApiError, a transport failure).
lv::Result<std::vector<DeliveryResult>> post_deliveries(const ApiSession& session,
                                                        JsonArray deliveries, bool every = false);

// Ok when every delivery was sent; else the first refusal (delivery_refused)
// in the given context: "send rejected: stale-epoch".
lv::Status all_sent(const std::vector<DeliveryResult>& results, std::string context);

// Percent-encodes everything but unreserved characters, for ids and names
// that callers put into request paths and queries.
std::string escape_url_component(std::string_view text);

inline constexpr const char* kGostavelMediaType = "application/gostavel+json";

}  // namespace lorvane
