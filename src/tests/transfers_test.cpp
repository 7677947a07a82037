// Files handed over in slices both ways, jobs stopped by name and the progress the
// pages are told: the staging area on its own, then through the shell's
// commands with a core that watches its thread.
#include "transfers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "eventually.h"
#include "lv/codec.h"
#include "support/shell_fixture.h"

namespace lorvane::testing {
namespace {

using shell::Downloads;
using shell::Json;
using shell::Uploads;

// A repeatable pattern: byte i is seed + 7i, cut to 8 bits, so bytes_of(4) is 1, 8, 15, 22.
// Neighbouring bytes differ, so a lost, swapped or shifted slice shows up when the joined bytes
// are compared.
lv::Bytes bytes_of(size_t n, uint8_t seed = 1) {
  lv::Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(seed + i * 7);
  return out;
}

TEST(Uploads, SlicesMustComeInOrderAndAddUpToTheSizeGiven) {
  Uploads up;
  const std::string id = *up.begin(10);
  const lv::Bytes a = bytes_of(4), b = bytes_of(6, 9);
  struct Case {
    const char* what;
    uint64_t offset;
    size_t size;
    const char* error;
  };
  // Each refusal ends the upload, so each case gets a fresh one.
  for (const Case& c : {Case{"a gap", 5, 2, "a slice out of order"},
                        Case{"an overlap", 0, 11, "more bytes than the file has"}}) {
    // The first case skips ahead to offset 5 while nothing has come yet. The second starts at 0,
    // as a first slice must, and fails on size alone: 11 bytes against the 10 announced.
    const std::string other = *up.begin(10);
    auto st = up.add(other, c.offset, bytes_of(c.size));
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().text(), c.error) << c.what;
    up.cancel(other);
  }
  ASSERT_TRUE(up.add(id, 0, a));
  // Only 4 of the 10 bytes are in. This refusal must leave the upload open, since the next slice
  // continues it at offset 4.
  EXPECT_EQ(up.take(id).error().text(), "the file hasn't all come yet");
  ASSERT_TRUE(up.add(id, 4, b));
  EXPECT_FALSE(up.add(id, 10, bytes_of(1)));
  auto whole = up.take(id);
  ASSERT_TRUE(whole);
  lv::Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(*whole, want);
  // Taken is gone: a page can't take it twice, nor add to it.
  EXPECT_EQ(up.take(id).error().text(), "no such upload");
  EXPECT_EQ(up.add(id, 10, bytes_of(1)).error().text(), "no such upload");
  // Both counts are back at zero, so the finished upload and the two refused ones all gave back
  // the room they had reserved.
  EXPECT_EQ(up.promised(), 0u);
  EXPECT_EQ(up.open(), 0u);
}

TEST(Uploads, ThePageCantHoldMoreThanTenFullFilesAtOnce) {
  Uploads up;
  EXPECT_EQ(up.begin(Uploads::kMaxFile + 1).error().text(), "a file can be at most 64 MiB");
  std::vector<std::string> ids;
  for (size_t i = 0; i < Uploads::kMaxOpen; ++i) ids.push_back(*up.begin(Uploads::kMaxFile));
  // Room is reserved by the size announced at begin(), before a single byte arrives. kMaxOpen
  // files of kMaxFile bytes fill the budget exactly.
  EXPECT_EQ(up.promised(), Uploads::kMaxHeld);
  // An empty file reserves no bytes, so the byte budget can't be what refuses it: this checks the
  // limit on the number of open uploads.
  EXPECT_FALSE(up.begin(0));
  // Ids are the shell's own and unguessable: none repeats, none is a number.
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size());
  for (const std::string& id : ids) EXPECT_GT(id.size(), 16u) << id;
  up.cancel(ids[0]);
  up.cancel("not one of them");
  // Exactly one file's worth is released: cancelling an unknown id changes nothing.
  EXPECT_EQ(up.promised(), Uploads::kMaxHeld - Uploads::kMaxFile);
  EXPECT_TRUE(up.begin(Uploads::kMaxFile));
  up.clear();
  EXPECT_EQ(up.promised(), 0u);
  EXPECT_EQ(up.open(), 0u);
}

