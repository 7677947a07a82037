/*
 * Exercises replacing a file in two steps: new content is first written to a sibling path, then
 * put in place of the old. The tests watch both paths between the steps and after success,
 * abandonment and a failing producer.
 */
#include "lv/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace lv {
namespace {

namespace fs = std::filesystem;

// Starts each test from a file holding "old". The process id keeps parallel runs apart, and
// clearing the folder first removes what an earlier run may have left. dir must stay declared
// before file and tmp, which are built from it.
struct Folder {
  fs::path dir = fs::path(::testing::TempDir()) / ("lv-file-" + std::to_string(getpid()));
  fs::path file = dir / "f.json", tmp = dir / "f.tmp";
  Folder() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    EXPECT_TRUE(write_file_replacing(file, tmp, view(std::string_view("old"))).ok());
  }
  ~Folder() { fs::remove_all(dir); }
  std::string content() const { return to_string(read_file(file).value()); }
};

// Delivers the content in two sink calls, so the tests cover appending. The strings are captured
// by value because the producer outlives this call.
std::function<Status(const FileSink&)> pieces(std::string a, std::string b) {
  return [=](const FileSink& sink) -> Status {
    LV_CHECK(sink(view(a)));
    return sink(view(b));
  };
}

TEST(FileReplacement, TheOldContentStaysUntilTheSecondStepAndNoSiblingIsLeft) {
  Folder f;
  PendingReplacement pending;
  ASSERT_TRUE(start_replacing(f.file, f.tmp, pieces("ne", "w"), pending).ok());
  EXPECT_EQ(f.content(), "old");
  ASSERT_TRUE(finish_replacing(pending, FolderSync::by_caller).ok());
  ASSERT_TRUE(sync_folder(f.file).ok());
  EXPECT_EQ(f.content(), "new");
  EXPECT_FALSE(fs::exists(f.tmp));
  // Finished once, there is nothing left to finish.
  EXPECT_FALSE(finish_replacing(pending).ok());
}

TEST(FileReplacement, OneDroppedOrFailedKeepsTheOldContentAndLeavesNoSibling) {
  Folder f;
  {
    // The inner scope destroys the pending replacement before the checks, and that alone must
    // remove the sibling.
    PendingReplacement dropped;
    ASSERT_TRUE(start_replacing(f.file, f.tmp, pieces("ne", "w"), dropped).ok());
    EXPECT_TRUE(fs::exists(f.tmp));
  }
  EXPECT_EQ(f.content(), "old");
  EXPECT_FALSE(fs::exists(f.tmp));

  PendingReplacement failed;
  // Fails after the sink has taken "half", so a partly written sibling has to be cleaned up.
  auto refused = [](const FileSink& sink) -> Status {
    LV_CHECK(sink(view(std::string_view("half"))));
    return err("the producer gave up");
  };
  EXPECT_FALSE(start_replacing(f.file, f.tmp, refused, failed).ok());
  EXPECT_FALSE(write_file_replacing(f.file, f.tmp, refused).ok());
  EXPECT_EQ(f.content(), "old");
  EXPECT_FALSE(fs::exists(f.tmp));
  EXPECT_FALSE(finish_replacing(failed).ok());
}

}  // namespace
}  // namespace lv
