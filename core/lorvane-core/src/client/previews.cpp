/*
 * Turns an https link into a preview of title, description and optional picture.
 * fetch_link_preview drives it: it downloads the page through fetch_preview_page, scans the HTML
 * for meta entries, resolves the picture's reference against the address the page came from, and
 * fetches the picture with the same agent settings. Each site request carries a callback that
 * looks a host up and refuses it unless all its addresses are acceptable. The HTML and URL helpers
 * pass string views into their input, so that text must outlive them. The state shared between
 * calls is one atomic flag that lets loopback addresses through.
 */
#include "client/previews.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "api.h"
#include "client/content.h"
#include "client/previews_testing.h"
#include "text.h"

namespace lorvane {

namespace {

// Off by default. It is atomic because one thread may set it while another makes an agent;
// preview_agent copies it, so a fetch already under way keeps the setting it started with.
std::atomic<bool> g_admit_loopback{false};

// Works on ASCII letters whatever the locale and leaves other bytes as they are, so UTF-8 text
// passes through intact.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The result has the same length as the input, byte for byte. scan_meta_entries and summarize_page
// count on this: they search the lowered copy and use the offsets to cut the original text.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace

void set_previews_admit_loopback(bool on) { g_admit_loopback.store(on); }

// Takes the loopback setting at the moment of the call. A later set_previews_admit_loopback
// changes new agents, not this one.
PreviewAgent preview_agent() {
  PreviewAgent agent;
  agent.admit_loopback = g_admit_loopback.load();
  return agent;
}

lv::Error fetch_link_error(lv::Error inner) {
  return std::move(inner).wrap("couldn't fetch the link");
}

// ---- Which addresses may be fetched from

namespace {

// Loopback has a kind of its own because v4_allowed may let it through, while a refused address
// stays refused whatever the flag says.
enum class V4Kind { public_address, loopback, refused };

// Takes the address in host byte order, so callers convert with ntohl or build the number from the
// bytes, highest first.
V4Kind classify_v4(uint32_t a) {
  auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  if (in(0x7F000000, 8)) return V4Kind::loopback;
  if (in(0x00000000, 8) ||  // unspecified, "this network"
      in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||  // private
      in(0x64400000, 10) ||                    // shared (carrier NAT), private in effect
      in(0xA9FE0000, 16) ||                    // link-local
      in(0xE0000000, 4) || in(0xF0000000, 4))  // multicast; reserved and broadcast
    return V4Kind::refused;
  return V4Kind::public_address;
}

bool v4_allowed(uint32_t a, bool admit_loopback) {
  V4Kind k = classify_v4(a);
  return k == V4Kind::public_address || (k == V4Kind::loopback && admit_loopback);
}

}  // namespace

bool is_public_address(std::string_view numeric, bool admit_loopback) {
  std::string s(numeric);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return v4_allowed(ntohl(v4.s_addr), admit_loopback);
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  const uint8_t* b = v6.s6_addr;
  auto embedded_v4 = [b] {
    return uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15];
  };
  // True when the first 80 bits are zero, the prefix shared by the mapped and the compatible form.
  // The next two bytes tell them apart.
  bool zero80 = std::all_of(b, b + 10, [](uint8_t x) { return x == 0; });
  if (zero80 && b[10] == 0xFF && b[11] == 0xFF)
    return v4_allowed(embedded_v4(), admit_loopback);  // mapped
  if (zero80 && b[10] == 0 && b[11] == 0) {
    // ::, ::1, and the old IPv4-compatible form, read as the IPv4 address it embeds.
    uint32_t low = embedded_v4();
    if (low == 0) return false;
    if (low == 1) return admit_loopback;
    return v4_allowed(low, admit_loopback);
  }
  if (b[0] == 0xFF) return false;                           // multicast
  // The mask drops the lowest bit, so both 0xFC and 0xFD match.
  if ((b[0] & 0xFE) == 0xFC) return false;                  // unique-local
  // Two bits of the second byte complete the /10 prefix: fe80 to febf match here, fec0 to feff on
  // the next line.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;  // site-local
  return true;
}

namespace {

// Result slot shared by look_up and its thread. The mutex guards the other fields, and rc and
// addresses mean something once done is true.
struct Lookup {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  int rc = 0;
  std::vector<std::string> addresses;
};

// getaddrinfo can't be given a deadline, so it runs on a thread of its own
// that is left to finish alone when the deadline passes first.
lv::Result<std::vector<std::string>> look_up(const std::string& host,
                                             std::chrono::steady_clock::time_point deadline) {
  // Shared ownership keeps the slot alive for whichever side finishes last: after a timeout
  // look_up returns while the thread still has its result to write. For the same reason the thread
  // captures host by value.
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      // Asking for one socket type keeps getaddrinfo from listing each address once per type; the
      // search before emplace_back drops repeats that still come.
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
      std::vector<std::string> out;
      // The list is walked when rc is 0. A family other than IPv4 or IPv6 leaves src null and is
      // skipped.
      for (addrinfo* ai = found; rc == 0 && ai; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN] = {0};
        const void* src = nullptr;
        if (ai->ai_family == AF_INET) src = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
        if (ai->ai_family == AF_INET6)
          src = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
        if (src && inet_ntop(ai->ai_family, src, text, sizeof text) &&
            std::find(out.begin(), out.end(), text) == out.end())
          out.emplace_back(text);
      }
      if (found) freeaddrinfo(found);
      std::lock_guard<std::mutex> l(lookup->mu);
      lookup->rc = rc;
      lookup->addresses = std::move(out);
      lookup->done = true;
      lookup->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return lv::err("couldn't start a name lookup");
  }
  std::unique_lock<std::mutex> l(lookup->mu);
  // The predicate covers a thread that finished before the wait began as well as spurious
  // wake-ups.
  if (!lookup->done_cv.wait_until(l, deadline, [&] { return lookup->done; }))
    return lv::err("timed out looking up " + host);
  if (lookup->rc != 0) return lv::err("couldn't look up " + host + ": " + gai_strerror(lookup->rc));
  if (lookup->addresses.empty()) return lv::err("no address for " + host);
  // Moving the list out is fine: the lock is held, and the thread doesn't touch the slot's data
  // after setting done.
  return std::move(lookup->addresses);
}

