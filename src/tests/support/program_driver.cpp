#include "support/program_driver.h"

#include <chrono>
#include <thread>

namespace lorvane::testing {

using nlohmann::json;

ProgramWindow::ProgramWindow(const std::filesystem::path& profile) {
  int port = free_port();
  driver_ = Child({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port), "--host=127.0.0.1"},
                  {{"LORVANE_PROFILE", profile.string()},
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}},
                  false, true);
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < 100 && http_json("GET", base + "/status").status != 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"webkitgtk:browserOptions",
                    {{"binary", LORVANE_BINARY_DIR "/src/lorvane"}, {"args", {"--automation"}}}}}}}}};
  auto r = http_json("POST", base + "/session", caps);
  if (r.status != 200 || !r.body["value"]["sessionId"].is_string()) {
    error_ = "no session: " + r.body.dump();
    return;
  }
  session_ = base + "/session/" + r.body["value"]["sessionId"].get<std::string>();
}

ProgramWindow::~ProgramWindow() {
  if (!session_.empty()) http_json("DELETE", session_);
  driver_.kill();
}

json ProgramWindow::run(const std::string& body) {
  auto r = http_json("POST", session_ + "/execute/sync", json{{"script", body}, {"args", json::array()}});
  return r.status == 200 ? r.body["value"] : json{{"thrown", r.body.dump()}};
}

json ProgramWindow::run_async(const std::string& body) {
  std::string script = "const done = arguments[arguments.length - 1];"
                       "(async () => {" + body + "})().then(done, (e) => done({thrown: String(e)}));";
  auto r = http_json("POST", session_ + "/execute/async", json{{"script", script}, {"args", json::array()}});
  return r.status == 200 ? r.body["value"] : json{{"thrown", r.body.dump()}};
}

json ProgramWindow::call(const std::string& cmd, const json& args) {
  return run_async("try { return { value: await window.__LORVANE__.invoke('call', { cmd: " +
                   json(cmd).dump() + ", args: " + args.dump() +
                   " }) }; } catch (e) { return { error: String(e) }; }");
}

std::string ProgramWindow::wait_for_text(const std::string& needle) {
  auto text = run_async("const needle = " + json(needle).dump() + ";"
                        "for (let i = 0; i < 150 && !document.body.innerText.includes(needle); i++)"
                        "  await new Promise((r) => setTimeout(r, 100));"
                        "return document.body.innerText;");
  return text.is_string() ? text.get<std::string>() : text.dump();
}

}  // namespace lorvane::testing
