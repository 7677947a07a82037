// Two real programs on two federated loopback homeservers, used through
// their chat screens as people use them: the chat list, the composer, the
// message toolbar, the chat options and the image viewer. Every step leaves
// a picture of both windows in <build>/screenshots/program/.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "eventually.h"
#include "support/bus_peer.h"
#include "support/program_pair.h"
#include "support/save_dialog.h"

namespace lorvane::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::seconds;

// Helpers every screen script starts with, after the common ones: typing
// into the composer, the message row holding a text, a button of a
// message's toolbar, and a button by its text.
const std::string kPrelude = kPagePrelude + R"JS(
const type = (text) => {
  const f = field();
  f.focus();
  f.value = text;
  f.dispatchEvent(new Event('input', { bubbles: true }));
};
const message = (text) => [...document.querySelectorAll('[aria-label=Messages] .msg')].find((r) => r.innerText.includes(text));
const tool = async (text, label) => {
  const row = await until(() => message(text));
  row.dispatchEvent(new PointerEvent('pointerover', { bubbles: true }));
  (await until(() => row.querySelector(`[aria-label="${label}"]`))).click();
};
const button = (text, root = document) => [...root.querySelectorAll('button')].find((b) => b.innerText.trim() === text);
)JS";

// Runs `body` after the helpers; its result, or {"thrown": why}.
json ui(ProgramUser& u, const std::string& body) {
  return u.window->run_async(kPrelude + body);  // TIME_SCALE comes with every script
}

// A script that only acts answers true; anything else is what went wrong.
::testing::AssertionResult acted(const json& reply) {
  if (reply == true) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << reply.dump();
}

// A small PNG (2 × 2, red and blue), as the page hands a picked file over.
const char* const kPicture =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4zwAE/"
    "xkgFAAb8gP91pbyKwAAAABJRU5ErkJggg==";
const size_t kPictureBytes = 73;

// The same program started again on its profile, as after closing it.
void restart(ProgramUser& u) {
  u.window.reset();
  u.window = std::make_unique<ProgramWindow>(u.profile, u.environment());
}

