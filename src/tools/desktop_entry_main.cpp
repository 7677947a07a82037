// Writes the menu entry a package installs: the same text, Exec line included,
// that the program writes for itself, for the program's installed path.
#include <cstdio>

#include "platform/desktop_entry.h"
#include "platform/fs.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INSTALLED-PROGRAM OUTPUT\n", argv[0]);
    return 2;
  }
  auto text = lorvane::platform::desktop_entry_text(argv[1], lorvane::platform::EntryForm::menu);
  if (auto st = lorvane::platform::write_file_atomic(argv[2], text); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}
