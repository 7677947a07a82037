// The real program as one member of a group on three federated loopback
// homeservers, the others core clients in this test: the program makes the
// group (one person without key packages), gives it a topic and a picture,
// adds and removes people, makes and withdraws admins, follows a hub move
// another admin makes, moves the hub of a group it joined to its own server,
// and leaves as the only admin. Its commands
// run through the page's own wrappers, and after every step its replies, its
// chat list, member rows and group picture agree with every other member's
// view; what others change reaches the page as updates.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "client/chats.h"
#include "client/group_state.h"
#include "client/session.h"
#include "eventually.h"
#include "groups_people.h"
#include "lv/codec.h"
#include "support/federated_people.h"
#include "support/program_pair.h"

namespace lorvane::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// A wrapper of the page's command table, called with `args` in order:
// {value} or {error}.
json page(ProgramUser& u, const std::string& wrapper, const json& args = json::array()) {
  return u.window->run_async("const a = " + args.dump() +
                             ";"
                             "try { return { value: await window.__lorvane_automation.commands[" +
                             json(wrapper).dump() +
                             "](...a) }; } catch (e) { return { error: String(e) }; }");
}

// The updates the page received since it loaded.
json page_updates(ProgramUser& u) {
  return u.window->run("return window.__lorvane_automation.updates;");
}

bool has_update(const json& updates, const json& update) {
  if (!updates.is_array()) return false;
  for (const json& u : updates)
    if (u == update) return true;
  return false;
}

// What every member of a group sees alike, from the program's or a core
// client's answers to the same commands: the chat list entry's shared keys,
// the member rows without the viewer's own marks, and the picture.
json shared_view(const json& chats, const json& rows, const json& picture,
                 const std::string& chat) {
  json entry;
  if (chats.is_array())
    for (const json& e : chats)
      if (e["chat"] == chat) entry = e;
  if (!entry.is_object()) return nullptr;
  json members = rows;
  if (members.is_array())
    for (json& r : members) {
      r.erase("me");
      r.erase("contact");
    }
  const json& g = entry["group"];
  return {{"title", entry["title"]},
          {"topic", entry["topic"]},
          {"has_avatar", entry["has_avatar"]},
          {"profile_v", entry["profile_v"]},
          {"hub", g.is_object() ? g["hub"] : json()},
          {"people", g.is_object() ? g["people"] : json()},
          {"members", members},
          {"picture", picture}};
}

json program_view(ProgramUser& u, const std::string& chat) {
  return shared_view(page(u, "chats")["value"], page(u, "group_members", {chat})["value"],
                     page(u, "avatar", {chat})["value"], chat);
}

json core_view(Person& p, const std::string& chat) {
  auto answer = [&](const std::string& name, const json& args) {
    auto r = dispatch_command(*p.client, name, args);
    return r.ok() ? *r : json();
  };
  return shared_view(answer("chats", json::object()), answer("group_members", {{"chat", chat}}),
                     answer("avatar", {{"id", chat}}), chat);
}

uint64_t epoch_of(Person& p, const std::string& chat) {
  const Chat* c = chat_of(p, chat);
  if (!c || !c->group) return 0;
  return group_epoch(*p.st().mls_identity.storage, *c->group).value_or(0);
}