// A numeric host as inet_ntop writes it, the form connections are checked in.
std::optional<std::string> numeric_address(const std::string& host) {
  // An in6_addr has room for either family's binary form, so one buffer serves both tries.
  in6_addr buf{};
  char text[INET6_ADDRSTRLEN] = {0};
  for (int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, host.c_str(), &buf) == 1 && inet_ntop(family, &buf, text, sizeof text))
      return std::string(text);
  }
  return std::nullopt;
}

}  // namespace

// Returns the checked addresses themselves, so that a connection can use exactly these rather than
// look the name up again. A numeric host skips the lookup, and the deadline plays no part for it.
lv::Result<std::vector<std::string>> public_addresses_of(
    const std::string& host, bool admit_loopback, std::chrono::steady_clock::time_point deadline) {
  std::vector<std::string> addresses;
  const std::optional<std::string> numeric = numeric_address(host);
  if (numeric) {
    addresses.push_back(*numeric);
  } else {
    addresses = LV_TRY(look_up(host, deadline));
  }
  // One refused address refuses the host: which one a connection would pick
  // is up to whoever answers the lookup.
  for (const std::string& a : addresses) {
    if (is_public_address(a, admit_loopback)) continue;
    if (numeric) return lv::err(a + " isn't a public address");
    return lv::err(host + " has " + a + ", which isn't a public address");
  }
  return addresses;
}

// ---- Fetching

lv::Result<PreviewPage> fetch_preview_page(const PreviewAgent& agent, std::string_view url,
                                           std::string_view accept, size_t limit) {
  // One deadline spans the whole chain of redirects and the name lookups, so a slow series of hops
  // can't add up to more than the agent's timeout.
  const auto deadline = std::chrono::steady_clock::now() + agent.timeout;
  SiteFetch request;
  request.url = std::string(url);
  request.headers = {{"User-Agent", std::string(kPreviewUserAgent)},
                     {"Accept", std::string(accept)}};
  // The extra byte lets a caller tell a body that just fits from one that is too long:
  // fetch_picture rejects anything above its limit.
  request.limit = limit + 1;
  request.deadline = deadline;
  const bool loopback = agent.admit_loopback;
  // Captures copies of the flag and the deadline, so the callback doesn't depend on the agent. It
  // stays on the request, which is reused for each redirect.
  request.admit = [loopback, deadline](const std::string& host) {
    return public_addresses_of(host, loopback, deadline);
  };
  for (int redirects = 0;; ++redirects) {
    // Runs before each request, so a redirect can't lead down to plain http. The scheme is
    // compared without regard to case.
    if (!ascii_lower(std::string_view(request.url).substr(0, 8)).starts_with("https://"))
      return lv::err("a redirect to " + json_quoted(request.url) + ", which isn't https");
    SiteReply reply = LV_TRY(fetch_from_site(request));
    if (reply.location) {
      // With max_redirects at 3, hops 0, 1 and 2 are followed and a further location at 3 is an
      // error, which makes four requests at most.
      if (redirects == agent.max_redirects)
        return lv::err("more than " + std::to_string(agent.max_redirects) + " redirects");
      request.url = std::move(*reply.location);
      continue;
    }
    if (reply.status < 200 || reply.status > 299)
      return lv::err("the site answered with status " + std::to_string(reply.status));
    PreviewPage page;
    // This can differ from the requested URL after redirects. Relative picture references are
    // resolved against it.
    page.url = std::move(reply.url);
    if (reply.content_type) {
      std::string_view t = *reply.content_type;
      // Drops parameters and case: "Text/HTML; charset=utf-8" becomes "text/html", the form
      // fetch_link_preview compares with.
      page.content_type = ascii_lower(t.substr(0, t.find(';')));
    } else {
      // Without a declared type the body counts as plain text, so fetch_link_preview turns it down
      // as not being a web page.
      page.content_type = "text/plain";
    }
    page.body = std::move(reply.body);
    return page;
  }
}