TEST(ProgramChatScreens, TwoPeopleTalkThroughTheirScreens) {
  ProgramPair pair("chat-screens");
  ASSERT_EQ(pair.start(), "");
  ProgramUser& ann = pair.ann();
  ProgramUser& ben = pair.ben();
  const std::string ann_name = ann.handle.substr(0, ann.handle.find('.'));
  const std::string ben_name = ben.handle.substr(0, ben.handle.find('.'));

  // They add each other: Ann makes an invite code, Ben adds her with it,
  // Ann accepts his request.
  json code = ui(ann,
                 "document.querySelector('[aria-label=More]').click();"
                 "(await until(() => [...document.querySelectorAll('[role=menu] button')]"
                 "   .find((b) => b.innerText === 'Make an invite code'))).click();"
                 "return (await until(() => document.querySelector('[aria-label=\"Invite code, "
                 "works once\"] .code'))).innerText;");
  ASSERT_TRUE(code.is_string()) << code.dump();
  pair.screenshot("invite");
  ASSERT_TRUE(
      acted(ui(ben,
               "document.querySelector('.column-head [aria-label=\"Add someone\"]').click();"
               "const input = await until(() => document.querySelector('[aria-label=\"Handle or "
               "invite code\"]'));"
               "input.value = " +
                   code.dump() +
                   "; input.dispatchEvent(new Event('input', { bubbles: true }));"
                   "await until(() => !button('Add').disabled);"
                   "button('Add').click();"
                   "await until(() => document.querySelector('section.chat'));"
                   "return true;")));
  ASSERT_TRUE(acted(ui(ann,
                       "const row = await until(() => chat_row('Wants to add you'), 45000);"
                       "row.click();"
                       "(await until(() => button('Accept'))).click();"
                       "await until(() => field() && !field().disabled, 60000);"
                       "return true;")));
  ASSERT_TRUE(
      acted(ui(ben, "await until(() => field() && !field().disabled, 60000); return true;")));
  pair.screenshot("opened");

  // Send: Return in the composer.
  ASSERT_TRUE(acted(ui(ann,
                       "type('hello from the screen'); key('Enter');"
                       "await until(() => field().value === '');"
                       "return true;")));
  ASSERT_TRUE(acted(ui(ben, "await until(() => message('hello from the screen')); return true;")));
  pair.screenshot("sent");

  // Typing shows on the other side while text is typed, and stops on sending.
  ASSERT_TRUE(acted(ui(ann, "type('still typ'); return true;")));
  ASSERT_TRUE(acted(ui(
      ben,
      "await until(() => document.querySelector('[role=status]').innerText.includes('is typing'));"
      "return true;")));
  pair.screenshot("typing");
  ASSERT_TRUE(acted(ui(ann, "type(''); field().blur(); return true;")));

  // Reply from the toolbar; the quote shows what it answers.
  ASSERT_TRUE(acted(ui(ben,
                       "await tool('hello from the screen', 'Reply');"
                       "await until(() => document.body.innerText.includes('Replying to'));"
                       "type('a reply from ben'); key('Enter');"
                       "return true;")));
  ASSERT_TRUE(
      acted(ui(ann,
               "const row = await until(() => message('a reply from ben'));"
               "const quote = row.querySelector('[title=\"Show the message this replies to\"]');"
               "return quote && quote.innerText.includes('hello from the screen') ? true : "
               "row.innerText;")));
  pair.screenshot("replied");

  // Edit: ArrowUp in the empty field takes the newest own message.
  ASSERT_TRUE(acted(ui(ann,
                       "field().focus(); key('ArrowUp');"
                       "await until(() => field().value === 'hello from the screen');"
                       "type('hello, edited'); key('Enter');"
                       "await until(() => message('hello, edited'));"
                       "return true;")));
  ASSERT_TRUE(acted(ui(ben,
                       "const row = await until(() => message('hello, edited'));"
                       "return row.innerText.includes('(edited)') ? true : row.innerText;")));
  pair.screenshot("edited");

  // React from the menu of default reactions.
  ASSERT_TRUE(
      acted(ui(ben,
               "await tool('hello, edited', 'React');"
               "(await until(() => document.querySelector('[role=menu][aria-label=Reactions] "
               "button'))).click();"
               "await until(() => message('hello, edited').querySelector('.chip.mine'));"
               "return true;")));
  ASSERT_TRUE(acted(
      ui(ann, "await until(() => message('hello, edited').querySelector('.chip')); return true;")));
  pair.screenshot("reacted");

  // Read receipts: Ann asks in the chat options, her next message carries
  // the question, Ben agrees in the notice; with his window focused, the
  // message after that is marked read.
  // The ask is a command of its own: the message goes only once the menu
  // shows it taken, or the two could reach the core in either order.
  ASSERT_TRUE(acted(ui(ann,
                       "const options = document.querySelector('[aria-label=\"Chat options\"]');"
                       "const ask = () => [...document.querySelectorAll('[role=menu] button')]"
                       "   .find((b) => b.innerText.includes('Ask for read receipts'));"
                       "options.click();"
                       "(await until(ask)).click();"
                       "await until(() => {"
                       "  if (!ask()) options.click();"
                       "  return ask()?.getAttribute('aria-checked') === 'true';"
                       "});"
                       "options.click();"
                       "await until(() => !ask());"
                       "type('do you read me'); key('Enter');"
                       "return true;")));
  ASSERT_TRUE(acted(ui(ben,
                       "(await until(() => button('Send receipts'))).click();"
                       "await until(() => !button('Send receipts'));"
                       "return true;")));
  pair.screenshot("receipts-agreed");
  const pid_t ben_program = ben.window->program_pid();
  for (const std::string& win : visible_windows(ben_program))
    std::system(("xdotool windowfocus --sync " + win + " >/dev/null 2>&1").c_str());
  ASSERT_TRUE(acted(ui(ann, "type('read this please'); key('Enter'); return true;")));
  ASSERT_TRUE(acted(ui(ben, "await until(() => message('read this please')); return true;")));
  // The mark moves to the newest message read.
  json read = ui(
      ann,
      "await until(() => [...document.querySelectorAll('.read')].some((r) => r.innerText === "
      "'Read' &&"
      "   r.closest('.msg').innerText.includes('read this please')), 45000);"
      "return document.querySelectorAll('.read').length === 1 ? true : 'more than one read mark';");
  EXPECT_TRUE(acted(read)) << "ben's focus: " << ui(ben, "return document.hasFocus();").dump();
  pair.screenshot("read");

  // Delete for everyone, confirmed in the notice.
  ASSERT_TRUE(acted(ui(ann,
                       "await tool('hello, edited', 'Delete for everyone');"
                       "(await until(() => button('Delete', "
                       "document.querySelector('[role=alertdialog]') ?? document))).click();"
                       "return true;")));
  ASSERT_TRUE(
      acted(ui(ben,
               "await until(() => document.body.innerText.includes('This message was deleted'));"
               "return !message('hello, edited') ? true : 'still shown';")));
  pair.screenshot("deleted");

  // A loopback link goes without a preview: the preview fetch refuses it.
  // The first homeserver's own address, with https in front: a page on this machine.
  std::string host = pair.first_server().url();
  host = host.substr(host.find("://") + 3);
  const std::string link = "https://" + host.substr(0, host.find('/')) + "/inside";
  ASSERT_TRUE(
      acted(ui(ann, "type(" + json("look " + link).dump() +
                        ");"
                        "await sleep(2500);"  // pacing: time for a preview that mustn't be offered
                        "if (document.querySelector('[title=\"Send without a preview\"]')) return "
                        "'a preview was offered';"
                        "key('Enter'); return true;")));
  json page = pair.wait_for_history(
      ben, [&](const json& p) { return !message_where(p, "body", "look " + link).is_null(); });
  json linked = message_where(page, "body", "look " + link);
  ASSERT_TRUE(linked.is_object()) << page.dump();
  EXPECT_EQ(linked["previews"], json::array());
  pair.screenshot("link");

  // A picture: chosen in Ann's composer, shown inline for Ben, saved from
  // the viewer where his save dialog says.
  ASSERT_TRUE(acted(ui(ann, std::string("const b = atob('") + kPicture +
                                "');"
                                "const bytes = Uint8Array.from(b, (c) => c.charCodeAt(0));"
                                "const dt = new DataTransfer();"
                                "dt.items.add(new File([bytes], 'dot.png', { type: 'image/png' }));"
                                "const input = document.querySelector('footer input[type=file]');"
                                "input.files = dt.files;"
                                "input.dispatchEvent(new Event('change', { bubbles: true }));"
                                "await until(() => document.querySelector('.file-chip'));"
                                "type('a picture'); key('Enter');"
                                "return true;")));
  ASSERT_TRUE(
      acted(ui(ben,
               "const img = await until(() => document.querySelector('[aria-label=\"Open "
               "dot.png\"] img'), 45000);"
               "await until(() => img.complete && img.naturalWidth === 2);"
               "img.closest('button').click();"
               "await until(() => document.querySelector('[role=dialog][aria-label=\"dot.png\"]'));"
               "return true;")));
  pair.screenshot("picture");
  const std::vector<std::string> before = visible_windows(ben_program);
  const fs::path chosen = ben.home / "pictures" / "kept.png";
  fs::create_directories(chosen.parent_path());
  ASSERT_TRUE(acted(
      ui(ben, "document.querySelector('[aria-label=\"Save dot.png\"]').click(); return true;")));
  ASSERT_EQ(answer_save_dialog(ben_program, before, chosen), "");
  ASSERT_TRUE(acted(ui(
      ben,
      "await until(() => document.body.innerText.includes('Saved as kept.png')); return true;")));
  EXPECT_EQ(slurp(chosen).size(), kPictureBytes);
  pair.screenshot("saved");
  ASSERT_TRUE(acted(ui(ben,
                       "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));"
                       "await until(() => !document.querySelector('[role=dialog]'));"
                       "return true;")));

  // A draft outlives the program: typed, closed, started again.
  ASSERT_TRUE(acted(ui(ann, "type('a draft to keep'); return true;")));
  ASSERT_TRUE(poll_until(
      [&] { return ann.call("drafts").dump().find("a draft to keep") != std::string::npos; },
      seconds(30)))
      << ann.call("drafts").dump();
  restart(ann);
  ASSERT_EQ(ann.window->error(), "");
  ASSERT_TRUE(acted(ui(ann, open_chat_with(ben_name))));
  json draft = ui(ann, "await until(() => field().value !== ''); return field().value;");
  EXPECT_EQ(draft, "a draft to keep");
  pair.screenshot("draft-after-restart");
}

