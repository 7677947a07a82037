// Diagnostics ring, rendering and scrubbing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "diag.h"

namespace lorvane {
namespace {

// Drives the diagnostics log and its scrubber through their public calls. A log made here reads
// its time from a callback, so a test sets the clock as a plain number, records lines and then
// looks at the entries or the rendered text. The two scrubbing tests need no log: they compare a
// table of inputs with the exact text expected back. The last test goes through the commands,
// which write to the one log the whole process shares, so it compares with what that log held
// before.
struct FakeClock {
  uint64_t now = 1700000000;
  // The lambda keeps this object's address, so a FakeClock has to stay where it was made: the log
  // of a copy would go on reading the first one's clock.
  DiagLog log{[this] { return now; }};
};

TEST(DiagLog, RepeatsFoldIntoOneEntry) {
  FakeClock c;
  c.log.record("sync failed");
  c.now += 5;
  c.log.record("sync failed");
  c.now += 5;
  c.log.record("sync failed");
  auto entries = c.log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].count, 3u);
  // The entry takes the time of the latest repeat: 1700000000 plus two steps of 5 seconds, which
  // renders as 22:13:30.
  EXPECT_EQ(entries[0].time, 1700000010u);
  EXPECT_EQ(c.log.render(),
            "22:13:30  sync failed (\xC3\x97"
            "3, last at this time)\n");

  // Only neighbours fold. With B in between, the same text opens a new entry with a count of 1,
  // which makes three entries.
  c.log.record("B");
  c.log.record("sync failed");
  EXPECT_EQ(c.log.entries().size(), 3u);
  EXPECT_EQ(c.log.entries().back().count, 1u);
}

TEST(DiagLog, RingKeepsNewest400) {
  FakeClock c;
  EXPECT_EQ(c.log.render(), "");
  for (int i = 0; i < 401; ++i) c.log.record("line " + std::to_string(i));
  auto entries = c.log.entries();
  ASSERT_EQ(entries.size(), 400u);
  EXPECT_EQ(entries.front().text, "line 1");
  EXPECT_EQ(entries.back().text, "line 400");
}

TEST(DiagLog, RendersTimeOfDay) {
  // The date is dropped and the time is UTC: 1700000000 leaves 80000 seconds after whole days,
  // which is 22:13:20. 86399 is the last second of a day.
  for (auto [t, want] : {std::pair<uint64_t, std::string>{1700000000, "22:13:20  x\n"},
                         {0, "00:00:00  x\n"},
                         {86399, "23:59:59  x\n"}}) {
    // The init capture copies t, as capturing a structured binding by its plain name is not
    // allowed before C++20.
    DiagLog log([t = t] { return t; });
    log.record("x");
    EXPECT_EQ(log.render(), want);
  }
}

