/*
 * Decides which commands a window may invoke and which URLs a scope allows. page_grants() fills
 * the tables; check() returns the grant for a command and window, and its scope number, if set, is
 * the key url_allowed() looks up. Without a matching entry the answer is a refusal.
 */
#include "permissions.h"

namespace lorvane::shell {

bool glob_match(const std::string& pattern, const std::string& text) {
  size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      // Lets the last '*' take one more character and retries after it. With "a*bc" on "abbc", 'c'
      // fails on the second 'b', so '*' takes the first.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Permissions Permissions::page_grants() {
  Permissions p;
  const std::vector<std::string> windows = {"chat-*", "main"};
  for (const char* cmd :
       {"plugin:event|listen", "plugin:event|unlisten", "plugin:app|version",
        "plugin:window|set_badge_count", "plugin:process|restart", "plugin:dialog|message"}) {
    p.allowed_[cmd] = Grant{windows, std::nullopt};
  }
  p.allowed_["plugin:opener|open_url"] = Grant{windows, 1};
  p.scopes_[1] = Scope{{"https://*"}, {}};
  return p;
}

lv::Result<const Grant*> Permissions::check(const std::string& cmd, const std::string& window_label,
                                            bool own_origin) const {
  auto it = allowed_.find(cmd);
  if (own_origin && it != allowed_.end()) {
    for (const auto& w : it->second.windows) {
      // The pointer leads into allowed_, so it mustn't outlive this object.
      if (glob_match(w, window_label)) return &it->second;
    }
  }
  return lv::err("Command " + cmd + " not allowed by ACL");
}

bool Permissions::url_allowed(int scope, const std::string& url) const {
  auto it = scopes_.find(scope);
  if (it == scopes_.end()) return false;
  // Deny patterns come first, so they win over a matching allow pattern.
  for (const auto& d : it->second.deny_urls)
    if (glob_match(d, url)) return false;
  for (const auto& a : it->second.allow_urls)
    if (glob_match(a, url)) return true;
  return false;
}

}  // namespace lorvane::shell
