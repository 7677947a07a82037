// Notification links: "lorvane://notification?chat=…&account=…", written
// into every notification and read back from a command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvane::shell {

struct NotifyTarget {
  std::optional<std::string> chat, account;
  friend bool operator==(const NotifyTarget&, const NotifyTarget&) = default;
};

// The link of a notification: each given part percent-encoded (every byte
// but ASCII letters, digits and "-._~" as "%XX"), chat before account.
std::string write_notification_link(const std::optional<std::string>& chat,
                                    const std::optional<std::string>& account);

// The target of one argument when it is a notification link; nullopt for
// anything else (another prefix, a bad "%", bytes that aren't UTF-8).
std::optional<NotifyTarget> read_notification_link(std::string_view arg);

// The first argument that is a link, in order.
std::optional<NotifyTarget> find_notification_link(const std::vector<std::string>& args);

}  // namespace lorvane::shell