// ---- The scanner

std::string_view match_slice(std::string_view text, size_t begin, size_t end) {
  // begin is capped first, because std::clamp needs its lower bound to be no greater than its
  // upper one. Slicing five characters from 3 to 15 thus gives the last two, and a begin past the
  // end gives an empty view.
  begin = std::min(begin, text.size());
  end = std::clamp(end, begin, text.size());
  return text.substr(begin, end - begin);
}

namespace {

// Expects a code point up to 0x10FFFF that isn't a surrogate; decode_reference checks this. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

int digit_value(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'a' && c <= 'f')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    v = c - 'A' + 10;
  // A digit too large for the base counts as no digit: "a" is 10 in base 16 but -1 in base 10.
  return v >= 0 && v < base ? v : -1;
}

// What the reference's name (between "&" and ";") stands for, if anything.
bool decode_reference(std::string_view name, std::string& out) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"lt", "<"},    {"gt", ">"},   {"amp", "&"}, {"#39", "'"},
      {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
  for (const auto& [n, v] : kNamed) {
    if (name == n) {
      out += v;
      return true;
    }
  }
  // Names outside the table are left undecoded, and the table is matched with case. Numeric forms
  // follow: "#x27" is read in base 16 as 39, an apostrophe.
  if (name.empty() || name[0] != '#') return false;
  name.remove_prefix(1);
  int base = 10;
  if (!name.empty() && (name[0] == 'x' || name[0] == 'X')) {
    base = 16;
    name.remove_prefix(1);
  }
  if (!name.empty() && name[0] == '+') name.remove_prefix(1);
  if (name.empty()) return false;
  uint64_t value = 0;  // at most ten characters: no overflow
  for (char c : name) {
    int d = digit_value(c, base);
    if (d < 0) return false;
    value = value * uint64_t(base) + uint64_t(d);
  }
  // Surrogates and values beyond the Unicode range have no valid UTF-8 form. Returning false
  // leaves out untouched, and the caller keeps the reference as written.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  append_utf8(out, static_cast<uint32_t>(value));
  return true;
}

bool is_tag_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The name is a lowered copy, while value is a view into the scanned tag, with its entities still
// encoded.
struct Attribute {
  std::string name;
  std::string_view value;
};

// Reads the inside of a tag, after its name and before ">". An attribute without "=" gets an empty
// value. Each round moves forward even on odd input: a stray "=" yields an empty name and is then
// consumed as the separator.
std::vector<Attribute> read_attributes(std::string_view a) {
  std::vector<Attribute> out;
  size_t p = 0;
  const size_t n = a.size();
  auto skip_space = [&] {
    while (p < n && is_tag_space(a[p])) ++p;
  };
  while (true) {
    while (p < n && (is_tag_space(a[p]) || a[p] == '/')) ++p;
    if (p >= n) break;
    const size_t name_start = p;
    while (p < n && !is_tag_space(a[p]) && a[p] != '/' && a[p] != '=') ++p;
    Attribute attr;
    attr.name = ascii_lower(match_slice(a, name_start, p));
    skip_space();
    if (p < n && a[p] == '=') {
      ++p;
      skip_space();
      if (p < n && (a[p] == '"' || a[p] == '\'')) {
        const char quote = a[p++];
        size_t end = a.find(quote, p);
        // A missing closing quote makes the value run to the end of the tag.
        if (end == std::string_view::npos) end = n;
        attr.value = match_slice(a, p, end);
        p = std::min(end + 1, n);
      } else {
        // An unquoted value ends at white space alone, so the slashes of a URL stay part of it.
        const size_t start = p;
        while (p < n && !is_tag_space(a[p])) ++p;
        attr.value = match_slice(a, start, p);
      }
    }
    out.push_back(std::move(attr));
  }
  return out;
}