TEST(Jobs, AStopReachesItsJobWhicheverComesFirst) {
  shell::Jobs jobs;
  // start() hands back the job's stop flag. cancel() finds the job by name and raises that same
  // flag, which the running work is expected to look at.
  auto running = jobs.start("a");
  EXPECT_FALSE(running->load());
  jobs.cancel("a");
  EXPECT_TRUE(running->load());
  jobs.finish("a");
  // A stop before its job starts is kept for it, once.
  jobs.cancel("b");
  EXPECT_TRUE(jobs.start("b")->load());
  jobs.finish("b");
  // The early stop was used up by the first "b", so a later job of the same name starts unstopped.
  EXPECT_FALSE(jobs.start("b")->load());
  jobs.finish("b");
  // Only so many early stops are kept: the oldest goes.
  for (size_t i = 0; i <= shell::Jobs::kMaxKeptStops; ++i)
    jobs.cancel("early " + std::to_string(i));
  // The loop's <= leaves one stop more than the limit, so exactly one is dropped: "early 0" is
  // forgotten, while "early 1", now the oldest, still counts.
  EXPECT_FALSE(jobs.start("early 0")->load());
  EXPECT_TRUE(jobs.start("early 1")->load());
}

TEST(Jobs, AJobIsNamedByAShortTextOnly) {
  // Two layers: the outer result says whether the argument is acceptable, the inner optional
  // whether a name was given. A missing name and a null one both mean an unnamed job, which is no
  // error.
  EXPECT_EQ(*shell::job_name(Json::object()), std::nullopt);
  EXPECT_EQ(*shell::job_name({{"job", nullptr}}), std::nullopt);
  // Only ever a key: path-like names are names like any other.
  EXPECT_EQ(*shell::job_name({{"job", "../../x"}}), "../../x");
  // A wrong type, an empty text and one of 65 characters are refused outright, not treated as
  // unnamed.
  for (const Json& bad : {Json(7), Json(""), Json(std::string(65, 'j')), Json::array()})
    EXPECT_FALSE(shell::job_name({{"job", bad}})) << bad.dump();
}

TEST(Downloads, SlicesReadTheHeldBytesUpToTheirEnd) {
  Downloads down;
  const lv::Bytes bytes = bytes_of(1000, 5);
  const std::string id = *down.open(bytes);
  EXPECT_EQ(down.held(), 1000u);
  lv::Bytes joined;
  // Slices start at 0, 300, 600 and 900. The last asks for 300 bytes where 100 are left and must
  // come back short, not fail.
  for (uint64_t at = 0; at < 1000; at += 300) {
    lv::Bytes part = *down.slice(id, at, 300);
    joined.insert(joined.end(), part.begin(), part.end());
  }
  EXPECT_EQ(joined, bytes);
  EXPECT_TRUE(down.slice(id, 1000, 10)->empty());  // at the end: nothing left
  struct Case {
    std::string id;
    uint64_t offset, length;
    const char* error;
  };
  // Offset 1000, the exact end, gave an empty slice above; 1001 is the first offset that is an
  // error. The length limit holds even where the file has fewer bytes than were asked for.
  for (const Case& c : {
           Case{id, 1001, 1, "a slice past the file's end"},
           Case{id, 0, Downloads::kMaxSlice + 1, "a slice can be at most 1 MiB"},
           Case{"down1-0000", 0, 1, "no such download"},
       })
    EXPECT_EQ(down.slice(c.id, c.offset, c.length).error().text(), c.error) << c.offset;
  down.close(id);
  down.close(id);  // twice is nothing
  EXPECT_EQ(down.slice(id, 0, 1).error().text(), "no such download");
  EXPECT_EQ(down.held(), 0u);
  // One byte over the whole budget can't fit even with nothing else held, so it is refused.
  EXPECT_EQ(down.open(lv::Bytes(Downloads::kMaxHeld + 1)).error().text(),
            "the file is too large to show");
}

TEST(Downloads, PastItsBoundsTheLeastRecentlyReadGoes) {
  Downloads down;
  std::vector<std::string> ids;
  for (size_t i = 0; i < Downloads::kMaxOpen; ++i) ids.push_back(*down.open(bytes_of(10)));
  // Reading counts as use, not only opening. Without this slice ids[0] would be the one dropped
  // below.
  ASSERT_TRUE(down.slice(ids[0], 0, 1));  // read again: now the first is the newest
  const std::string next = *down.open(bytes_of(10));
  EXPECT_EQ(down.open_count(), Downloads::kMaxOpen);
  EXPECT_TRUE(down.slice(ids[0], 0, 1));
  // ids[1] had become the least recently read once ids[0] was read again, so it made room for
  // `next`.
  EXPECT_EQ(down.slice(ids[1], 0, 1).error().text(), "no such download");
  EXPECT_TRUE(down.slice(next, 0, 1));
  // Bytes count too: a file of the whole budget leaves nothing else held.
  const std::string big = *down.open(lv::Bytes(Downloads::kMaxHeld));
  EXPECT_EQ(down.open_count(), 1u);
  EXPECT_EQ(down.held(), Downloads::kMaxHeld);
  EXPECT_TRUE(down.slice(big, Downloads::kMaxHeld - 1, 1));
}

