// The web view layer on its own, under Xvfb: events reach the page as data
// only, and the page's policy keeps foreign script out.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <thread>

#include "app_config.h"
#include "assets.h"
#include "eventually.h"
#include "platform/gtk_ui.h"
#include "support/desktop.h"
#include "tools/asset_pack.h"

namespace lorvane::testing {
namespace {

using nlohmann::json;

class WebView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new Xvfb();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    blob_ = *tools::pack_assets(LORVANE_SOURCE_DIR "/src/tests/fixtures/page");
    table_ = std::make_unique<shell::AssetTable>(*shell::AssetTable::from_blob(blob_));
    platform::GtkUiOptions opt;
    opt.scheme = shell::kScheme;
    opt.origin = shell::kOrigin;
    opt.content_security_policy = shell::content_security_policy(table_->inline_script_hashes());
    opt.serve = [this](const std::string& p) -> std::optional<platform::ServedFile> {
      auto a = table_->serve(*shell::request_path(p));
      if (!a) return std::nullopt;
      return platform::ServedFile{a->body, a->mime};
    };
    ui_ = std::make_unique<platform::GtkUi>(std::move(opt));
    ui_->set_invoke_handler([this](const std::string& label, bool own, const std::string& cmd,
                                   const json& args, platform::InvokeReply reply) {
      invocations_.push_back({label, own, cmd, args});
      if (cmd == "keep_running")
        reply(json{{"on", true}, {"tray", false}});
      else
        reply(json(nullptr));
    });
    ASSERT_TRUE(ui_->create_window({"main", "index.html", "Lorvane", 1000, 680, 720, 460}).ok());
    ASSERT_TRUE(wait_for("window.__ready !== undefined"));
  }

  void TearDown() override { ui_.reset(); }

  // Runs the main loop until `script` (an expression) is true. The page
  // loads in a web process of its own, which a crowded machine starts late.
  bool wait_for(const std::string& script) {
    lv_testing::Deadline deadline(std::chrono::seconds(60));
    while (!deadline.passed()) {
      if (eval("return !!(" + script + ");") == true) return true;
      pump(50);
    }
    return false;
  }

  // Runs the main loop for `ms`, sleeping in it between events.
  void pump(int ms) {
    bool done = false;
    g_timeout_add(
        static_cast<guint>(ms),
        [](gpointer p) -> gboolean {
          *static_cast<bool*>(p) = true;
          return G_SOURCE_REMOVE;
        },
        &done);
    while (!done) g_main_context_iteration(nullptr, TRUE);
  }

  // Evaluates a function body in the page; its result as JSON (discarded
  // when no answer came). The answer is kept by the callback's own
  // reference, so one that comes after the wait ended writes nowhere freed.
  json eval(const std::string& body) {
    struct Out {
      bool done = false;
      std::string text;
    };
    auto out = std::make_shared<Out>();
    std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
    webkit_web_view_call_async_javascript_function(
        ui_->view("main"), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::shared_ptr<Out>> o(static_cast<std::shared_ptr<Out>*>(p));
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src),
                                                                              res, nullptr);
          if (v && jsc_value_is_string(v)) {
            char* s = jsc_value_to_string(v);
            (*o)->text = s;
            g_free(s);
          }
          if (v) g_object_unref(v);
          (*o)->done = true;
        },
        new std::shared_ptr<Out>(out));
    // Wakes the loop now and then so the deadline is seen without an event.
    lv_testing::Deadline deadline(std::chrono::seconds(60));
    while (!out->done && !deadline.passed()) pump(20);
    return json::parse(out->text, nullptr, false);
  }

  struct Invocation {
    std::string label;
    bool own;
    std::string cmd;
    json args;
  };
  static Xvfb* xvfb_;
  lv::Bytes blob_;
  std::unique_ptr<shell::AssetTable> table_;
  std::unique_ptr<platform::GtkUi> ui_;
  std::vector<Invocation> invocations_;
};

Xvfb* WebView::xvfb_ = nullptr;

