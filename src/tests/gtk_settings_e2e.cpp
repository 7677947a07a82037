// The program's own GTK settings file under Xvfb: GTK prefers the dark theme
// from the start, every settings file read after it still wins, and the
// environment is given back. GLib reads XDG_CONFIG_DIRS once per process, so
// each case runs GTK in a child of its own.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "platform/gtk_settings_file.h"
#include "support/desktop.h"

namespace lorvane::testing {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

struct Case {
  const char* name;
  bool own_file;                           // the program's folder holds its file
  std::optional<std::string> config_dirs;  // XDG_CONFIG_DIRS at the start
  const char* user_file;                   // the user's settings.ini, when not null
  bool dark;                               // what GTK prefers in the end
  bool read;                               // whether the program's file was offered
  bool asked_before = false;               // GLib's folder list was read before the offer
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// In the child: 0 when all held, else the number of the first check that failed.
int child_checks(const Case& c, const fs::path& dir) {
  fs::path own = dir / "own";
  if (c.own_file)
    write(own / "gtk-3.0" / "settings.ini", "[Settings]\ngtk-application-prefer-dark-theme=true\n");
  ::setenv("XDG_CONFIG_HOME", (dir / "home").c_str(), 1);
  if (c.user_file) write(dir / "home" / "gtk-3.0" / "settings.ini", c.user_file);
  if (c.config_dirs)
    ::setenv("XDG_CONFIG_DIRS", c.config_dirs->c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_DIRS");
  if (c.asked_before) (void)g_get_system_config_dirs();
  platform::offer_gtk_settings_file(own);
  const char* now = std::getenv("XDG_CONFIG_DIRS");
  if (c.config_dirs ? !now || *c.config_dirs != now : now != nullptr) return 2;
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  platform::settle_gtk_settings();
  if (platform::gtk_settings_file_read() != c.read) return 3;
  gboolean dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
               "gtk-theme-name", &theme, nullptr);
  bool themed = c.user_file && std::string(c.user_file).find("HighContrast") != std::string::npos
                    ? theme && std::string(theme) == "HighContrast"
                    : true;
  g_free(theme);
  if (bool(dark) != c.dark) return 4;
  if (!themed) return 5;
  return 0;
}

class GtkSettingsFile : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new Xvfb();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  static Xvfb* xvfb_;
};

Xvfb* GtkSettingsFile::xvfb_ = nullptr;

TEST_P(GtkSettingsFile, PrefersDarkUnlessALaterFileSaysOtherwise) {
  const Case& c = GetParam();
  fs::path dir = temp_dir(std::string("gtk-settings-") + c.name);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(child_checks(c, dir));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) << " failed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GtkSettingsFile,
    ::testing::Values(Case{"unset", true, std::nullopt, nullptr, true, true},
                      Case{"kept", true, std::string("/nowhere/a:/nowhere/b"), nullptr, true, true},
                      Case{"empty", true, std::string(""), nullptr, true, true},
                      Case{"user_light", true, std::nullopt,
                           "[Settings]\ngtk-application-prefer-dark-theme=false\n", false, true},
                      Case{"user_theme", true, std::nullopt,
                           "[Settings]\ngtk-theme-name=HighContrast\n", true, true},
                      Case{"no_file", false, std::string("/nowhere/a"), nullptr, false, false},
                      Case{"asked_before", true, std::nullopt, nullptr, false, false, true}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace lorvane::testing