TEST(ProgressEvents, TellsTheJobAtMostSoOftenAndAlwaysItsEnd) {
  FakeUi ui;
  // With an hour between events none can pass because enough time went by. Whatever is told below
  // is told by one of the other rules.
  shell::ProgressEvents events(ui, "send-1", nullptr, std::chrono::hours(1));
  events.progress("bytes", 0, 100);
  events.progress("bytes", 10, 100);  // too soon
  events.progress("lines", 5, 50);    // another unit is always told
  events.progress("lines", 50, 50);   // the end too
  ASSERT_EQ(ui.events.size(), 3u);
  EXPECT_EQ(ui.events[0].event, "lorvane://progress");
  EXPECT_EQ(ui.events[0].payload,
            Json({{"job", "send-1"}, {"unit", "bytes"}, {"done", 0}, {"total", 100}}));
  EXPECT_EQ(ui.events[2].payload,
            Json({{"job", "send-1"}, {"unit", "lines"}, {"done", 50}, {"total", 50}}));
  EXPECT_FALSE(events.cancelled());

  // Work nobody named tells only a history's lines.
  FakeUi quiet;
  // No minimum gap here, so the "bytes" event is dropped for want of a job name and not because it
  // came too soon.
  shell::ProgressEvents unnamed(quiet, std::nullopt, nullptr, std::chrono::milliseconds(0));
  unnamed.progress("bytes", 1, 2);
  unnamed.progress("lines", 1, 2);
  ASSERT_EQ(quiet.events.size(), 1u);
  EXPECT_EQ(quiet.events[0].payload["job"], "history");
}

// The shell with one account, "ann", in its base folder, loaded before each test. Tests play the
// page through call() and the core through `core.on_command`.
class TransfersShell : public ShellTest {
 protected:
  void SetUp() override {
    // The account has to be on disk before start(), which opens the profiles.
    make_account(base, "ann");
    start();
  }
  // Hands `bytes` over in slices of `slice`: the upload's id.
  std::string hand_over(const lv::Bytes& bytes, size_t slice) {
    auto id = call("upload_begin", {{"size", bytes.size()}});
    EXPECT_TRUE(id) << id.error().text();
    // An empty file sends no slice at all: an upload of size 0 is complete as soon as it is begun.
    for (size_t at = 0; at < bytes.size(); at += slice) {
      // The last slice is whatever is left: 1000 bytes in slices of 64 make 15 full ones and one
      // of 40.
      const size_t n = std::min(slice, bytes.size() - at);
      auto r =
          call("upload_chunk", {{"upload", *id},
                                {"offset", at},
                                {"data", lv::base64_encode(lv::ByteView(bytes.data() + at, n))}});
      EXPECT_TRUE(r) << r.error().text();
    }
    return id->get<std::string>();
  }
  std::vector<Json> progress_events() {
    // Events can be added from another thread while a command runs, so the list is copied under
    // its lock.
    std::lock_guard<std::mutex> l(ui.m);
    std::vector<Json> out;
    for (const auto& e : ui.events)
      if (e.event == "lorvane://progress") out.push_back(e.payload);
    return out;
  }
};