TEST_F(WebView, EventPayloadsArriveAsDataAndNeverRunAsScript) {
  const std::vector<std::string> nasty = {
      "</script><script>window.__pwned = 1</script>",
      "'); window.__pwned = 2; ('",
      "\"); window.__pwned = 3; (\"",
      "`${window.__pwned = 4}`",
      "\\\"}); window.__pwned = 5; //",
      "\u2028\u2029 line separators",
      "<img src=x onerror=\"window.__pwned=6\">",
  };
  json payload = json::array();
  for (const auto& t : nasty) payload.push_back({{"kind", "note"}, {"text", t}});
  ui_->emit("lorvane://updates", payload);
  ui_->emit_to("main", "lorvane://updates", json("single \" ' ` text"));
  ui_->emit("lorvane://elsewhere", json(1));  // nobody listens: dropped
  ASSERT_TRUE(wait_for("window.__events.length >= 2"));
  json got = eval(
      "return { events: window.__events, pwned: window.__pwned === undefined ? null : "
      "window.__pwned };");
  EXPECT_EQ(got["pwned"], nullptr);
  ASSERT_EQ(got["events"].size(), 2u);
  EXPECT_EQ(got["events"][0], (json{{"event", "lorvane://updates"}, {"payload", payload}}));
  EXPECT_EQ(got["events"][1]["payload"], "single \" ' ` text");

  // The page registered its listener through the granted framework command.
  bool listened = false;
  for (const auto& i : invocations_)
    listened = listened ||
               (i.cmd == "plugin:event|listen" && i.args["event"] == "lorvane://updates" && i.own);
  EXPECT_TRUE(listened);
}

TEST_F(WebView, ThePolicyAdmitsThePagesOwnScriptsOnly) {
  json got = eval(R"JS(
    const s = document.createElement('script');
    s.textContent = 'window.__injected = true';
    document.body.appendChild(s);
    let evaluated = false;
    try { evaluated = window.eval('true'); } catch (e) {}
    const frame = document.createElement('iframe');
    frame.src = 'https://example.com/';
    document.body.appendChild(frame);
    await new Promise((r) => setTimeout(r, 300));  // pacing: time for a load that mustn't come
    let frameUrl = null;
    try { frameUrl = frame.contentWindow.location.href; } catch (e) { frameUrl = 'cross-origin'; }
    return { inline: window.__inlineStartRan === true, injected: window.__injected === true, evaluated,
             frameUrl, origin: location.origin, bridge: typeof window.__LORVANE__.invoke };
  )JS");
  EXPECT_EQ(got["inline"], true);  // the page's own inline start script, admitted by its hash
  EXPECT_EQ(got["injected"], false);
  EXPECT_EQ(got["evaluated"], false);
  EXPECT_NE(got["frameUrl"], "https://example.com/");
  EXPECT_EQ(got["bridge"], "function");
}

// A written answer reaches the page as the value its text says, framed as a
// value's answer is.
TEST_F(WebView, AWrittenAnswerReachesThePageAsItsValue) {
  ui_->set_invoke_handler([](const std::string&, bool, const std::string& cmd, const json&,
                             platform::InvokeReply reply) {
    if (cmd == "written") return reply(core::Answer::written(R"([{"a":"\u00e9 \"q\"","n":7}])"));
    reply(json::array({json{{"a", "\u00e9 \"q\""}, {"n", 7}}}));
  });
  json got = eval(R"JS(
    const b = window.__LORVANE__;
    return { written: await b.invoke('written', {}), value: await b.invoke('value', {}) };
  )JS");
  EXPECT_EQ(got["written"], json::parse(R"([{"a":"\u00e9 \"q\"","n":7}])"));
  EXPECT_EQ(got["written"], got["value"]);
}

TEST_F(WebView, TheBridgeRejectsWithTheErrorTextAndKeepsReplyOrder) {
  ui_->set_invoke_handler([](const std::string&, bool, const std::string& cmd, const json& args,
                             platform::InvokeReply reply) {
    if (cmd == "fail") return reply(lv::err("no such chat").wrap("send"));
    std::thread([reply, args] { reply(args); }).detach();  // answered from another thread
  });
  json got = eval(R"JS(
    const b = window.__LORVANE__;
    let error = null;
    try { await b.invoke('fail', {}); } catch (e) { error = e; }
    const many = await Promise.all([1, 2, 3, 4, 5].map((n) => b.invoke('echo', { n })));
    let notText = null;
    try { await b.invoke(42); } catch (e) { notText = e; }
    return { error, type: typeof error, many, notText };
  )JS");
  EXPECT_EQ(got["error"], "send: no such chat");
  EXPECT_EQ(got["type"], "string");
  EXPECT_EQ(got["many"], json::parse(R"([{"n":1},{"n":2},{"n":3},{"n":4},{"n":5}])"));
  EXPECT_EQ(got["notText"], "a command name is a text");
}

// Work another thread hands over runs on the main thread, also while no
// loop runs (at start-up; while the shell shuts down, pumping the loop
// between its waits for the workers): never on the thread that handed it.
TEST(MainThread, WorkHandedOverWhileNoLoopRunsWaitsForTheMainThread) {
  std::optional<std::thread::id> ran_on;
  std::thread([&] { platform::run_on_main([&] { ran_on = std::this_thread::get_id(); }); }).join();
  EXPECT_FALSE(ran_on.has_value()) << "it ran on the thread that handed it over";
  const lv_testing::Deadline deadline(std::chrono::seconds(10));
  while (!ran_on && !deadline.passed()) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace lorvane::testing