// Ben's program on a session bus of the test's own, whose tray host and
// notification server read back what the program shows there.
TEST(ProgramChatScreens,
     AMessageWhileTheWindowLacksFocusIsNotifiedAndCountedInTheTrayAndItsClickOpensTheChat) {
  SessionBus bus;
  BusPeer peer;
  peer.serve_watcher(/*with_host=*/true);
  peer.serve_notifications();
  ProgramPair pair("chat-screens-notify");
  pair.ben().env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  ASSERT_EQ(pair.start(), "");
  ASSERT_EQ(pair.befriend(), "");
  ProgramUser& ann = pair.ann();
  ProgramUser& ben = pair.ben();
  const std::string ben_name = ben.handle.substr(0, ben.handle.find('.'));
  ASSERT_TRUE(ann.window->reload());
  ASSERT_TRUE(ben.window->reload());
  ASSERT_TRUE(acted(ui(ann, open_chat_with(ben_name))));
  // How Ben's list names Ann: the title of her notifications.
  json row = pair.wait_for_chat(ben, ben.chat, [](const json&) { return true; });
  ASSERT_TRUE(row.is_object());
  auto text = [&](const char* key) {
    return row[key].is_string() ? row[key].get<std::string>() : std::string();
  };
  std::string ann_title = text("nickname");
  if (ann_title.empty()) ann_title = text("profile_name");
  if (ann_title.empty()) ann_title = ann.handle.substr(0, ann.handle.find('.'));

  // Ben's list shows, no chat open, and the focus is in Ann's window.
  ASSERT_TRUE(acted(
      ui(ben, "await until(() => chat_row(" + json(ann_title).dump() +
                  "));"
                  "return !document.querySelector('section.chat') ? true : 'a chat is open';")));
  for (const std::string& win : visible_windows(ann.window->program_pid()))
    std::system(("xdotool windowfocus --sync " + win + " >/dev/null 2>&1").c_str());
  EXPECT_EQ(ui(ben, "return document.hasFocus();"), false);
  ASSERT_TRUE(peer.until([&] { return peer.menu().size() == 6; }, seconds(30)))
      << "no tray item with its menu";
  EXPECT_TRUE(peer.until([&] { return peer.menu()[1].label == "No unread messages"; }))
      << peer.menu()[1].label;

  // Ann writes: Ben's program shows a notification and counts it in the tray.
  ASSERT_TRUE(acted(ui(ann,
                       "type('are you there?'); key('Enter'); await until(() => field().value === "
                       "''); return true;")));
  ASSERT_TRUE(peer.until([&] { return !peer.shown().empty(); }, seconds(45))) << "no notification";
  std::vector<BusPeer::Shown> shown = peer.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, ann_title);
  EXPECT_EQ(shown[0].body, "are you there?");
  EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"default", "Open"}));
  EXPECT_TRUE(peer.until([&] { return peer.menu()[1].label == "1 unread message"; }))
      << peer.menu()[1].label;
  // The page counts it too: on the chat's row and on the rail.
  EXPECT_TRUE(acted(
      ui(ben, "await until(() => chat_row(" + json(ann_title).dump() +
                  ")?.querySelector('.badge')?.innerText === '1');"
                  "const rail = document.querySelector('.count');"
                  "return rail && rail.innerText === '1' ? true : String(rail?.innerText);")));
  pair.screenshot("notified");

  // Its click brings Ben to the chat, with the message in view.
  peer.click(1);
  ASSERT_TRUE(acted(ui(ben,
                       "const chat = await until(() => document.querySelector('section.chat'));"
                       "await until(() => message('are you there?'));"
                       "return chat.getAttribute('aria-label') === " +
                           json(ann_title).dump() + " ? true : chat.getAttribute('aria-label');")));
  pair.screenshot("notification-opened");

  // The emoji picker of the composer draws its first cells from the
  // embedded images, and a search finds the smile by its shortcode.
  ASSERT_TRUE(acted(ui(
      ben,
      "document.querySelector('footer [aria-label=Emoji]').click();"
      "const picker = await until(() => document.querySelector('[role=dialog][aria-label=Emoji]'));"
      "const first = await until(() => {"
      "  const imgs = [...picker.querySelectorAll('.cell img')].slice(0, 8);"
      "  return imgs.length === 8 && imgs.every((i) => i.complete && i.naturalWidth === 128) && "
      "imgs;"
      "});"
      "return first[0].naturalHeight === 128 ? true : 'not square';")));
  pair.screenshot("emoji-picker");
  json found = ui(
      ben,
      "const input = document.querySelector('[aria-label=\"Search emoji\"]');"
      "input.value = ':slight_smile:'; input.dispatchEvent(new Event('input', { bubbles: true }));"
      "const img = await until(() => {"
      "  const i = document.querySelector('[role=dialog][aria-label=Emoji] .cell img');"
      "  return i && i.getAttribute('src') === '/emoji/1f642.webp' && i.complete && i.naturalWidth "
      "=== 128 && i;"
      "});"
      "return [img.naturalWidth, img.naturalHeight];");
  EXPECT_EQ(found, json({128, 128}));
  pair.screenshot("emoji-search");
}

