// Errors: their text, and what callers tell apart without reading it.
#include "lv/result.h"

#include <gtest/gtest.h>

namespace lv {
namespace {

// The operation is kept apart from the text. Both in() and wrap() put a prefix on the text, but
// in() also sets the operation while wrap() leaves it empty, even over an earlier in(). Callers
// can therefore rely on operation() where equal texts would mislead them.
TEST(Error, TheOperationIsKnownOnlyWhereInNamedIt) {
  struct Case {
    const char* what;
    Error error;
    const char* text;
    const char* operation;
  } cases[] = {
      {"in()", err("bad tag").in("commit"), "commit: bad tag", "commit"},
      {"in() twice: the outer one", err("bad tag").in("commit").in("process"),
       "process: commit: bad tag", "process"},
      {"wrap() around in()", err("bad tag").in("commit").wrap("decrypt"),
       "decrypt: commit: bad tag", ""},
      // The same words in the text name no operation.
      {"a prefix in the text", err("commit: bad tag"), "commit: bad tag", ""},
      {"a context of the same name", err("bad tag").wrap("commit"), "commit: bad tag", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.operation(), c.operation);
  }
  // Adding an operation must not lose the tag, the typed payload or the innermost message.
  const Error kept = Error::tagged("mls.x", "bad tag", 7).in("commit");
  EXPECT_TRUE(kept.is("mls.x"));
  ASSERT_NE(kept.payload<int>(), nullptr);
  EXPECT_EQ(*kept.payload<int>(), 7);
  EXPECT_EQ(kept.root(), "bad tag");
}

// Both branches start from an error, so the macro leaves the function early and no value is
// returned. One covers a Status, the other a Result used as an expression.
Result<int> fails_in(bool check) {
  if (check) {
    LV_CHECK_IN("check", Status(err("no")));
    return 0;
  }
  return LV_TRY_IN("try", Result<int>(err("no")));
}

TEST(Error, TheMacrosNameTheOperation) {
  EXPECT_EQ(fails_in(true).error().text(), "check: no");
  EXPECT_EQ(fails_in(true).error().operation(), "check");
  EXPECT_EQ(fails_in(false).error().text(), "try: no");
  EXPECT_EQ(fails_in(false).error().operation(), "try");
}

}  // namespace
}  // namespace lv
