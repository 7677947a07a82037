// The real programs driven through their sheets, as a user clicks them:
// three programs make a group in the new-group sheet and run it from its
// info sheet (adding, promoting and removing people, name, topic, picture,
// moving its hub, leaving); two contacts verify each other in person with
// the text of the QR code the other's window shows (read back by zbarimg
// from a screenshot); and a new program's link step is approved in the
// devices sheet, then that device is removed through the shell's OK/Cancel
// box, answered through the X server. Under Xvfb with WebKitWebDriver.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "support/program_pair.h"
#include "support/save_dialog.h"

namespace lorvane::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::seconds;

// Helpers for driving the sheets, after the onboarding and common ones:
// find a sheet by its label, press a button (by its label or text, once
// enabled) inside an element, set a field as typing does, find a row by its
// text, open a chat from the list.
const std::string kSheets = kOnboardingPage + kPagePrelude + R"JS(
  const sheet = (label) => until(() => document.querySelector(`[role=dialog][aria-label="${label}"]`), 'the sheet ' + label);
  const gone = (label) => until(() => !document.querySelector(`[role=dialog][aria-label="${label}"]`), label + ' closed');
  const button = (root, label) =>
    [...root.querySelectorAll('button')].find((b) => !b.disabled && (b.getAttribute('aria-label') === label || b.innerText.trim() === label));
  const tap = async (root, label) => {
    (await until(() => button(root, label), 'the button ' + label)).click();
    await tick();
  };
  const text_in = (root, text) => until(() => root.innerText.includes(text), text);
  const set = async (el, value) => {
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
    await tick();
  };
  const row = (root, selector, text) => until(() => [...root.querySelectorAll(selector)].find((r) => r.innerText.includes(text)), 'a row with ' + text);
  const open_chat = async (text) => {
    (await row(document, 'ul[aria-label=Chats] .row', text)).click();
    await until(() => document.querySelector('section.chat'), 'the chat ' + text);
  };
)JS";

