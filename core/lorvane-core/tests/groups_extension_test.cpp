// The extension every device derives after a membership change: since
// entries for newcomers and leavers, admins pruned, and the longest-standing
// person taking over when no admin is left.
#include <gtest/gtest.h>

#include "client/groups.h"

using namespace lorvane;

namespace {

// Fills only the fields the table varies or checks; since maps a person to the epoch they have
// been in the group from.
GroupExtension group_ext(std::vector<std::string> admins, std::map<std::string, uint64_t> since) {
  GroupExtension e;
  e.kind = "group";
  e.hub = "hub.test";
  e.admins = std::move(admins);
  e.since = std::move(since);
  return e;
}

TEST(GroupsExtension, Table) {
  struct Case {
    const char* name;
    GroupExtension old;
    // The people in the group on each side of the change. Someone only in after is a newcomer, and
    // someone only in before is a leaver.
    PersonSet before, after;
    // The epoch the change is committed in. Newcomers count from the one after it, so 7 gives a
    // since entry of 8.
    uint64_t epoch;
    std::vector<std::string> admins;
    std::map<std::string, uint64_t> since;
  };
  // In the first case gv:a leaves with the only admin role. gv:b and gv:c share the lowest entry,
  // 3, ahead of gv:d at 5, and the smaller id settles the tie. In the third, gv:b and gv:c were
  // members before, so they aren't newcomers and get no entry made up for them: since ends up
  // empty.
  const Case cases[] = {
      {"last admin gone: the earlier of two equal joiners takes over",
       group_ext({"gv:a"}, {{"gv:a", 0}, {"gv:c", 3}, {"gv:b", 3}, {"gv:d", 5}}),
       {"gv:a", "gv:b", "gv:c", "gv:d"},
       {"gv:b", "gv:c", "gv:d"},
       9,
       {"gv:b"},
       {{"gv:b", 3}, {"gv:c", 3}, {"gv:d", 5}}},
      {"a person added in epoch 7 is in since from 8",
       group_ext({"gv:a"}, {{"gv:a", 0}}),
       {"gv:a"},
       {"gv:a", "gv:b"},
       7,
       {"gv:a"},
       {{"gv:a", 0}, {"gv:b", 8}}},
      {"the smallest id wins only when nobody after has an entry",
       group_ext({"gv:a"}, {{"gv:a", 0}}),
       {"gv:a", "gv:b", "gv:c"},
       {"gv:c", "gv:b"},
       4,
       {"gv:b"},
       {}},
      {"an entry beats a smaller id without one",
       group_ext({"gv:a"}, {{"gv:a", 0}, {"gv:c", 2}}),
       {"gv:a", "gv:b", "gv:c"},
       {"gv:b", "gv:c"},
       4,
       {"gv:c"},
       {{"gv:c", 2}}},
      {"admins keep their order, leavers pruned",
       group_ext({"gv:c", "gv:a", "gv:b"}, {{"gv:a", 0}, {"gv:b", 1}, {"gv:c", 1}}),
       {"gv:a", "gv:b", "gv:c"},
       {"gv:b", "gv:c"},
       2,
       {"gv:c", "gv:b"},
       {{"gv:b", 1}, {"gv:c", 1}}},
      {"a newcomer replaces a stale entry of the same person",
       group_ext({"gv:a"}, {{"gv:a", 0}, {"gv:b", 1}}),
       {"gv:a"},
       {"gv:a", "gv:b"},
       6,
       {"gv:a"},
       {{"gv:a", 0}, {"gv:b", 7}}},
      {"a device change keeps everything",
       group_ext({"gv:a"}, {{"gv:a", 0}, {"gv:b", 2}}),
       {"gv:a", "gv:b"},
       {"gv:a", "gv:b"},
       5,
       {"gv:a"},
       {{"gv:a", 0}, {"gv:b", 2}}},
      {"nobody left: no admin at all", group_ext({"gv:a"}, {{"gv:a", 0}}), {"gv:a"}, {}, 3, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupExtension next = next_group_extension(c.old, c.before, c.after, c.epoch);
    EXPECT_EQ(next.admins, c.admins);
    EXPECT_EQ(next.since, c.since);
    // A membership change never moves the hub or alters the kind, whatever happens to the admins.
    EXPECT_EQ(next.kind, c.old.kind);
    EXPECT_EQ(next.hub, c.old.hub);
  }
}

// For a direct chat the people are ignored: gv:b is swapped for gv:c here, yet since must still
// name gv:a and gv:b.
TEST(GroupsExtension, DirectChatsAndOtherFieldsPassThrough) {
  GroupExtension direct;
  direct.kind = "direct";
  direct.hub = "a.test";
  direct.since = {{"gv:a", 0}, {"gv:b", 0}};
  GroupExtension next = next_group_extension(direct, {"gv:a", "gv:b"}, {"gv:a", "gv:c"}, 4);
  EXPECT_TRUE(same_group_extension(next, direct));

  GroupExtension g = group_ext({"gv:a"}, {{"gv:a", 0}});
  // These three fields are set to something other than their defaults, so that a result built from
  // scratch instead of from the old extension would show up.
  g.replaces = Key32{7};
  g.approval = json_object({{"b", json_text("x")}});
  g.used = {{"req", 99}};
  // gv:b joins here, so the extension does get rewritten, and the fields above must survive that.
  next = next_group_extension(g, {"gv:a"}, {"gv:a", "gv:b"}, 1);
  EXPECT_EQ(next.replaces, g.replaces);
  EXPECT_EQ(next.approval, g.approval);
  EXPECT_EQ(next.used, g.used);
}

// Lowest since entry first, then smallest id. A person without an entry ranks behind everyone who
// has one, so gv:c at 9 beats gv:a and gv:b with none. With no people there is no answer, which is
// why want is optional.
TEST(GroupsExtension, LongestStandingMember) {
  struct Case {
    std::map<std::string, uint64_t> since;
    PersonSet people;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{}, {}, std::nullopt},
      {{}, {"gv:z"}, "gv:z"},
      {{}, {"gv:b", "gv:a"}, "gv:a"},
      {{{"gv:b", 4}, {"gv:a", 4}}, {"gv:a", "gv:b"}, "gv:a"},
      {{{"gv:b", 1}, {"gv:a", 4}}, {"gv:a", "gv:b"}, "gv:b"},
      {{{"gv:c", 9}}, {"gv:a", "gv:b", "gv:c"}, "gv:c"},
      // A shorter id that is a prefix of a longer one sorts first.
      {{{"gv:ab", 2}, {"gv:a", 2}}, {"gv:ab", "gv:a"}, "gv:a"},
      // Entries of people not asked about don't count.
      {{{"gv:x", 0}, {"gv:b", 5}}, {"gv:a", "gv:b"}, "gv:b"},
  };
  for (const Case& c : cases) EXPECT_EQ(longest_standing_member(c.since, c.people), c.want);
}

}  // namespace
