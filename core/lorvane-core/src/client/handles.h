// Handles on the user's own domain: the text people type, the two records a
// domain publishes to name its account (an HTTPS file and a DNS TXT record),
// checking them against this account, and moving the account's handle.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/mod.h"
#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane {

// Trimmed, leading "@"s and trailing "."s dropped, ASCII lower-cased.
std::string normalize_handle(std::string_view text);
// A DNS name of at least two labels, each 1..63 of a-z 0-9 "-" (not at
// either end), at most 253 bytes in all.
bool is_handle_domain(std::string_view domain);

struct HandleCheck {
  std::string handle;
  std::optional<std::string> points_to, home, problem, source;
  friend bool operator==(const HandleCheck&, const HandleCheck&) = default;
};
nlohmann::json handle_check_json(const HandleCheck& check);

// What the domain's records say about it, judged for this account. Only an
// unusable domain is an error; every other finding is the check's problem.
lv::Result<HandleCheck> check_handle(AccountIdentity& account, std::string_view text);
// Moves the account's handle to the domain once its records name this
// account: a "set-handle" chain entry first, then the local handle.
lv::Status set_handle(AccountState& account, std::string_view text);
// {url, file, txt}: where and what to publish for this account.
lv::Result<nlohmann::json> fetch_handle_records(const AccountState& account, std::string_view text);

// ---- Reading the records

// The id and home of a handle file's body; the check's problem text (naming
// `url`) otherwise.
struct HandleRecord {
  std::string id, home;
  friend bool operator==(const HandleRecord&, const HandleRecord&) = default;
};
lv::Result<HandleRecord> read_handle_file(lv::ByteView body, std::string_view url);
// The record the TXT texts agree on; the DNS problem text otherwise.
lv::Result<HandleRecord> read_handle_txt(const std::vector<std::string>& texts);

// ---- DNS

// Where a lookup reads the system's resolver configuration (name servers,
// search list and domain). Tests point it at a file of their own and at a
// loopback name server. The hosts file maps names to addresses only, so it
// has nothing to say about a TXT query.
struct DnsConfig {
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  // "ip:port,..." in place of the configuration's name servers.
  std::optional<std::string> servers;
};
void set_dns_config(std::optional<DnsConfig> config);

// Bytes of one TXT record's character-strings, joined, as text: invalid
// UTF-8 becomes U+FFFD.
std::string txt_record_text(lv::ByteView joined);
// The texts of the name's TXT records in answer order, from a fresh resolver
// (5 s per query) run on this thread. Any failure is one error.
lv::Result<std::vector<std::string>> lookup_handle_txt(std::string_view name);

}  // namespace lorvane
