/*
 * Turns typed text into a domain, reads the account record that domain publishes and compares it
 * with the local account. check_handle asks over HTTPS first and goes to DNS only when that yields
 * no readable record; set_handle builds on its result and appends a chain entry only if no problem
 * was found. The DNS part runs a c-ares query on the calling thread: on_answer fills a Lookup
 * while a poll loop waits for its done flag. Resolver settings sit behind a mutex and are copied
 * at the start of a lookup, so a change affects later lookups only.
 */
#include "client/handles.h"

#include <ares.h>
#include <poll.h>
#include <unicode/utf8.h>

#include <chrono>
#include <mutex>

#include "api.h"
#include "client/devices.h"
#include "client/session.h"
#include "client/store.h"
#include "json.h"
#include "text.h"

namespace lorvane {

using nlohmann::json;

std::string normalize_handle(std::string_view text) {
  // White space goes first so that an "@" behind it is at the front: " @Example.COM. " becomes
  // "example.com". White space after the "@" stays and makes is_handle_domain refuse the text.
  std::string_view s = trim_white_space(text);
  while (!s.empty() && s.front() == '@') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Expects normalized text, since upper-case letters are refused here. Walks label by label: "a.bc"
// gives "a" with end at 1, then "bc" from 2 with no further dot, which ends the walk.
bool is_handle_domain(std::string_view domain) {
  if (domain.find('.') == std::string_view::npos || domain.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t end = domain.find('.', start);
    std::string_view label =
        domain.substr(start, end == std::string_view::npos ? end : end - start);
    // The empty test has to come first, because front() and back() need at least one character. It
    // also refuses "a..b" and ".a".
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

json handle_check_json(const HandleCheck& c) {
  // An absent value becomes null, so the object has the same five keys whatever the check found.
  auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  return {{"handle", c.handle},
          {"points_to", opt(c.points_to)},
          {"home", opt(c.home)},
          {"problem", opt(c.problem)},
          {"source", opt(c.source)}};
}

namespace {

std::string handle_url(std::string_view domain) {
  return "https://" + std::string(domain) + "/.well-known/gostavel/handle";
}

lv::Error unusable(std::string_view domain) {
  return lv::err(std::string(domain) + " isn't a domain name a handle can use");
}

lv::Result<std::string> usable_domain(std::string_view text) {
  std::string domain = normalize_handle(text);
  if (!is_handle_domain(domain)) return unusable(domain);
  return domain;
}

}  // namespace

lv::Result<HandleRecord> read_handle_file(lv::ByteView body, std::string_view url) {
  auto parsed = parse_json_bytes(body);
  if (!parsed.ok()) return lv::err(std::string(url) + " isn't JSON");
  auto id = json_get_text(*parsed, "id");
  auto home = json_get_text(*parsed, "home");
  if (!id.ok() || !home.ok()) return lv::err(std::string(url) + " needs both id and home");
  return HandleRecord{std::move(*id), std::move(*home)};
}

// Texts without an id are passed over and identical records count as one. A text that has an id
// but is malformed fails the whole read, even beside a good one.
lv::Result<HandleRecord> read_handle_txt(const std::vector<std::string>& texts) {
  std::optional<HandleRecord> found;
  for (const std::string& text : texts) {
    std::optional<std::string> id, home;
    for (std::string_view token : split_white_space(text)) {
      const size_t eq = token.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = token.substr(0, eq), value = token.substr(eq + 1);
      if (key == "id") id = std::string(value);
      if (key == "home") home = std::string(value);
    }
    if (!id || id->empty()) continue;
    if (id->size() < 3 || !id->starts_with("gv:") || !home || home->empty())
      return lv::err("its DNS record needs both id and home");
    HandleRecord record{std::move(*id), std::move(*home)};
    if (!found) {
      found = std::move(record);
    } else if (record != *found) {
      return lv::err("its DNS records disagree");
    }
  }
  if (!found) return lv::err("it has no DNS record with an id");
  return std::move(*found);
}

lv::Result<HandleCheck> check_handle(AccountIdentity& account, std::string_view text) {
  const std::string domain = LV_TRY(usable_domain(text));
  HandleCheck check{domain, {}, {}, {}, {}};
  const std::string url = handle_url(domain);

  // Doubles as the flag for the DNS attempt: it stays empty only when the HTTPS file gave a
  // record. A readable file naming another account therefore doesn't lead to DNS.
  std::string https_problem;
  auto reply = http_request("GET", url, {{"accept", "application/json"}});
  if (!reply.ok()) {
    https_problem = "couldn't reach " + domain + " over HTTPS (" + reply.error().text() + ")";
  } else if (reply->status != 200) {
    https_problem = url + " answered " + std::to_string(reply->status);
  } else if (auto record = read_handle_file(lv::view(reply->body), url); !record.ok()) {
    https_problem = record.error().text();
  } else {
    check.points_to = std::move(record->id);
    check.home = std::move(record->home);
    check.source = "https";
  }

  if (!https_problem.empty()) {
    auto texts = lookup_handle_txt("_gostavel." + domain);
    if (!texts.ok()) {
      check.problem = https_problem + ", and it has no DNS record. Publish one of the two first";
      return check;
    }
    auto record = read_handle_txt(*texts);
    if (!record.ok()) {
      check.problem = https_problem + ", and " + record.error().text();
      return check;
    }
    check.points_to = std::move(record->id);
    check.home = std::move(record->home);
    check.source = "dns";
  }
  // The paths that found no record have returned by now, so points_to holds a value. Only the id
  // decides; home is reported without being compared.
  if (*check.points_to != account.id)
    check.problem = domain + " points at " + *check.points_to + ", not at you (" + account.id + ")";
  return check;
}

lv::Status set_handle(AccountState& account, std::string_view text) {
  HandleCheck check = LV_TRY(check_handle(account, text));
  if (check.problem) return lv::err(*check.problem);
  if (check.handle == account.handle)
    return lv::err("@" + check.handle + " is already your handle");
  FetchedChain chain = LV_TRY(fetch_account_chain(account, account.id, "", false));
  JsonValue ops = JsonValue::array();
  ops.push_element(
      json_object({{"op", json_text("set-handle")}, {"handle", json_text(check.handle)}}));
  // A failed append returns here, leaving the local handle as it was.
  LV_CHECK(append_chain_entry(account, chain.state, std::move(ops)));
  account.handle = check.handle;
  return {};
}

lv::Result<json> fetch_handle_records(const AccountState& account, std::string_view text) {
  const std::string domain = LV_TRY(usable_domain(text));
  std::string file;
  LV_CHECK(write_json(
      json_object({{"id", json_text(account.id)}, {"home", json_text(account.server)}}), file));
  // Sends nothing. The keys id and home must stay the ones read_handle_file and read_handle_txt
  // look for, and the "_gostavel." prefix the one check_handle queries.
  return json{{"url", handle_url(domain)},
              {"file", file},
              {"txt", "_gostavel." + domain + ". TXT \"id=" + account.id +
                          " home=" + account.server + "\""}};
}

// ---- DNS

namespace {

std::mutex g_dns_mutex;
std::optional<DnsConfig> g_dns_config;

// Returns a copy, so the lock isn't held during a lookup. With nothing set, the defaults of
// DnsConfig apply.
DnsConfig dns_config() {
  std::lock_guard lock(g_dns_mutex);
  return g_dns_config.value_or(DnsConfig{});
}

struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> texts;
};

// c-ares calls this from inside ares_search or ares_process_fd, on the thread that runs the
// lookup. A reply that can't be parsed replaces the successful status with the parser's own.
void on_answer(void* arg, int status, int, unsigned char* answer, int length) {
  Lookup& lookup = *static_cast<Lookup*>(arg);
  lookup.done = true;
  lookup.status = status;
  if (status != ARES_SUCCESS) return;
  ares_txt_ext* chunks = nullptr;
  lookup.status = ares_parse_txt_reply_ext(answer, length, &chunks);
  if (lookup.status != ARES_SUCCESS) return;
  // One record's character-strings follow each other; record_start marks
  // where the next record begins.
  lv::Bytes joined;
  // Tells "no record yet" from "a record with no bytes", which joined.empty() couldn't. Chunks
  // "id=gv:a " (start), "home=h", "x" (start) give two texts: "id=gv:a home=h" and "x".
  bool open = false;
  for (const ares_txt_ext* c = chunks; c; c = c->next) {
    if (c->record_start && open) {
      lookup.texts.push_back(txt_record_text(lv::view(joined)));
      joined.clear();
    }
    open = true;
    joined.insert(joined.end(), c->txt, c->txt + c->length);
  }
  // The last record has no following start to push it out.
  if (open) lookup.texts.push_back(txt_record_text(lv::view(joined)));
  ares_free_data(chunks);
}

struct Channel {
  ares_channel channel = nullptr;
  ~Channel() {
    if (channel) ares_destroy(channel);
  }
};

}  // namespace

void set_dns_config(std::optional<DnsConfig> config) {
  std::lock_guard lock(g_dns_mutex);
  g_dns_config = std::move(config);
}

std::string txt_record_text(lv::ByteView joined) {
  std::string out;
  out.reserve(joined.size());
  const auto* s = reinterpret_cast<const uint8_t*>(joined.data());
  const int32_t n = static_cast<int32_t>(joined.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c = 0;
    // Moves i past at least one byte and makes c negative for an ill-formed sequence, so the loop
    // ends on any input. Bytes 61 FF 62 become "a", U+FFFD, "b".
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(reinterpret_cast<const char*>(s + start), static_cast<size_t>(i - start));
    }
  }
  return out;
}

lv::Result<std::vector<std::string>> lookup_handle_txt(std::string_view name) {
  static std::once_flag init;
  static int init_status = ARES_SUCCESS;
  // The library is initialized once per process; the kept status makes later lookups report the
  // same failure.
  std::call_once(init, [] { init_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (init_status != ARES_SUCCESS)
    return lv::err("dns: " + std::string(ares_strerror(init_status)));

  const DnsConfig config = dns_config();
  // The options hold bare pointers into this string and lookups, so both need to be named locals
  // that outlast ares_init_options.
  const std::string resolv_conf = config.resolv_conf.string();
  std::string lookups = "b";  // DNS only
  ares_options options{};
  options.timeout = 5000;
  options.tries = 1;
  options.lookups = lookups.data();
  options.resolvconf_path = const_cast<char*>(resolv_conf.c_str());
  // A fresh channel per lookup: nothing is cached from one check to the next.
  Channel ch;
  // c-ares heeds an options field only if its flag is in this mask; a newly set field needs its
  // flag here too.
  int status = ares_init_options(
      &ch.channel, &options,
      ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_RESOLVCONF);
  if (status != ARES_SUCCESS) return lv::err("dns: " + std::string(ares_strerror(status)));
  // Has to follow the initialization, which fills in the configuration's servers that this list
  // replaces.
  if (config.servers) {
    status = ares_set_servers_ports_csv(ch.channel, config.servers->c_str());
    if (status != ARES_SUCCESS) return lv::err("dns: " + std::string(ares_strerror(status)));
  }

  Lookup lookup;
  const std::string query(name);
  ares_search(ch.channel, query.c_str(), 1 /* IN */, 16 /* TXT */, on_answer, &lookup);

  // The resolver's own time-outs end the query; this bound only guards the
  // loop against a resolver that never reports.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!lookup.done) {
    if (std::chrono::steady_clock::now() > deadline) return lv::err("dns: no answer");
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int mask = ares_getsock(ch.channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
      // A socket slot has meaning only if the mask has a bit for it, so the others stay out of the
      // poll set.
      if (!events) continue;
      fds[count++] = pollfd{socks[i], events, 0};
    }
    timeval max{1, 0}, tv{};
    // Yields the shorter of one second and the time to the next query time-out, so the deadline
    // above is looked at about once a second.
    const timeval* wait = ares_timeout(ch.channel, &max, &tv);
    // The extra millisecond makup for the division rounding down: 400 µs would otherwise be a wait
    // of 0 and the loop would spin.
    const int ms = static_cast<int>(wait->tv_sec * 1000 + wait->tv_usec / 1000) + 1;
    const int ready = poll(fds, count, ms);
    if (ready <= 0) {
      // Without a socket to serve, this call still lets c-ares act on queries whose time has run
      // out.
      ares_process_fd(ch.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Errors and hang-ups count as readable, so that c-ares tries the socket and notices the
      // failure itself.
      const bool r = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      const bool w = fds[i].revents & POLLOUT;
      ares_process_fd(ch.channel, r ? fds[i].fd : ARES_SOCKET_BAD, w ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  if (lookup.status != ARES_SUCCESS)
    return lv::err("dns: " + std::string(ares_strerror(lookup.status)));
  return std::move(lookup.texts);
}

}  // namespace lorvane