// Runs `body` after the helpers; true when it returned true, else a failure
// saying what it returned or threw.
::testing::AssertionResult drives(ProgramUser& u, const std::string& body) {
  json r = u.window->run_async(kSheets + body);
  if (r == json(true)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << u.name << ": " << r.dump();
}

std::string js(const std::string& text) { return json(text).dump(); }

// The handle's name part, as lists and rows show it.
std::string name_part(const std::string& handle) { return handle.substr(0, handle.find('.')); }

// Screenshots of several programs per step, numbered in order.
class Shots {
 public:
  explicit Shots(std::string scenario) : scenario_(std::move(scenario)) {}
  void operator()(const std::string& step, const std::vector<ProgramUser*>& users) {
    char number[16];
    std::snprintf(number, sizeof number, "%02d", ++n_);
    for (ProgramUser* u : users) {
      const fs::path file = fs::path(LORVANE_BINARY_DIR) / "screenshots" / "program" /
                            (scenario_ + "-" + number + "-" + step + "-" + u->name + ".png");
      if (auto why = u->window->screenshot(file); !why.empty())
        std::fprintf(stderr, "no screenshot %s: %s\n", file.c_str(), why.c_str());
    }
  }

 private:
  std::string scenario_;
  int n_ = 0;
};

struct EndsUser {
  ProgramUser& u;
  ~EndsUser() { end_program_user(u); }
};

// `a` hands out an invite code, `b` adds with it, `a` accepts: both hold a
// ready direct chat. Empty on success.
std::string befriend_users(ProgramPair& pair, ProgramUser& a, ProgramUser& b) {
  json invite = a.call("create_invite");
  if (!invite["value"].is_string()) return "create_invite: " + invite.dump();
  const std::string b_chat = "d:" + a.id, a_chat = "d:" + b.id;
  if (b.call("add", {{"code", invite["value"]}})["value"] != b_chat) return "add failed";
  if (pair.wait_for_chat(a, a_chat, [](const json& c) { return c["state"] == "pending-in"; })
          .is_null())
    return a.name + " never saw the request";
  if (!a.call("accept", {{"chat", a_chat}}).contains("value")) return "accept failed";
  auto ready = [](const json& c) { return c["state"] == "contact" && c["chat_ready"] == true; };
  if (pair.wait_for_chat(a, a_chat, ready).is_null() ||
      pair.wait_for_chat(b, b_chat, ready).is_null())
    return "the chat isn't ready";
  return "";
}

json group_member(ProgramUser& u, const std::string& chat, const std::string& id) {
  json rows = u.call("group_members", {{"chat", chat}})["value"];
  if (rows.is_array())
    for (const json& r : rows)
      if (r["id"] == id) return r;
  return nullptr;
}

TEST(ProgramSheets, ThreeProgramsMakeAndRunAGroupThroughItsSheets) {
  ProgramPair pair("sheets-group");
  ASSERT_EQ(pair.start(), "");
  ASSERT_EQ(pair.befriend(), "");
  ProgramUser &ann = pair.ann(), &ben = pair.ben();
  ProgramUser cat{"cat"};
  EndsUser end_cat{cat};
  ASSERT_EQ(start_program_user(cat, pair.first_server()), "");
  ASSERT_EQ(befriend_users(pair, ann, cat), "");
  // The pages learn of the contacts made through `call` as after a restart.
  for (ProgramUser* u : {&ann, &ben, &cat}) ASSERT_TRUE(u->window->reload()) << u->name;
  Shots shot("sheets-group-steps");
  const std::vector<ProgramUser*> all = {&ann, &ben, &cat};
  const std::string BEN = name_part(ben.handle), CAT = name_part(cat.handle);
  const std::string names = "const BEN = " + js(BEN) + ", CAT = " + js(CAT) + ";";

  // ---- The new-group sheet: a name and one contact.
  ASSERT_TRUE(drives(ann, names + R"JS(
    await tap(document, 'New group');
    const s = await sheet('New group');
    await set(s.querySelector('input[aria-label="Group name"]'), 'Ropes');
    (await row(s, 'label.row', BEN)).querySelector('input').click();
    await text_in(s, '2 people, counting you.');
    await tap(s, 'Create group');
    await gone('New group');
    await until(() => document.querySelector('section.chat[aria-label="Ropes"]'), 'the new group open');
    return true;
  )JS"));
  std::string g;
  const json chats = ann.call("chats")["value"];
  for (const json& c : chats)
    if (c["kind"] == "group" && c["title"] == "Ropes") g = c["chat"];
  ASSERT_FALSE(g.empty());
  auto people = [](int n) {
    return [n](const json& c) { return c["group"].is_object() && c["group"]["people"] == n; };
  };
  ASSERT_FALSE(pair.wait_for_chat(ben, g, people(2)).is_null());
  shot("made", all);

  // ---- Group info: add Cat, make Ben an admin.
  ASSERT_TRUE(drives(ann, names + R"JS(
    await tap(document.querySelector('section.chat'), 'Group info');
    const s = await sheet('Group info');
    await text_in(s, '2 people');
    await tap(s, 'Add people');
    await tap(await row(s, '[aria-label="Add people"] .member', CAT), 'Add');
    await text_in(s, 'Added @');
    await text_in(s, '3 people');
    await tap(await row(s, '[aria-label=Members] li', BEN), 'Make admin');
    await until(() => { const r = [...s.querySelectorAll('[aria-label=Members] li')].find((x) => x.innerText.includes(BEN)); return r && button(r, 'Remove admin'); }, 'Ben an admin');
    return true;
  )JS"));
  ASSERT_FALSE(pair.wait_for_chat(cat, g, people(3)).is_null());
  EXPECT_TRUE(
      poll_until([&] { return group_member(ben, g, ben.id).value("admin", false); }, seconds(45)));
  shot("added-promoted", all);

  // ---- Name, topic and picture.
  ASSERT_TRUE(drives(ann, R"JS(
    const s = await sheet('Group info');
    await set(s.querySelector('#group-name'), '  Knots ');
    await set(s.querySelector('#group-topic'), 'ropes and bends');
    await tap(s, 'Save');
    await text_in(s, 'Saved.');
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 96;
    const g = canvas.getContext('2d');
    g.fillStyle = '#c0392b';
    g.fillRect(0, 0, 96, 96);
    g.fillStyle = '#f1c40f';
    g.fillRect(24, 24, 48, 48);
    const blob = await new Promise((r) => canvas.toBlob(r, 'image/png'));
    const files = new DataTransfer();
    files.items.add(new File([blob], 'knots.png', { type: 'image/png' }));
    const input = s.querySelector('input[type=file]');
    input.files = files.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    await text_in(s, 'Picture changed.');
    return true;
  )JS"));
  json seen = pair.wait_for_chat(ben, g, [](const json& c) {
    return c["title"] == "Knots" && c["topic"] == "ropes and bends" && c["has_avatar"] == true;
  });
  EXPECT_FALSE(seen.is_null()) << ben.call("chats").dump();
  EXPECT_TRUE(ben.call("avatar", {{"id", g}})["value"].get<std::string>().starts_with(
      "data:image/png;base64,"));
  shot("named-pictured", all);

  // ---- Cat removed.
  ASSERT_TRUE(drives(ann, names + R"JS(
    const s = await sheet('Group info');
    await tap(await row(s, '[aria-label=Members] li', CAT), 'Remove');
    await text_in(s, 'Removed @');
    await text_in(s, '2 people');
    return true;
  )JS"));
  EXPECT_FALSE(
      pair.wait_for_chat(cat, g, [](const json& c) { return c["left"] == true; }).is_null());
  shot("removed", all);

  // ---- Ben, now an admin on the other server, moves the hub to his.
  ASSERT_TRUE(drives(ben, R"JS(
    await open_chat('Knots');
    await tap(document.querySelector('section.chat'), 'Group info');
    const s = await sheet('Group info');
    await text_in(s, "This group's changes go through first.test.");
    await tap(s, 'Move to my server');
    await text_in(s, 'Moved to your server.');
    return true;
  )JS"));
  EXPECT_FALSE(
      pair.wait_for_chat(ann, g, [](const json& c) { return c["group"]["hub"] == "second.test"; })
          .is_null());
  shot("hub-moved", all);

  // ---- Ann leaves: the sheet closes, Ben stays alone.
  ASSERT_TRUE(drives(ann, R"JS(
    const s = await sheet('Group info');
    await tap(s, 'Leave group');
    await text_in(s, 'Leave this group? You stop getting its messages.');
    await tap(s, 'Leave');
    await gone('Group info');
    return true;
  )JS"));
  EXPECT_FALSE(
      pair.wait_for_chat(ann, g, [](const json& c) { return c["left"] == true; }).is_null());
  EXPECT_FALSE(pair.wait_for_chat(ben, g, people(1)).is_null());
  shot("left", all);
}

// The text of the only QR code in `u`'s window, read from a screenshot.
std::string qr_in_window(ProgramUser& u, const fs::path& file) {
  if (auto why = u.window->screenshot(file); !why.empty()) return "no screenshot: " + why;
  Child zbar({"zbarimg", "--quiet", "--raw", file.string()}, {}, true, true);
  std::string text;
  while (auto line = zbar.read_line(seconds(20))) text += *line;
  zbar.wait(seconds(30));
  return text;
}

TEST(ProgramSheets, ContactsVerifyInPersonAndANewDeviceIsApprovedThenRemoved) {
  ProgramPair pair("sheets-devices");
  ASSERT_EQ(pair.start(), "");
  ASSERT_EQ(pair.befriend(), "");
  ProgramUser &ann = pair.ann(), &ben = pair.ben();
  for (ProgramUser* u : {&ann, &ben}) ASSERT_TRUE(u->window->reload()) << u->name;

  // ---- In person: each opens the panel from the other's profile sheet.
  for (auto [me, other] : {std::pair{&ann, &ben}, std::pair{&ben, &ann}}) {
    ASSERT_TRUE(drives(*me, "const OTHER = " + js(other->handle) + ";" + R"JS(
      await open_chat(OTHER.split('.')[0]);
      await tap(document.querySelector('section.chat'), 'Profile');
      const s = await sheet('Profile of @' + OTHER);
      await text_in(s, 'Not verified');
      await tap(s, 'Compare in person');
      const panel = await until(() => document.querySelector(`[aria-label="Verify @${OTHER} in person"]`), 'the panel');
      await until(() => { const img = panel.querySelector('img'); return img && img.complete && img.naturalWidth > 0; }, 'the QR code');
      await text_in(panel, "This computer can't scan.");
      // The own code as text, to copy or read off, beside the picture.
      await text_in(panel, 'Your code:');
      return !button(panel, 'Scan their code');
    )JS"));
  }
  pair.screenshot("in-person");
  const fs::path dir = fs::path(LORVANE_BINARY_DIR) / "screenshots" / "program";
  for (auto [shown, reader] : {std::pair{&ann, &ben}, std::pair{&ben, &ann}}) {
    const std::string text =
        qr_in_window(*shown, dir / ("sheets-devices-qr-of-" + shown->name + ".png"));
    ASSERT_EQ(text, shown->id);
    ASSERT_TRUE(
        drives(*reader, "const OTHER = " + js(shown->handle) + ", TEXT = " + js(text) + ";" + R"JS(
      const panel = document.querySelector(`[aria-label="Verify @${OTHER} in person"]`);
      await set(panel.querySelector('input[aria-label="Text from their QR code"]'), TEXT);
      await tap(panel, 'Check');
      await text_in(panel, '@' + OTHER + ' is verified on this device.');
      return true;
    )JS"));
  }
  for (ProgramUser* u : {&ann, &ben})
    EXPECT_FALSE(
        pair.wait_for_chat(*u, u->chat, [](const json& c) { return c["verified"] == "yes"; })
            .is_null())
        << u->name;
  pair.screenshot("verified");

  // ---- A new program's link step, approved in Ann's devices sheet.
  const fs::path linked_dir = temp_dir("program-sheets-linked");
  const fs::path linked_home = temp_dir("program-sheets-linked-home");
  ProgramUser linked{"laptop"};
  linked.profile = linked_dir;
  linked.home = linked_home;
  EndsUser end_linked{linked};
  linked.window = std::make_unique<ProgramWindow>(
      linked_dir, std::map<std::string, std::string>{{"HOME", linked_home.string()}});
  ASSERT_EQ(linked.window->error(), "");
  json link = linked.window->run_async(kSheets + R"JS(
    await onboard('Sign in with another device', { '#ob-server': )JS" +
                                       js(pair.first_server().url()) +
                                       ", '#ob-handle': " + js(ann.handle) + R"JS( }, 'Continue');
    await shown('Link a new device');
    return document.querySelector('code.selectable').textContent;
  )JS");
  ASSERT_TRUE(link.is_string() && link.get<std::string>().starts_with("link-")) << link.dump();
  json code = ann.window->run_async(kSheets + "const LINK = " + link.dump() + ";" + R"JS(
    await tap(document, 'Your devices');
    const s = await sheet('Your devices');
    await text_in(s, 'This device');
    if (button(s, 'Scan its QR code')) throw new Error('a scan button without a camera');
    await set(s.querySelector('input[aria-label="Link code"]'), LINK);
    await set(s.querySelector('input[aria-label="Device name"]'), 'Laptop');
    await tap(s, 'Continue');
    return (await until(() => s.querySelector('.code.selectable'), 'the code')).textContent;
  )JS");
  ASSERT_TRUE(code.is_string()) << code.dump();
  Shots shot("sheets-devices-steps");
  shot("code", {&ann, &linked});
  ASSERT_TRUE(drives(linked, "await fill('#ob-confirm', " + code.dump() +
                                 "); await press('Confirm'); return true;"));
  ASSERT_TRUE(drives(ann, R"JS(
    const s = await sheet('Your devices');
    await text_in(s, 'Added Laptop. It joins your chats over the next few seconds.');
    await row(s, '[aria-label=Devices] li', 'Laptop');
    return true;
  )JS"));
  EXPECT_TRUE(poll_until(
      [&] {
        const json me = linked.call("me")["value"];
        return me.is_object() && me["handle"] == ann.handle;
      },
      seconds(45)));
  shot("approved", {&ann, &linked});

  // ---- Removing it: the shell's box, Cancel first, then OK.
  auto laptop_listed = [&] {
    const json list = ann.call("devices")["value"];
    for (const json& d : list)
      if (d["name"] == "Laptop") return true;
    return false;
  };
  const pid_t pid = ann.window->program_pid();
  for (bool ok : {false, true}) {
    const std::vector<std::string> before = visible_windows(pid);
    ASSERT_TRUE(drives(ann, R"JS(
      const s = await sheet('Your devices');
      const r = await row(s, '[aria-label=Devices] li', 'Laptop');
      button(r, 'Remove').click();
      return true;
    )JS"));
    if (ok) shot("remove-asked", {&ann});
    ASSERT_EQ(answer_message_box(pid, before, ok), "");
    if (!ok) {
      std::this_thread::sleep_for(seconds(1));  // pacing: time for a removal that mustn't come
      EXPECT_TRUE(laptop_listed()) << ann.call("devices").dump();
    }
  }
  EXPECT_TRUE(poll_until([&] { return !laptop_listed(); }, seconds(30)));
  EXPECT_TRUE(drives(ann, R"JS(
    const s = await sheet('Your devices');
    await until(() => ![...s.querySelectorAll('[aria-label=Devices] li')].some((r) => r.innerText.includes('Laptop')), 'the row gone');
    return true;
  )JS"));
  shot("removed", {&ann});
}

}  // namespace
}  // namespace lorvane::testing
