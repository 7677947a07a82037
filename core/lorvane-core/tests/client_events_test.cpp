// Client events as update records for the web interface.
#include <gtest/gtest.h>

#include "client/mod.h"
#include "diag.h"

namespace lorvane {
namespace {

TEST(ClientEvents, UpdateRecords) {
  struct Case {
    ClientEvent event;
    const char* want;
  } cases[] = {
      {EvContactRequest{"ann"}, R"({"handle":"ann","kind":"contact-request"})"},
      {EvJoined{"g:x"}, R"({"chat":"g:x","kind":"joined"})"},
      {EvMessage{"d:a", "gv:a", "hi", 0},
       R"({"body":"hi","chat":"d:a","from":"gv:a","kind":"message","ts":0})"},
      {EvSent{"d:a", "yo", 17}, R"({"body":"yo","chat":"d:a","kind":"sent","ts":17})"},
      {EvChatEvent{"d:a"}, R"({"chat":"d:a","kind":"chat-event"})"},
      {EvTyping{"d:a", "gv:a", true}, R"({"chat":"d:a","from":"gv:a","kind":"typing","on":true})"},
      {EvContactDeclined{"ann"},
       R"({"kind":"account-alert","level":"notice","text":"@ann declined your contact request."})"},
      {EvContactDeclined{""},
       R"({"kind":"account-alert","level":"notice","text":"@ declined your contact request."})"},
      {EvVerify{"d:a"}, R"({"chat":"d:a","kind":"verify"})"},
      {EvAccountAlert{"alarm", "Something."},
       R"({"kind":"account-alert","level":"alarm","text":"Something."})"},
      {EvAccountAlert{"notice", "Imported 2 messages.", "", "history"},
       R"({"kind":"account-alert","level":"notice","text":"Imported 2 messages.","topic":"history"})"},
      {EvAccountAlert{"notice", "Re-sign.", "settings"},
       R"({"kind":"account-alert","level":"notice","open":"settings","text":"Re-sign."})"},
      {EvPresenceChanged{"gv:a"}, R"({"id":"gv:a","kind":"presence"})"},
      {EvCall{"d:a", "ringing"}, R"({"chat":"d:a","kind":"call","state":"ringing"})"},
      {EvNote{"skipped an item"}, R"({"kind":"note","text":"skipped an item"})"},
  };
  std::vector<ClientEvent> all;
  for (const Case& c : cases) {
    EXPECT_EQ(event_to_json(c.event).dump(), c.want);
    all.push_back(c.event);
  }
  auto updates = events_to_updates(all);
  ASSERT_EQ(updates.size(), all.size());
  for (size_t i = 0; i < updates.size(); ++i) EXPECT_EQ(updates[i].dump(), cases[i].want);
}

TEST(ClientEvents, EveryNoteIsLogged) {
  size_t before = 0;
  for (const DiagEntry& e : diag_log().entries())
    if (e.text == "note for the log") before += e.count;
  event_to_json(EvNote{"note for the log"});
  event_to_json(EvNote{"note for the log"});
  size_t after = 0;
  for (const DiagEntry& e : diag_log().entries())
    if (e.text == "note for the log") after += e.count;
  EXPECT_EQ(after, before + 2);
}

TEST(ClientObject, StartsWithoutAccount) {
  Client c("/tmp/p");
  EXPECT_FALSE(c.account_state);
  EXPECT_FALSE(c.stream_open);
  EXPECT_FALSE(c.pending_approval);
  EXPECT_EQ(c.profile_dir, "/tmp/p");
}

}  // namespace
}  // namespace lorvane
