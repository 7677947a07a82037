/*
 * Sorts each invocation by its name. Names starting with "plugin:" need a grant for the command,
 * window and origin, and are then answered here, mostly through the window layer; other names go
 * to the shell, and only for the application's own pages. Refusals and unknown names travel back
 * through the same reply as results do.
 */
#include "framework.h"

namespace lorvane::shell {

namespace {

// A missing member, one that isn't a string and arguments that aren't an object all read as "", so
// callers can't tell them from an empty text.
std::string text_member(const Json& args, const char* name) {
  if (!args.is_object()) return {};
  auto it = args.find(name);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void Framework::invoke(const std::string& label, bool own_origin, const std::string& cmd,
                       const Json& args, Shell::Reply reply) {
  if (cmd.rfind("plugin:", 0) == 0) {
    auto grant = ctx_.permissions.check(cmd, label, own_origin);
    if (!grant) return reply(std::move(grant).error());
    return plugin(label, **grant, cmd, args, reply);
  }
  // Another origin gets none of the application's commands either.
  if (!own_origin) return reply(lv::err("Command " + cmd + " not allowed by ACL"));
  // `handle` gets its own copy of `reply`, so this one is still usable when the name turns out to
  // be unknown.
  if (!shell_.handle(label, cmd, args, reply)) reply(lv::err("command " + cmd + " not found"));
}

void Framework::plugin(const std::string& label, const Grant& grant, const std::string& cmd,
                       const Json& args, Shell::Reply& reply) {
  if (cmd == "plugin:event|listen") {
    std::string event = text_member(args, "event");
    if (event.empty()) return reply(lv::err("invalid args `event` for command `listen`"));
    return reply(Json(nullptr));
  }
  if (cmd == "plugin:event|unlisten") return reply(Json(nullptr));
  if (cmd == "plugin:app|version") return reply(Json(ctx_.config.version));
  if (cmd == "plugin:window|set_badge_count") {
    // {value: n} as the page sends it (null clears the badge); {count: n} too.
    int64_t count = 0;
    // "count" is read last and wins when both are integers. {value: 3} gives 3; {value: null}
    // leaves 0.
    for (const char* key : {"value", "count"})
      if (args.is_object() && args.contains(key) && args[key].is_number_integer())
        count = args[key].get<int64_t>();
    ui_.set_badge_count(label, count);
    return reply(Json(nullptr));
  }
  if (cmd == "plugin:opener|open_url") {
    std::string url = text_member(args, "url");
    // A grant without a scope opens no address at all.
    if (!grant.scope || !ctx_.permissions.url_allowed(*grant.scope, url))
      return reply(lv::err("Not allowed to open url " + url));
    auto st = ui_.open_url(url);
    return st ? reply(Json(nullptr)) : reply(std::move(st).error());
  }
  if (cmd == "plugin:process|restart") {
    // Answered first, so the page's reply doesn't depend on `restart` returning.
    reply(Json(nullptr));
    ui_.restart();
    return;
  }
  if (cmd == "plugin:dialog|message") {
    bool ok_cancel = false;
    if (args.is_object() && args.contains("buttons")) {
      const Json& b = args["buttons"];
      ok_cancel = (b.is_string() && (b == "OkCancel" || b == "okCancel")) || b.is_object();
    }
    // The callback copies `reply`, because the reference belongs to `invoke` and ends with it,
    // while the dialog may be answered later.
    ui_.message_box(label, text_member(args, "title"), text_member(args, "message"), ok_cancel,
                    [reply](bool ok) { reply(Json(ok)); });
    return;
  }
  reply(lv::err("Command " + cmd + " not allowed by ACL"));
}

}  // namespace lorvane::shell
