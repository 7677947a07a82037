// The lorvane: URL scheme for this user: a desktop entry in
// $XDG_DATA_HOME/applications that runs this program with the link, made the
// default handler of x-scheme-handler/lorvane through GIO.
#pragma once

#include <filesystem>
#include <string>

#include "lv/result.h"

namespace lorvane::platform {

// The running program's own path; empty when it can't be had.
std::string own_executable();

// The entry's text: Exec names `exe` quoted as desktop entries want it. The
// handler form is what a start writes for itself (kept out of menus); the
// menu form is the one a package installs, with the same Exec line.
enum class EntryForm { handler, menu };
std::string desktop_entry_text(const std::string& exe, EntryForm form = EntryForm::handler);

// Makes "<identifier>.desktop" the scheme's handler; repeated at every start,
// so it always names the program that ran last. An installed entry (in
// XDG_DATA_DIRS) that runs `exe` already is used as it is, and an own one in
// the user's folder, which would hide it, goes; otherwise the program writes
// its own there.
lv::Status register_url_scheme(const std::string& identifier, const std::string& exe);

}  // namespace lorvane::platform