// A file of 64 MiB, the most one can be, made in the page and put in the
// composer.
const std::string kBigFile = kTestFilePage + R"JS(
const big_bytes = () => test_bytes(67108864);
const attach_big = () => attach(big_bytes(), 'big.bin');
)JS";

size_t files_named(const json& page, const std::string& name) {
  size_t n = 0;
  if (!page.is_object() || !page["messages"].is_array()) return 0;
  for (const json& m : page["messages"])
    for (const json& f : m.value("files", json::array()))
      if (f.value("name", "") == name) ++n;
  return n;
}

TEST(ProgramChatScreens, ABigFileKilledMidSendArrivesOnceOrNotAtAllThenWholeWhenSentAgain) {
  ProgramPair pair("chat-screens-big");
  ASSERT_EQ(pair.start(), "");
  ASSERT_EQ(pair.befriend(), "");
  ProgramUser& ann = pair.ann();
  ProgramUser& ben = pair.ben();
  const std::string ben_name = ben.handle.substr(0, ben.handle.find('.'));
  const std::string ann_name = ann.handle.substr(0, ann.handle.find('.'));
  ASSERT_TRUE(ann.window->reload());
  ASSERT_TRUE(ben.window->reload());
  ASSERT_TRUE(acted(ui(ann, open_chat_with(ben_name))));
  ASSERT_TRUE(acted(ui(ben, open_chat_with(ann_name))));

  // Killed while the send runs: after the restart each side holds the
  // message as often as the other, once or not at all.
  ASSERT_TRUE(
      acted(ui(ann, kBigFile + "await attach_big(); key('Enter');"
                               "await until(() => document.body.innerText.includes('Sending'));"
                               "await sleep(1500); return true;")));  // pacing: into the upload
  const pid_t killed = ann.window->program_pid();
  ASSERT_GT(killed, 0);
  ::kill(killed, SIGKILL);
  pair.screenshot("killed");
  restart(ann);
  ASSERT_EQ(ann.window->error(), "");
  size_t anns = 0, bens = 0;
  poll_until(
      [&] {
        anns = files_named(ann.call("history_page", {{"chat", ann.chat}})["value"], "big.bin");
        bens = files_named(ben.call("history_page", {{"chat", ben.chat}})["value"], "big.bin");
        return anns == bens;
      },
      seconds(60), std::chrono::milliseconds(1000));
  EXPECT_LE(anns, 1u);
  EXPECT_EQ(anns, bens);
  ASSERT_TRUE(acted(ui(ann, open_chat_with(ben_name))));
  // The history is drawn after the chat opens: waited for as many cards as
  // the core holds (the count is what is compared, so a miss shows).
  json shown = ui(ann,
                  "const cards = () => [...document.querySelectorAll('[aria-label=Messages] "
                  ".card')].filter((c) => c.innerText.includes('big.bin')).length;"
                  "await until(() => cards() === " +
                      std::to_string(anns) +
                      " || null, 30000).catch(() => null);"
                      "await sleep(300);"  // pacing: time for a card too many to show
                      "return cards();");
  EXPECT_EQ(shown, anns);
  pair.screenshot("restarted");

  // Sent again, it arrives whole.
  json local =
      ui(ann, kBigFile +
                  // After the restart the composer takes keys once the chat is
                  // ready; the send is seen to start before its end is awaited.
                  "await until(() => field() && !field().disabled, 60000);"
                  "const sum = checksum(big_bytes()); await attach_big(); key('Enter');"
                  "await until(() => document.body.innerText.includes('Sending'), 60000);"
                  "await until(() => !document.body.innerText.includes('Sending'), 480000);"
                  "return document.body.innerText.includes(\"Couldn't send\") ? 'failed' : sum;");
  ASSERT_TRUE(local.is_string() && local != "failed") << local.dump();
  json page = pair.wait_for_history(
      ben, [&](const json& p) { return files_named(p, "big.bin") == bens + 1; }, seconds(480));
  ASSERT_EQ(files_named(page, "big.bin"), bens + 1) << page.dump().substr(0, 2000);
  json arrived = page["messages"].back();
  ASSERT_EQ(arrived["files"][0]["size"], 67108864) << arrived.dump();
  json remote = ui(
      ben,
      kBigFile +
          "const r = await window.__LORVANE__.invoke('call', { cmd: 'file_data', args: { chat: " +
          json(ben.chat).dump() + ", msg: " + arrived["id"].dump() +
          ", index: 0 } });"
          "const bin = atob(r.data); const bytes = new Uint8Array(bin.length);"
          "for (let i = 0; i < bin.length; i += 1) bytes[i] = bin.charCodeAt(i);"
          "return checksum(bytes);");
  EXPECT_EQ(remote, local);
  pair.screenshot("big-arrived");
}

}  // namespace
}  // namespace lorvane::testing
