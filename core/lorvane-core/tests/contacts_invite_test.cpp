// Invite texts as users type and paste them: "@handle::code", its web link
// and bare handles, with the texts the add field shows for the rest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/contacts.h"

namespace lorvane {
namespace {

struct Case {
  std::string text;
  std::string handle;               // expected handle, or the error
  std::optional<std::string> code;  // expected code
  bool ok = true;
};

TEST(ParseInviteCode, Table) {
  const std::string link(kInviteLinkPrefix);
  const std::string c64(64, 'a'), c65(65, 'a');
  const std::vector<Case> cases = {
      // Handle lowered (beyond ASCII too), code keeps its case.
      {"@Alice.Example::AbC-123", "alice.example", "AbC-123"},
      {"@\xC3\x89LISE.example::x", "\xC3\xA9lise.example", "x"},
      {"  \t@@@bob.example::Z9\n", "bob.example", "Z9"},
      {"\xE3\x80\x80"
       "bob.example::q\xC2\xA0",
       "bob.example", "q"},
      {link + "@carol.example::c0de", "carol.example", "c0de"},
      {" " + link + "carol.example::c0de ", "carol.example", "c0de"},
      {"@d.example::" + c64, "d.example", c64},
      // Bare handles.
      {"@Dave.Example", "dave.example", std::nullopt},
      {"dave.example", "dave.example", std::nullopt},
      {link + "dave.example", "dave.example", std::nullopt},
      // A prefix that differs in any byte stays part of the text.
      {"HTTPS://invite.lorvane.app/dave.example",
       "https://invite.lorvane.app/dave.example isn't a handle",
       {},
       false},
      {"https://invite.lorvane.app", "https://invite.lorvane.app isn't a handle", {}, false},
      // Codes.
      {"@e.example::" + c65, c65 + " isn't an invite code", {}, false},
      {"@e.example::", " isn't an invite code", {}, false},
      {"@e.example::a_b", "a_b isn't an invite code", {}, false},
      {"@e.example::a::b", "a::b isn't an invite code", {}, false},
      {"@e.example::a b", "a b isn't an invite code", {}, false},
      {"@e.example::\xC3\xA9", "\xC3\xA9 isn't an invite code", {}, false},
      // Handles.
      {"", " isn't a handle", {}, false},
      {"   @@ ", " isn't a handle", {}, false},
      {"::code", " isn't a handle", {}, false},
      {"nodot::code", "nodot isn't a handle", {}, false},
      {"a@b.example::code", "a@b.example isn't a handle", {}, false},
      {"NoDot", "nodot isn't a handle", {}, false},
      {"a@b.example", "a@b.example isn't a handle", {}, false},
      {"a.example/x", "a.example/x isn't a handle", {}, false},
      // Before "::" a "/" is not looked at (the request escapes it).
      {"a.example/../x::c", "a.example/../x", "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_invite_code(c.text);
    ASSERT_EQ(parsed.ok(), c.ok) << (parsed.ok() ? parsed->handle : parsed.error().text());
    if (!c.ok) {
      EXPECT_EQ(parsed.error().text(), c.handle);
      continue;
    }
    EXPECT_EQ(parsed->handle, c.handle);
    EXPECT_EQ(parsed->code, c.code);
  }
}

TEST(ParseInviteCode, WebLinkRoundTrips) {
  const std::string text = "@Someone.Example::Kx-9";
  auto parsed = parse_invite_code(invite_web_link(text));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, (ParsedInvite{"someone.example", "Kx-9"}));
  EXPECT_EQ(kInviteLinkPrefix.substr(0, 8), "https://");
  EXPECT_EQ(kInviteLinkPrefix.back(), '/');
}

}  // namespace
}  // namespace lorvane