TEST(DiagLog, Scrubbing) {
  const std::string id24 = "abcdefghijklmnopqrstuvwx";
  struct Case {
    std::string in, out;
  };
  // A run of 20 letters or dashes becomes an ellipsis (the bytes E2 80 A6), one of 19 stays. After
  // a letter, as in "xgv:", the prefix no longer marks an id, but the 24 characters behind it are
  // still a long run. A handle ends at the underscore, and what follows it is kept.
  const Case cases[] = {
      {"sync failed for account @alice.example.com: timeout",
       "sync failed for account @<handle>: timeout"},
      {"mail@host.org", "mail@<handle>"},
      {"an @ sign", "an @ sign"},
      {"for gv:" + id24 + " done", "for gv:<id> done"},
      {"gv:" + id24, "gv:<id>"},
      {"xgv:" + id24, "xgv:\xE2\x80\xA6"},
      {"token " + std::string(43, 'A') + " end", "token \xE2\x80\xA6 end"},
      {"w " + std::string(19, 'w'), "w " + std::string(19, 'w')},
      {"w " + std::string(20, 'w'), "w \xE2\x80\xA6"},
      {"@bob_" + std::string(25, 'z'), "@<handle>_" + std::string(25, 'z')},
      {"gv:ABC", "gv:ABC"},
      {"caf\xC3\xA9 " + std::string(20, '-'), "caf\xC3\xA9 \xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_diag_text(c.in), c.out) << c.in;
}

// Log lines as the network, sync and call code write them: every address,
// host, port, URL and path goes, and every other character of the line stays.
TEST(DiagLog, ScrubbingAddressesAndPaths) {
  struct Case {
    std::string in, out;
  };
  // Punctuation next to a match has to survive: the comma or full stop after an address, the
  // brackets around an IPv6 one, the parentheses around a URL. A port is found after a colon,
  // after "port " and after "port=". A zone such as %eth0 goes together with its address.
  const Case cases[] = {
      {"sync failed for account 1: Failed to connect to 127.0.0.1 port 38211 after 0 ms: Couldn't "
       "connect to server",
       "sync failed for account 1: Failed to connect to <ip> port <port> after 0 ms: Couldn't "
       "connect to server"},
      {"sync failed for account 2: Could not resolve host: hs.example.org",
       "sync failed for account 2: Could not resolve host: <host>"},
      {"stream: connecting to hs-2.example.net:8448 failed",
       "stream: connecting to <host>:<port> failed"},
      {"call: relay turn.example.com:3478 (udp) unreachable",
       "call: relay <host>:<port> (udp) unreachable"},
      {"call: candidate 192.168.1.20:51234 typ host", "call: candidate <ip>:<port> typ host"},
      {"call: candidate 10.0.0.5, then 10.0.0.6.", "call: candidate <ip>, then <ip>."},
      {"call: candidate [2001:db8:85a3::8a2e:370:7334]:3478 typ srflx",
       "call: candidate [<ip>]:<port> typ srflx"},
      {"call: local fe80::1%eth0 and ::1 up", "call: local <ip> and <ip> up"},
      {"call: mapped ::ffff:192.0.2.128 refused", "call: mapped <ip> refused"},
      {"call: full 2001:0db8:0000:0000:0000:ff00:0042:8329 ok", "call: full <ip> ok"},
      {"inbox: GET https://hs.example.org:8448/_gv/v1/inbox?after=12 answered 502: bad gateway",
       "inbox: GET <url> answered 502: bad gateway"},
      {"preview: (http://[::1]:9000/page) timed out.", "preview: (<url>) timed out."},
      {"stream: ws://localhost:1234/stream closed", "stream: <url> closed"},
      {"handles: TXT _lorvane.example.com gave nothing", "handles: TXT <host> gave nothing"},
      {"storage: couldn't write /home/ann/.local/share/lorvane/profile/state.json: No space left",
       "storage: couldn't write <path>: No space left"},
      {"storage: C:\\Users\\Ann\\AppData\\Roaming\\lorvane\\shell.json is locked",
       "storage: <path> is locked"},
      {"storage: moved accounts/0123abcd/chats.json aside", "storage: moved <path> aside"},
      {"storage: ~/Downloads/photo.png saved", "storage: <path> saved"},
      {"audio: opened localhost:4713", "audio: opened <host>:<port>"},
      {"update: manifest from 203.0.113.9 (port=443)", "update: manifest from <ip> (port=<port>)"},
      {"after @bob_1.2.3.4 x", "after @<handle>_<ip> x"},
      // What stays: times, versions, error codes, scopes and words around slashes.
      {"call: ICE restart at 12:30:45 and/or later", "call: ICE restart at 12:30:45 and/or later"},
      {"update: 0.1.1-rc.6 is newer than 0.1.1-rc.5",
       "update: 0.1.1-rc.6 is newer than 0.1.1-rc.5"},
      {"call engine: std::runtime_error in e.g. TCP/IP, 3 of 4",
       "call engine: std::runtime_error in e.g. TCP/IP, 3 of 4"},
      {"a 1.2.3.4567 / 1.2.3 ratio", "a 1.2.3.4567 / 1.2.3 ratio"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_diag_text(c.in), c.out) << c.in;
}

TEST(DiagLog, Commands) {
  // A command the log doesn't know gives an empty optional. That differs from the optional holding
  // null which a diag_note answers with.
  EXPECT_FALSE(diag_command("send", nlohmann::json::object()).has_value());
  size_t before = diag_log().entries().size();
  EXPECT_EQ(*diag_command("diag_note", {{"text", ""}}), nullptr);
  EXPECT_EQ(*diag_command("diag_note", nlohmann::json::object()), nullptr);
  EXPECT_EQ(*diag_command("diag_note", {{"text", 5}}), nullptr);
  // Empty, absent and non-text notes are answered like good ones but leave no entry.
  EXPECT_EQ(diag_log().entries().size(), before);

  std::string long_text;
  // Each turn adds two characters in three bytes, so the text has 750 bytes and a cut counted in
  // bytes would end elsewhere.
  for (int i = 0; i < 250; ++i) long_text += "\xC3\xA9 ";  // 500 characters
  EXPECT_EQ(*diag_command("diag_note", {{"text", long_text}}), nullptr);
  auto entries = diag_log().entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().text,
            long_text.substr(0, 450));  // 300 characters, 150 of them two bytes

  record_diag_str("note for @carol.example");
  nlohmann::json rendered = *diag_command("diagnostics", nullptr);
  ASSERT_TRUE(rendered.is_string());
  std::string text = rendered.get<std::string>();
  // The two leading spaces are the gap after the time, so the line can be found without knowing
  // when it was recorded.
  EXPECT_NE(text.find("  note for @<handle>\n"), std::string::npos);
  EXPECT_EQ(text, render_diagnostics());
}

}  // namespace
}  // namespace lorvane