TEST_F(TransfersShell, ASendNamingUploadsGivesTheCoreTheirBytesAndForgetsThem) {
  // The second file is empty on purpose: it has to reach the core as a file with no data, not
  // vanish or fail.
  const lv::Bytes one = bytes_of(1000, 3), two = bytes_of(0);
  const std::string a = hand_over(one, 64), b = hand_over(two, 64);
  Json seen;
  core.on_command = [&](const std::string& cmd, const Json& args,
                        core::Watch* watch) -> std::optional<lv::Result<Json>> {
    if (cmd != "send_files") return std::nullopt;
    // Kept for the checks after the call, which compare what the core was really given with what
    // the page sent.
    seen = args;
    if (watch) watch->progress("bytes", 1016, 1032);
    return lv::Result<Json>(Json(nullptr));
  };
  auto r = call("send_files", {{"chat", "d:gv:ben"},
                               {"caption", "two"},
                               {"job", "send-7"},
                               {"files",
                                {{{"name", "a.bin"}, {"mime", "x/y"}, {"upload", a}},
                                 {{"name", "b.bin"}, {"mime", ""}, {"upload", b}}}}});
  ASSERT_TRUE(r) << r.error().text();
  // The core gets the arguments it knows, with the bytes as data.
  EXPECT_FALSE(seen.contains("job"));
  ASSERT_EQ(seen["files"].size(), 2u);
  EXPECT_EQ(seen["files"][0],
            Json({{"name", "a.bin"}, {"mime", "x/y"}, {"data", lv::base64_encode(one)}}));
  // Empty data is still sent as "", so the core finds the same fields for each file.
  EXPECT_EQ(seen["files"][1], Json({{"name", "b.bin"}, {"mime", ""}, {"data", ""}}));
  EXPECT_EQ(
      progress_events(),
      std::vector<Json>({{{"job", "send-7"}, {"unit", "bytes"}, {"done", 1016}, {"total", 1032}}}));
  // Sent is gone from the staging area.
  auto again = call("upload_chunk", {{"upload", a}, {"offset", 1000}, {"data", "AA=="}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "no such upload");
}

TEST_F(TransfersShell, NothingStaysBehindASendThatFailsOrNamesWhatIsntThere) {
  // `a` is handed over whole (30, 30, 30 and 10 bytes), while `partial` gets its size announced
  // and nothing more.
  const std::string a = hand_over(bytes_of(100), 30);
  const std::string partial = *call("upload_begin", {{"size", 10}});
  core.on_command = [](const std::string& cmd, const Json&,
                       core::Watch*) -> std::optional<lv::Result<Json>> {
    if (cmd != "send_files") return std::nullopt;
    return lv::Result<Json>(lv::err("no chat with ben yet"));
  };
  struct Case {
    const char* what;
    Json files;
    const char* error;
  };
  // Had the last two cases reached the core, they would have failed with its "no chat with ben
  // yet". Their own errors show that the shell stopped them earlier.
  for (const Case& c : {
           Case{"the core refuses", {{{"name", "a"}, {"upload", a}}}, "no chat with ben yet"},
           Case{"an upload not all there",
                {{{"name", "p"}, {"upload", partial}}},
                "the file hasn't all come yet"},
           Case{"an upload never begun", {{{"name", "n"}, {"upload", "up1-x"}}}, "no such upload"},
       }) {
    auto r = call("send_files", {{"chat", "d:gv:ben"}, {"caption", ""}, {"files", c.files}});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
  }
  // Cancelling answers null whether or not the failed send has already dropped the upload, so a
  // page can cancel without knowing which.
  for (const std::string& id : {a, partial}) {
    auto cancelled = call("upload_cancel", {{"upload", id}});
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, Json(nullptr));
  }
  EXPECT_EQ(
      call("upload_chunk", {{"upload", partial}, {"offset", 0}, {"data", "AA=="}}).error().text(),
      "no such upload");
  // A slice that isn't base64 ends its upload with a clear error.
  const std::string broken = *call("upload_begin", {{"size", 4}});
  EXPECT_EQ(
      call("upload_chunk", {{"upload", broken}, {"offset", 0}, {"data", "**"}}).error().text(),
      "bad file data");
  // This slice is valid and decodes to exactly the 4 bytes announced, so it would have completed
  // the upload. Only the upload being gone explains the refusal.
  EXPECT_EQ(call("upload_chunk", {{"upload", broken}, {"offset", 0}, {"data", "AAAAAA=="}})
                .error()
                .text(),
            "no such upload");
}

