// Link previews: the title, description and picture of an https page named
// in a message being written, fetched by this device straight from the site.
// The page is not parsed into a document; a small scanner reads its meta tags
// and title element out of the text. Only public addresses are ever
// connected to, for the page, every redirect and the picture alike, so a
// page can't make this device reach into its own network.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/messages.h"
#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane {

// The HTTP settings of one preview command; every request builds on them and
// nothing is shared between commands.
struct PreviewAgent {
  // Per request: name lookups, connecting, redirects and the body included.
  std::chrono::milliseconds timeout{10'000};
  int max_redirects = 4;
  bool admit_loopback = false;
};
PreviewAgent preview_agent();

inline constexpr std::string_view kPreviewUserAgent = "Lorvane link preview";
inline constexpr std::string_view kPageAccept = "text/html,application/xhtml+xml";
inline constexpr std::string_view kPictureAccept = "image/png,image/jpeg,image/webp,image/gif";
inline constexpr size_t kPageLimit = 524'288;
inline constexpr size_t kPictureLimit = 1'000'000;

struct PreviewPage {
  std::string url;           // where the body came from, after any redirects
  std::string content_type;  // up to the first ";", ASCII lower case; "text/plain" when absent
  lv::Bytes body;            // at most limit + 1 bytes
};

// One GET with its redirects: each target https and admitted, at most
// agent.max_redirects of them, all within agent.timeout. A final status other
// than 2xx is a failure. A failure while reading the body is tagged
// kSiteBodyError (api.h); every other one is the request's.
lv::Result<PreviewPage> fetch_preview_page(const PreviewAgent& agent, std::string_view url,
                                           std::string_view accept, size_t limit);

// "couldn't fetch the link: {}".
lv::Error fetch_link_error(lv::Error inner);

// Whether a connection may go to this numeric address: not unspecified,
// loopback (unless admitted), private, shared, link-local, unique-local,
// site-local, multicast or reserved, nor such an address mapped into IPv6.
bool is_public_address(std::string_view numeric, bool admit_loopback);

// Every address of the host (looked up by `deadline`), when all of them are
// public; otherwise the error naming the host and the address refused.
lv::Result<std::vector<std::string>> public_addresses_of(
    const std::string& host, bool admit_loopback, std::chrono::steady_clock::time_point deadline);

// ---- The page scanner (text is valid UTF-8)

struct MetaEntry {
  std::string key;      // ASCII lower case
  std::string content;  // entity-decoded
};
// One entry per meta tag with both a name (or property) and a content.
std::vector<MetaEntry> scan_meta_entries(std::string_view text);

struct PageSummary {
  std::string title, desc;             // trimmed
  std::optional<std::string> picture;  // the reference as written, trimmed and decoded
};
PageSummary summarize_page(std::string_view text);

// Replaces the character references the scanner knows; everything else,
// unknown names and invalid numbers included, stays as written.
std::string decode_html_entities(std::string_view text);

// text[begin, end), clamped to the text.
std::string_view match_slice(std::string_view text, size_t begin, size_t end);

// The picture's URL: the reference resolved against the page's own URL
// (after redirects) as RFC 3986 resolves references; none unless the result
// is https with a host.
std::optional<std::string> resolve_picture_url(std::string_view reference,
                                               std::string_view page_url);

// The command: "only https links get previews", "couldn't fetch the link:
// {}", the body's read error, "the link isn't a web page", "the page has no
// title". A picture that can't be had leaves `image` empty.
lv::Result<PreviewInput> fetch_link_preview(std::string_view url);

}  // namespace lorvane