const std::string* first_content(const std::vector<MetaEntry>& entries, std::string_view key) {
  for (const MetaEntry& e : entries)
    if (e.key == key && !is_blank(e.content)) return &e.content;
  return nullptr;
}

// The order of keys decides, not the order in the page: a later "og:title" beats an earlier
// "twitter:title". A blank entry is passed over in favour of the next key.
const std::string* first_of(const std::vector<MetaEntry>& entries,
                            std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    if (const std::string* c = first_content(entries, k)) return c;
  return nullptr;
}

}  // namespace

std::string decode_html_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    // "&", at most ten characters of name, ";".
    const size_t semi = match_slice(text, i, i + 12).find(';');
    if (semi == std::string_view::npos || !decode_reference(text.substr(i + 1, semi - 1), out)) {
      // Emits the "&" alone and goes on right behind it, so in "&&lt;" the second "&" still gets
      // its chance and the result is "&<". Decoded text isn't scanned again: "&amp;lt;" gives
      // "&lt;".
      out += '&';
      ++i;
      continue;
    }
    i += semi + 1;
  }
  return out;
}

std::vector<MetaEntry> scan_meta_entries(std::string_view text) {
  const std::string lower = ascii_lower(text);
  std::vector<MetaEntry> entries;
  size_t pos = 0;
  while (true) {
    const size_t open = lower.find("<meta", pos);
    if (open == std::string::npos) break;
    const size_t inner = open + 5;
    const size_t close = lower.find('>', inner);
    if (close == std::string::npos) break;
    pos = close + 1;
    std::optional<std::string> key;
    std::optional<std::string_view> content;
    for (const Attribute& a : read_attributes(match_slice(text, inner, close))) {
      // The first name or property attribute gives the key and the first content attribute the
      // value; repeats are ignored. A tag lacking either one makes no entry.
      if (!key && (a.name == "name" || a.name == "property")) key = ascii_lower(a.value);
      if (!content && a.name == "content") content = a.value;
    }
    if (key && content) entries.push_back({std::move(*key), decode_html_entities(*content)});
  }
  return entries;
}

PageSummary summarize_page(std::string_view text) {
  const std::vector<MetaEntry> entries = scan_meta_entries(text);
  PageSummary s;
  if (const std::string* t = first_of(entries, {"og:title", "twitter:title"})) {
    s.title = *t;
  } else {
    const std::string lower = ascii_lower(text);
    const size_t open = lower.find("<title");
    // Each search passes npos on when the one before failed, so an incomplete title element leaves
    // the title empty. The 6 skips "<title", and the ">" search then steps over any attributes.
    const size_t gt = open == std::string::npos ? open : lower.find('>', open + 6);
    const size_t end = gt == std::string::npos ? gt : lower.find("</title", gt + 1);
    if (end != std::string::npos) s.title = decode_html_entities(match_slice(text, gt + 1, end));
  }
  if (const std::string* d =
          first_of(entries, {"og:description", "twitter:description", "description"}))
    s.desc = *d;
  if (const std::string* p =
          first_of(entries, {"og:image:secure_url", "og:image", "og:image:url", "twitter:image"}))
    s.picture = decode_html_entities(trim_white_space(*p));
  s.title = std::string(trim_white_space(s.title));
  s.desc = std::string(trim_white_space(s.desc));
  return s;
}

// ---- Resolving the picture's reference (RFC 3986, section 5)

namespace {

// An absent part and an empty one differ: "page?" has an empty query, "page" has none.
// resolve_picture_url needs this to decide whether the base's query is inherited. The views point
// into the string given to split_uri.
struct UriParts {
  std::optional<std::string_view> scheme, authority, query, fragment;
  std::string_view path;
};

UriParts split_uri(std::string_view s) {
  UriParts u;
  // A scheme is a letter, then letters, digits, "+", "-", "."; then ":".
  size_t i = 0;
  if (!s.empty() && std::isalpha(static_cast<unsigned char>(s[0]))) {
    i = 1;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' ||
                            s[i] == '-' || s[i] == '.'))
      ++i;
    if (i < s.size() && s[i] == ':') {
      u.scheme = s.substr(0, i);
      s.remove_prefix(i + 1);
    }
  }
  // The fragment comes off before the query, so a "?" behind "#" stays in the fragment. With both
  // gone, the authority can simply end at the next "/".
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    u.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    u.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    size_t slash = s.find('/');
    u.authority = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  u.path = s;
  return u;
}

