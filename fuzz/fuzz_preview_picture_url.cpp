// Any reference against any page URL (split at the first line feed), and
// against a fixed page: a resolved picture URL is always https with a host,
// carries no dot segments in its path, and resolving it again changes
// nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/previews.h"

namespace {

void check(std::string_view ref, std::string_view page) {
  auto url = lorvane::resolve_picture_url(ref, page);
  if (!url) return;
  if (!url->starts_with("https://") || url->size() == 8) std::abort();
  const std::string_view rest = std::string_view(*url).substr(8);
  const size_t path_at = rest.find_first_of("/?#");
  if (path_at == 0) std::abort();  // no host
  std::string_view path =
      path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  path = path.substr(0, path.find_first_of("?#"));
  if (path.find("/./") != std::string_view::npos || path.find("/../") != std::string_view::npos ||
      path.ends_with("/.") || path.ends_with("/.."))
    std::abort();
  if (lorvane::resolve_picture_url(*url, page) != url) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  if (nl != std::string_view::npos) check(in.substr(0, nl), in.substr(nl + 1));
  check(in, "https://example.org/blog/post.html?from=/feed#top");
  check(in, "https://example.org");
  return 0;
}
