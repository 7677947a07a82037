// Which framework commands the page may invoke, from which windows.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lv/result.h"

namespace lorvane::shell {

struct Scope {
  std::vector<std::string> allow_urls;  // glob patterns
  std::vector<std::string> deny_urls;
};

struct Grant {
  std::vector<std::string> windows;  // glob patterns over window labels
  std::optional<int> scope;
};

class Permissions {
 public:
  // Exactly the framework commands the web interface uses, for "main" and
  // "chat-*" on the own origin.
  static Permissions page_grants();

  // Refuses with "Command {} not allowed by ACL" unless a grant applies.
  lv::Result<const Grant*> check(const std::string& cmd, const std::string& window_label,
                                 bool own_origin) const;
  bool url_allowed(int scope, const std::string& url) const;
  const std::map<std::string, Grant>& allowed() const { return allowed_; }

 private:
  std::map<std::string, Grant> allowed_;
  std::map<int, Scope> scopes_;
};

// '*' matches any run of characters; everything else matches itself.
bool glob_match(const std::string& pattern, const std::string& text);

}  // namespace lorvane::shell