// Moves segments from in to out, where ".." takes the last one back. "/a/b/../c" builds "/a/b", is
// cut to "/a" and ends as "/a/c". At the root there is nothing to take back, so "/../c" gives
// "/c".
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 so that a leading "/" travels with its segment.
      size_t next = in.find('/', 1);
      if (next == std::string_view::npos) next = in.size();
      out += in.substr(0, next);
      in.remove_prefix(next);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> resolve_picture_url(std::string_view reference,
                                               std::string_view page_url) {
  const UriParts r = split_uri(reference);
  const UriParts base = split_uri(page_url);
  std::optional<std::string_view> scheme, authority, query;
  std::string path;
  if (r.scheme) {
    scheme = r.scheme, authority = r.authority, query = r.query;
    path = remove_dot_segments(r.path);
  } else {
    scheme = base.scheme;
    if (r.authority) {
      authority = r.authority, query = r.query;
      path = remove_dot_segments(r.path);
    } else {
      authority = base.authority;
      if (r.path.empty()) {
        // The page's URL comes normalised from the fetch; normalise anyway.
        path = remove_dot_segments(base.path);
        query = r.query ? r.query : base.query;
      } else {
        if (r.path.starts_with('/')) {
          path = remove_dot_segments(r.path);
        } else {
          std::string merged;
          if (base.authority && base.path.empty()) {
            merged = "/" + std::string(r.path);
          } else {
            size_t slash = base.path.rfind('/');
            merged = std::string(slash == std::string_view::npos ? std::string_view()
                                                                 : base.path.substr(0, slash + 1)) +
                     std::string(r.path);
          }
          path = remove_dot_segments(merged);
        }
        query = r.query;
      }
    }
  }
  // Turns away data: and http: pictures, among others. The scheme is written anew in lower case
  // below.
  if (!scheme || strcasecmp(std::string(*scheme).c_str(), "https") != 0) return std::nullopt;
  if (!authority || authority->empty()) return std::nullopt;
  std::string out = "https://" + std::string(*authority) + path;
  if (query) out += "?" + std::string(*query);
  // The fragment comes from the reference; the page's own is not inherited.
  if (r.fragment) out += "#" + std::string(*r.fragment);
  return out;
}

// ---- The command

namespace {

// A failure of any kind gives no picture rather than an error, so the preview still goes out with
// its text. A picture over the limit is dropped, since a cut one would be of no use.
std::optional<PreviewImage> fetch_picture(const PreviewAgent& agent, const std::string& url) {
  auto page = fetch_preview_page(agent, url, kPictureAccept, kPictureLimit);
  if (!page.ok() || !is_picture_type(page->content_type) || page->body.empty() ||
      page->body.size() > kPictureLimit)
    return std::nullopt;
  return PreviewImage{page->content_type, std::move(page->body)};
}

}  // namespace

lv::Result<PreviewInput> fetch_link_preview(std::string_view url) {
  if (!url.starts_with("https://")) return lv::err("only https links get previews");
  const PreviewAgent agent = preview_agent();
  auto fetched = fetch_preview_page(agent, url, kPageAccept, kPageLimit);
  if (!fetched.ok()) {
    // This kind of error is passed on as it is, without the "couldn't fetch the link" wrapping the
    // others get.
    if (fetched.error().is(kSiteBodyError)) return std::move(fetched).error();
    return fetch_link_error(std::move(fetched).error());
  }
  PreviewPage page = std::move(fetched).value();
  if (page.content_type != "text/html" && page.content_type != "application/xhtml+xml")
    return lv::err("the link isn't a web page");
  // An overlong page is cut, not refused. The cut may split a multi-byte character, so invalid
  // UTF-8 is replaced after it.
  const size_t kept = std::min(page.body.size(), kPageLimit);
  const std::string text =
      replace_invalid_utf8(std::string_view(reinterpret_cast<const char*>(page.body.data()), kept));
  PageSummary summary = summarize_page(text);
  // Either text is enough: a page with just a description still gets a preview, with an empty
  // title.
  if (summary.title.empty() && summary.desc.empty()) return lv::err("the page has no title");
  PreviewInput preview;
  // Keeps the link as it was given, even when redirects led elsewhere.
  preview.url = std::string(url);
  preview.title = std::move(summary.title);
  preview.desc = std::move(summary.desc);
  if (summary.picture) {
    // The picture goes through the same address and redirect checks as the page, and gets a full
    // timeout of its own because each fetch sets its deadline anew.
    if (auto picture_url = resolve_picture_url(*summary.picture, page.url))
      preview.image = fetch_picture(agent, *picture_url);
  }
  return preview;
}

}  // namespace lorvane