TEST_F(TransfersShell, AFileTheCoreReadsIsTakenInSlicesAndItsErrorsComeThrough) {
  const lv::Bytes picture = bytes_of(200000, 9);
  Json asked;
  // The message id picks the core's answer: "gone" is a tagged error, "broken" has data that isn't
  // base64, and others get the picture.
  core.on_command = [&](const std::string& cmd, const Json& args,
                        core::Watch*) -> std::optional<lv::Result<Json>> {
    if (cmd != "file_data") return std::nullopt;
    asked = args;
    const std::string msg = args.value("msg", "");
    if (msg == "gone")
      return lv::Result<Json>(lv::Error::tagged("file.gone", "the file expired on its server"));
    if (msg == "broken") return lv::Result<Json>(Json{{"name", "b"}, {"mime", ""}, {"data", "**"}});
    return lv::Result<Json>(
        Json{{"name", "view.png"}, {"mime", "image/png"}, {"data", lv::base64_encode(picture)}});
  };
  auto opened = call("file_open", {{"chat", "d:gv:ben"}, {"msg", "m1"}, {"index", 2}});
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(asked, Json({{"chat", "d:gv:ben"}, {"msg", "m1"}, {"index", 2}}));
  // The size told to the page is that of the decoded bytes, 200000, not of the longer base64 text
  // the core returned.
  EXPECT_EQ((*opened)["size"], picture.size());
  EXPECT_EQ((*opened)["name"], "view.png");
  EXPECT_EQ((*opened)["mime"], "image/png");
  const std::string id = (*opened)["download"];
  lv::Bytes joined;
  // Three slices of 65536 bytes and a last one of 3392, each decoded by itself before joining.
  for (uint64_t at = 0; at < picture.size(); at += 65536) {
    auto part = call("file_slice", {{"download", id}, {"offset", at}, {"length", 65536}});
    ASSERT_TRUE(part) << part.error().text();
    lv::Bytes bytes = *lv::base64_decode((*part)["data"].get<std::string>());
    joined.insert(joined.end(), bytes.begin(), bytes.end());
  }
  // Compared inside EXPECT_TRUE so that a failure prints the length instead of two dumps of 200000
  // bytes.
  EXPECT_TRUE(joined == picture) << joined.size();
  ASSERT_TRUE(call("file_close", {{"download", id}}));
  EXPECT_EQ(call("file_slice", {{"download", id}, {"offset", 0}, {"length", 1}}).error().text(),
            "no such download");

  auto gone = call("file_open", {{"chat", "d:gv:ben"}, {"msg", "gone"}, {"index", 0}});
  ASSERT_FALSE(gone);
  // The error's kind has to survive the way through the shell, not just its text.
  EXPECT_EQ(gone.error().kind(), "file.gone");
  // Bad data is found when the file is opened, so the page never gets a download id for it.
  EXPECT_EQ(
      call("file_open", {{"chat", "d:gv:ben"}, {"msg", "broken"}, {"index", 0}}).error().text(),
      "the file data is malformed");
  for (const Json& bad :
       {Json{{"download", id}, {"offset", -1}, {"length", 1}},
        Json{{"download", id}, {"offset", 0}}, Json{{"offset", 0}, {"length", 1}}})
    EXPECT_FALSE(call("file_slice", bad)) << bad.dump();
}

TEST_F(TransfersShell, CancelJobStopsTheRunningCommandsTransfersOnly) {
  // Atomic because the core's handler sets it on the command's worker while the test's thread
  // polls it.
  std::atomic<bool> started{false};
  core.on_command = [&](const std::string& cmd, const Json&,
                        core::Watch* watch) -> std::optional<lv::Result<Json>> {
    if (cmd != "save_file" || !watch) return std::nullopt;
    started = true;
    // A transfer that moves until the watch says stop.
    lv_testing::Deadline deadline(std::chrono::seconds(20));
    for (uint64_t moved = 0; !watch->cancelled(); moved += 10) {
      // If the stop never arrives, this ends the loop with a different error, so the test fails
      // instead of hanging.
      if (deadline.passed()) return lv::Result<Json>(lv::err("never stopped"));
      watch->progress("bytes", moved, 1000000);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return lv::Result<Json>(lv::Error::tagged("transfer.cancelled", "the transfer was stopped"));
  };
  // The save asks for a place before the core gets to work, so the answer must be ready before the
  // command is sent.
  dialog_answer = (base / "kept.bin").string();
  // Sent with call_later() because the test has to issue the stops while this command is still
  // running.
  auto saving = call_later("save_file",
                           {{"chat", "d:gv:ben"}, {"msg", "m"}, {"index", 0}, {"job", "save-1"}});
  // Waits until the transfer is really under way. Otherwise the stop could arrive before the job
  // and test the kept early stops instead.
  ASSERT_TRUE(lv_testing::eventually([&] { return started.load(); }));
  // Another job's stop doesn't touch it.
  ASSERT_TRUE(call("cancel_job", {{"job", "save-2"}}));
  // A wait of zero only looks: the save must still be unanswered after the other job's stop.
  EXPECT_EQ(saving.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(call("cancel_job", {{"job", "save-1"}}));
  auto r = saving.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "transfer.cancelled");
  EXPECT_FALSE(progress_events().empty());
  for (const Json& e : progress_events()) EXPECT_EQ(e["job"], "save-1");
  // Other commands may leave the job unnamed, but a stop without a name has nothing to aim at and
  // is an error.
  EXPECT_FALSE(call("cancel_job", Json::object()));
}

}  // namespace
}  // namespace lorvane::testing