// Polls the core members until they share one epoch and, with the program
// (unless it left), one view for which `check` holds. The view, or null
// when they never got there (the failures then say how they differ).
json expect_agreement(ProgramUser* prog, const std::string& chat, const std::vector<Person*>& core,
                      const std::function<bool(const json&)>& check) {
  const auto until = lv_testing::Deadline(seconds(60)).at();
  for (;;) {
    for (Person* p : core) (void)poll(*p);
    bool same = true;
    const json first = core_view(*core[0], chat);
    for (Person* p : core)
      same = same && epoch_of(*p, chat) == epoch_of(*core[0], chat) && core_view(*p, chat) == first;
    if (same && first.is_object() && check(first) && (!prog || program_view(*prog, chat) == first))
      return first;
    if (std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const json first = core_view(*core[0], chat);
  EXPECT_TRUE(first.is_object() && check(first)) << first.dump(1);
  for (Person* p : core) EXPECT_EQ(core_view(*p, chat).dump(1), first.dump(1)) << p->st().handle;
  if (prog) {
    EXPECT_EQ(program_view(*prog, chat).dump(1), first.dump(1)) << "the program";
  }
  return nullptr;
}

// The program's chat list entry for `chat`, or an empty object.
json chat_entry(ProgramUser& u, const std::string& chat) {
  const json list = page(u, "chats")["value"];
  if (list.is_array())
    for (const json& c : list)
      if (c["chat"] == chat) return c;
  return json::object();
}

bool admin_row(const json& view, const std::string& id) {
  for (const json& r : view["members"])
    if (r["id"] == id) return r["admin"] == true;
  return false;
}

std::vector<std::string> notes(ProgramUser& u, const std::string& chat) {
  std::vector<std::string> out;
  json history = page(u, "history_page", {chat, nullptr, 100})["value"];
  if (history.is_object())
    for (const json& m : history["messages"])
      if (m["system"] == true) out.push_back(m["body"]);
  return out;
}

bool has_note(ProgramUser& u, const std::string& chat, const std::string& text) {
  auto all = notes(u, chat);
  return std::find(all.begin(), all.end(), text) != all.end();
}

class ProgramGroups : public ::testing::Test {
 protected:
  void TearDown() override { end_program_user(ann); }

  // The program asks with `p`'s invite code and `p` accepts, or `p` asks
  // with the program's and the program accepts: either way both hold a
  // ready direct chat.
  std::string befriend(Person& p, bool program_asks) {
    const std::string chat = "d:" + p.id();
    if (program_asks) {
      json invite = call(p, "create_invite", json::object());
      const json added = page(ann, "add", json::array({invite}));
      if (added.value("value", json()) != chat) return "add: " + added.dump();
      testing::poll_until(p, [&] { return p.st().peers.contains(ann.id); });
      call(p, "accept", {{"chat", "d:" + ann.id}});
    } else {
      json invite = page(ann, "create_invite")["value"];
      if (!invite.is_string()) return "no invite";
      call(p, "add", {{"code", invite}});
      bool asked = poll_until(
          [&] { return chat_entry(ann, chat).value("state", "") == "pending-in"; }, seconds(45));
      if (!asked) return "the program never saw " + p.st().handle + "'s request";
      if (!page(ann, "accept", {chat}).contains("value")) return "accept failed";
      testing::poll_until(p, [&] {
        const Chat* c = chat_of(p, "d:" + ann.id);
        return c && c->group.has_value();
      });
    }
    bool ready = poll_until(
        [&] {
          const json c = chat_entry(ann, chat);
          return c.value("chat_ready", false) && c.value("state", "") == "contact";
        },
        seconds(45));
    return ready ? "" : "the program's chat with " + p.st().handle + " isn't ready";
  }

  std::optional<Xvfb> xvfb;
  ProgramUser ann{"ann"};
};

TEST_F(ProgramGroups, TheProgramAsOneMemberOfAGroupOnThreeServers) {
  xvfb.emplace();
  ThreeServers hs("a.test", "b.test", "c.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  ASSERT_EQ(start_program_user(ann, hs.a), "");
  ASSERT_EQ(page(ann, "me")["value"]["id"], ann.id) << page(ann, "me").dump();
  Person ben = register_at(hs.b, "ben"), cat = register_at(hs.c, "cat"),
         dan = register_at(hs.a, "dan");
  Person kim = keyless_at(hs.c, "kim");
  for (Person* p : {&ben, &cat, &dan, &kim}) ASSERT_TRUE(p->client->account_state);
  for (Person* p : {&ben, &cat, &dan}) ASSERT_EQ(befriend(*p, false), "") << p->st().handle;
  ASSERT_EQ(befriend(kim, true), "");  // Kim accepts: the program has packages
  Person ben2 = second_device(ben);
  ASSERT_TRUE(ben2.client->account_state);

  // ---- Made with four people, one of whom has no key packages yet.
  json made =
      page(ann, "create_group", {"  Ropes  ", {ben.id(), "@CAT.c.test", 7, dan.id(), kim.id()}});
  ASSERT_TRUE(made["value"].is_string()) << made.dump();
  const std::string g = made["value"];
  EXPECT_EQ(notes(ann, g),
            (std::vector<std::string>{
                "You created this group",
                "Couldn't add @kim.c.test: no devices to add yet. Try again later."}));
  std::vector<Person*> others = {&ben, &ben2, &cat, &dan};
  json view = expect_agreement(&ann, g, others, [](const json& v) { return v["people"] == 4; });
  EXPECT_EQ(view["title"], "Ropes");
  EXPECT_TRUE(admin_row(view, ann.id)) << view.dump();

  // ---- Topic and picture.
  EXPECT_EQ(page(ann, "group_meta", {g, nullptr, "knots  "}), json({{"value", nullptr}}));
  const std::string png = lv::base64_encode(lv::view(std::string("\x89PNG\r\n\x1a\n-picture-")));
  EXPECT_EQ(page(ann, "group_picture", {g, {{"mime", "image/png"}, {"data", png}}}),
            json({{"value", nullptr}}));
  view = expect_agreement(&ann, g, others, [](const json& v) {
    return v["topic"] == "knots" && v["has_avatar"] == true;
  });
  EXPECT_EQ(view["picture"], "data:image/png;base64," + png);
  EXPECT_TRUE(has_note(ann, g, "You changed the topic") &&
              has_note(ann, g, "You changed the group's picture"));

  // ---- Kim has packages now and is added; Dan is removed.
  ASSERT_TRUE(upload_key_packages(kim.st(), false).ok());
  EXPECT_EQ(page(ann, "group_add", {g, "@kim.c.test"}), json({{"value", "added"}}));
  testing::poll_until(kim, [&] { return chat_of(kim, g) != nullptr; });
  others.push_back(&kim);
  expect_agreement(&ann, g, others, [](const json& v) { return v["people"] == 5; });
  EXPECT_EQ(page(ann, "group_remove", {g, "@dan.a.test"}), json({{"value", nullptr}}));
  EXPECT_TRUE(has_note(ann, g, "You removed @dan.a.test"));
  std::erase(others, &dan);
  expect_agreement(&ann, g, others, [](const json& v) { return v["people"] == 4; });
  testing::poll_until(dan, [&] { return chat_of(dan, g)->left; });
  EXPECT_EQ(page(ann, "group_remove", {g, "@dan.a.test"}),
            json({{"error", "@dan.a.test isn't in this group"}}));

  // ---- Admins: "on" left out makes one; withdrawn again; Ben made one.
  EXPECT_EQ(page(ann, "group_admin", {g, "cat.c.test"}), json({{"value", nullptr}}));
  expect_agreement(&ann, g, others, [&](const json& v) { return admin_row(v, cat.id()); });
  EXPECT_EQ(page(ann, "group_admin", {g, cat.id(), false}), json({{"value", nullptr}}));
  EXPECT_EQ(page(ann, "group_admin", {g, "@ben.b.test", true}), json({{"value", nullptr}}));
  view = expect_agreement(&ann, g, others, [&](const json& v) {
    return !admin_row(v, cat.id()) && admin_row(v, ben.id());
  });
  EXPECT_TRUE(has_note(ann, g, "You made @cat.c.test an admin") &&
              has_note(ann, g, "You removed @cat.c.test as an admin") &&
              has_note(ann, g, "You made @ben.b.test an admin"));

  // ---- Ben moves the hub to his server and renames the group: the page
  // hears of it as updates, and its next change is ordered by b.test.
  call(ben, "group_move_hub", {{"chat", g}});
  call(ben, "group_meta", {{"chat", g}, {"name", "Knots"}});
  view = expect_agreement(
      &ann, g, others, [](const json& v) { return v["hub"] == "b.test" && v["title"] == "Knots"; });
  EXPECT_TRUE(has_update(page_updates(ann), json({{"kind", "chat-event"}, {"chat", g}})))
      << page_updates(ann).dump();
  EXPECT_TRUE(has_note(ann, g, "@ben.b.test moved this group to b.test"))
      << json(notes(ann, g)).dump();

  // A server that was the hub once still holds the group's id and refuses
  // to take it over again: nothing changes.
  EXPECT_EQ(
      page(ann, "group_move_hub", {g}),
      json({{"error",
             "your homeserver couldn't take over the group (409 group-exists: that group id is "
             "taken); re-create it instead"}}));
  expect_agreement(&ann, g, others, [](const json& v) { return v["hub"] == "b.test"; });

  // ---- Ben makes a group on his server with the program in it and makes
  // the program an admin; the page hears it joined, and the program moves
  // the hub to its own server.
  const std::string h = call(ben, "create_group", {{"name", "Moved"}, {"members", {ann.id}}});
  call(ben, "group_admin", {{"chat", h}, {"who", ann.id}});
  expect_agreement(&ann, h, {&ben, &ben2},
                   [&](const json& v) { return admin_row(v, ann.id) && v["hub"] == "b.test"; });
  EXPECT_TRUE(has_update(page_updates(ann), json({{"kind", "joined"}, {"chat", h}})))
      << page_updates(ann).dump();
  EXPECT_EQ(chat_entry(ann, h)["group"]["hub_is_mine"], false);
  EXPECT_EQ(page(ann, "group_move_hub", {h}), json({{"value", nullptr}}));
  EXPECT_TRUE(has_note(ann, h, "You moved this group to a.test")) << json(notes(ann, h)).dump();
  expect_agreement(&ann, h, {&ben, &ben2}, [](const json& v) { return v["hub"] == "a.test"; });
  EXPECT_EQ(chat_entry(ann, h)["group"]["hub_is_mine"], true);
  EXPECT_EQ(page(ann, "group_admin", {g, ben.id(), false}), json({{"value", nullptr}}));
  expect_agreement(&ann, g, others, [&](const json& v) { return !admin_row(v, ben.id()); });

  // ---- The only admin leaves: a handover commit, then the proposals; a
  // core member's commit takes the program's device out everywhere.
  EXPECT_EQ(page(ann, "group_leave", {g}), json({{"value", nullptr}}));
  EXPECT_EQ(notes(ann, g).back(), "You left the group");
  EXPECT_EQ(page(ann, "group_leave", {g}), json({{"error", "you left this group"}}));
  view = expect_agreement(nullptr, g, others, [](const json& v) { return v["people"] == 3; });
  ASSERT_TRUE(view.is_object());
  int admins = 0;
  for (const json& r : view["members"]) {
    EXPECT_NE(r["id"], ann.id);
    admins += r["admin"] == true;
  }
  EXPECT_EQ(admins, 1) << view.dump();
  bool left = poll_until(
      [&] {
        const json c = chat_entry(ann, g);
        return c.value("left", false) && c.contains("group") && c["group"].is_null();
      },
      seconds(45));
  EXPECT_TRUE(left) << page(ann, "chats").dump();
}

}  // namespace
}  // namespace lorvane::testing
