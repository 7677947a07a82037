/*
 * Runs the program's windows, each a GTK toplevel around one WebKit view that shows a page of the
 * own origin. Requests for that origin are answered from opt_.serve; a page's message is parsed,
 * passed to invoke_ with its window's label and an origin check, and answered on the main thread,
 * while events go the other way through dispatch. The shared state is windows_: create_window adds
 * an entry as its last step, window_gone takes it out, and losing the last one ends the main loop.
 * Work that may start on another thread goes through run_on_main before it touches a widget or
 * windows_.
 */
#include "platform/gtk_ui.h"

#include <dirent.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <vector>

#include "platform/bridge_script.h"
#include "platform/first_frame_script.h"
#include "platform/gtk_settings_file.h"
#include "platform/packages.h"
#include "platform/startup_trace.h"

namespace lorvane::platform {

using Json = nlohmann::json;

// The address of a Window is the data pointer of its signal handlers, so it has to stay put for as
// long as they can fire. That is why the map holds it by unique_ptr, and why window_gone puts off
// deleting it.
struct GtkUi::Window {
  GtkUi* ui = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

namespace {

// Runs a queued function once: G_SOURCE_REMOVE makes GLib drop the source, and dropping it calls
// delete_function. The function is freed there and not here, so one that is discarded without
// having run is freed too.
gboolean invoke_trampoline(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::string json_text(const Json& j) {
  // With the replace handler, bytes that aren't valid UTF-8 become U+FFFD; the default handler
  // would throw, here possibly inside a C callback.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Whether the machine has a GPU render node (DRM); without one, GL is llvmpipe.
bool find_render_node() {
  DIR* d = ::opendir("/dev/dri");
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    // Matches by prefix, since the number varies: renderD128 counts, card0 doesn't.
    if (std::string_view(e->d_name).rfind("renderD", 0) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Looks once and keeps the answer, so prepare_rendering and each later create_window decide on the
// same ground.
bool has_render_node() {
  static const bool found = find_render_node();
  return found;
}

}  // namespace

// The last argument of setenv is 0, so a GDK_GL already set in the environment wins over this
// choice.
void prepare_rendering() {
  // Without a GPU the web view paints without GL (create_window); GTK's own GL
  // would still load the software driver into this process to pick visuals.
  if (!has_render_node()) ::setenv("GDK_GL", "disable", 0);
}

void run_on_main(std::function<void()> fn) {
  // At once only on the thread dispatching the main context. Any other
  // thread queues it: g_main_context_invoke would take a context nobody
  // holds (before the loop starts, between the iterations while the shell
  // shuts down) and run `fn` right there, off the main thread, where the
  // bridge's replies touch JavaScriptCore and WebKit.
  if (g_main_context_is_owner(g_main_context_default())) {
    // Here `fn` has finished when the call returns; on the queued path it may not have started.
    // Callers can't count on either. The main thread itself takes the queued path while no loop
    // iteration is running, for example before run().
    fn();
    return;
  }
  // The source owns the heap copy from here on; delete_function frees it.
  g_idle_add_full(G_PRIORITY_DEFAULT, invoke_trampoline, new std::function<void()>(std::move(fn)),
                  delete_function);
}

// The C callbacks handed to GTK and WebKit, gathered in one struct so that a single friend
// declaration opens GtkUi's private members to them. The data pointer is the GtkUi for the scheme
// and automation callbacks, and the Window for those of one view or toplevel. The casts can't
// check this, so each connection must pass the matching one.
struct GtkUiCallbacks {
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* ui = static_cast<GtkUi*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string prefix = ui->opt_.origin + "/";
    std::optional<ServedFile> file;
    if (startup_trace_enabled()) startup_trace("serve " + uri);
    if (uri.rfind(prefix, 0) == 0 && ui->opt_.serve) {
      const char* path = webkit_uri_scheme_request_get_path(request);
      file = ui->opt_.serve(path ? path : "/");
    }
    // A foreign address, a missing serve function and a path that serve doesn't know all end here.
    // The request has to be finished on this path too, or the page would go on waiting for it.
    if (!file) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    // The body moves to the heap and GBytes points into it without a copy. WebKit reads the stream
    // after this function has returned, so the bytes are deleted by the free function when the
    // last reference goes; the unrefs below drop just this function's own.
    auto* owned = new lv::Bytes(std::move(file->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<lv::Bytes*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, file->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", file->mime.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                ui->opt_.content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // Takes over the headers, which is why they aren't released below like the other objects.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    if (startup_trace_enabled()) startup_trace("served " + uri);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Takes a JSON text {cmd, args} from the page and passes it to invoke_. TRUE tells WebKit that
  // the reply is dealt with here, possibly later, so the early returns answer with an error first;
  // otherwise the page's promise would stay open.
  static gboolean message(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<GtkUi::Window*>(data);
    GtkUi* ui = w->ui;
    JSCContext* js = jsc_value_get_context(value);
    // These two references keep the context and the reply alive until the answer arrives, which
    // may be long after this callback. They are taken once and released when the answer is
    // delivered, so the handler must call its reply exactly once, even though an InvokeReply can
    // be copied.
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    // An answer with the text [1,2] reaches the page as {"ok":[1,2]}; an error is sent as the JSON
    // of bridge_error, without that wrapper. The handler may call this from any thread, as the
    // JavaScript objects are touched only inside run_on_main.
    InvokeReply answer = [js, reply](lv::Result<core::Answer> r) {
      // The answer's text goes into the envelope as it is: a written one is
      // never read or written again.
      std::string text =
          r ? "{\"ok\":" + std::move(*r).text() + "}" : json_text(bridge_error(r.error()));
      run_on_main([js, reply, text = std::move(text)] {
        JSCValue* v = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    };
    if (!jsc_value_is_string(value)) {
      answer(lv::err("the bridge takes a JSON text"));
      return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    // The false turns off exceptions: malformed text gives a discarded value, which isn't an
    // object and so fails the next check. An exception would have to unwind through GLib's C
    // frames.
    Json msg = Json::parse(raw ? raw : "", nullptr, false);
    g_free(raw);
    if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
      answer(lv::err("the bridge takes {cmd, args}"));
      return TRUE;
    }
    // Missing args become an empty object, but an explicit null or a value of another type is
    // passed on as it came.
    Json args = msg.contains("args") ? msg["args"] : Json::object();
    // Only the relay can post here, and it runs in the top frame alone: the
    // sender is the view's own page, whose address says whether it is ours.
    bool own = ui->own_page(w->view);
    if (!ui->invoke_) {
      answer(lv::err("the shell isn't ready"));
      return TRUE;
    }
    if (startup_trace_enabled()) {
      std::string what = msg["cmd"].get<std::string>();
      // A "call" carries the real command inside its args, so {cmd: "call", args: {cmd: "x"}} is
      // traced as "call x".
      if (what == "call" && args.is_object() && args.contains("cmd") && args["cmd"].is_string())
        what += " " + args["cmd"].get<std::string>();
      startup_trace("invoke " + what);
      // Wraps the reply so the trace also shows when the handler answered; the inner reply still
      // does the sending.
      answer = [what, answer = std::move(answer)](lv::Result<core::Answer> r) {
        startup_trace("answer " + what);
        answer(std::move(r));
      };
    }
    // The origin check is passed along and not acted on here: refusing a command from a foreign
    // page is up to the handler.
    ui->invoke_(w->label, own, msg["cmd"].get<std::string>(), args, std::move(answer));
    return TRUE;
  }

  // TRUE means the decision has been made here; FALSE leaves it to WebKit's default, which lets
  // the navigation go ahead. Requests for a new window are dropped whatever their address.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<GtkUi::Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // What remains is the decision about a response, by which time its navigation has already
    // passed the test below.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string prefix = w->ui->opt_.origin + "/";
    if (uri && std::string(uri).rfind(prefix, 0) == 0) return FALSE;
    // The own origin only: every other page, frame or scheme stays out.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Returning no view makes a script's window.open fail, so no window exists that windows_ doesn't
  // know of.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<GtkUi::Window*>(data);
    // TRUE stops GTK's default, which would destroy the window. Without a handler, or when it
    // answers false, the window goes and the destroy signal leads to window_gone.
    return w->ui->close_ && w->ui->close_(w->label) ? TRUE : FALSE;
  }

  // The page closed itself with window.close(). The same handler is asked as for the title bar's
  // button, but this signal has no default that destroys the toplevel, so it is done here.
  static void view_close(WebKitWebView*, gpointer data) {
    auto* w = static_cast<GtkUi::Window*>(data);
    if (w->ui->close_ && w->ui->close_(w->label)) return;
    gtk_widget_destroy(w->window);
  }

  static void destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<GtkUi::Window*>(data);
    w->ui->window_gone(w->label);
  }

  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<GtkUi::Window*>(data);
    if (w->ui->first_frame_marked_ || w->label != "main") return;
    // Indexed by the event's value, so the order must stay that of WebKitLoadEvent, from started
    // (0) to finished (3).
    static const char* const names[] = {"load-started", "load-redirected", "load-committed",
                                        "load-finished"};
    startup_trace(names[event]);
    if (event != WEBKIT_LOAD_FINISHED || !w->ui->opt_.startup_mark) return;
    // Set before the script starts, not when it ends, so that a second load finishing in between
    // can't print the mark twice.
    w->ui->first_frame_marked_ = true;
    // The page's load event, then one painted frame (the bare window's mark too).
    webkit_web_view_call_async_javascript_function(
        view, LORVANE_FIRST_FRAME_SCRIPT, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer) {
          // Errors aren't asked for: when the script fails, the value is null and the mark is
          // still printed, so a program waiting for that line isn't left hanging.
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src),
                                                                              res, nullptr);
          startup_trace("painted");
          std::fputs("first-frame\n", stdout);
          // Standard output is buffered in blocks when it goes to a pipe; without the flush the
          // reader would see the mark late.
          std::fflush(stdout);
          if (v && startup_trace_enabled() && jsc_value_is_string(v)) {
            char* text = jsc_value_to_string(v);
            std::fprintf(stderr, "startup-page %s\n", text);
            g_free(text);
          }
          if (v) g_object_unref(v);
        },
        nullptr);
  }

  // Gives the automation session the existing main view, once. Later requests get null, and so
  // does one that comes before the main window exists, but that one leaves the flag unset and can
  // be repeated.
  static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
    auto* ui = static_cast<GtkUi*>(data);
    if (ui->main_handed_to_automation_) return nullptr;
    WebKitWebView* v = ui->view("main");
    if (v) ui->main_handed_to_automation_ = true;
    return v;
  }

  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                 gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Lorvane");
    webkit_application_info_set_version(info, 0, 1, 1);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), data);
  }
};

GtkUi::GtkUi(GtkUiOptions options) : opt_(std::move(options)) {
  // The page is dark: the file dialogs, message boxes and the view's own
  // controls follow it instead of the desktop's light theme. The program's
  // settings file says so before GTK first loads its theme; without it the
  // theme is loaded again here.
  if (!gtk_settings_file_read())
    if (GtkSettings* gtk = gtk_settings_get_default())
      g_object_set(gtk, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  context_ = webkit_web_context_new();
  // One page of our own, loaded once: a small memory cache. Not the document
  // viewer's, which holds nothing no one uses: a file the page's head
  // preloads (the first screen's fonts, the main screen's chunk) would leave
  // it the moment it arrived and be asked for again when used, and the first
  // frame would wait for the fonts a second time.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  // Must come before a view loads the origin. WebKit keeps `this` as the callback's data with no
  // release function, so the GtkUi has to outlive the requests made through this context.
  webkit_web_context_register_uri_scheme(context_, opt_.scheme.c_str(), GtkUiCallbacks::serve, this,
                                         nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
  // Pages of the scheme then count as a secure context, as https pages do, and the next call lets
  // cross-origin requests reach the scheme under the CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(sec, opt_.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, opt_.scheme.c_str());
  if (opt_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(GtkUiCallbacks::automation_started),
                     this);
  }
}

GtkUi::~GtkUi() {
  for (auto& [label, w] : windows_) {
    if (w->window) {
      // Without this, destroying the window would call window_gone, which erases from windows_
      // while this loop walks it and would also quit the main loop.
      g_signal_handlers_disconnect_by_data(w->window, w.get());
      gtk_widget_destroy(w->window);
    }
  }
  windows_.clear();
  if (context_) g_object_unref(context_);
}

// Reads the address the view has now, not the one it was created with, so the answer follows
// navigation. A view without an address yet isn't ours.
bool GtkUi::own_page(WebKitWebView* view) const {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && std::string(uri).rfind(opt_.origin + "/", 0) == 0;
}

WebKitWebView* GtkUi::view(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->view;
}

lv::Status GtkUi::create_window(const WindowSpec& spec) {
  // Replacing an entry would delete a Window that live signal handlers still point to.
  if (windows_.count(spec.label))
    return lv::err("a window labelled " + spec.label + " exists already");
  auto w = std::make_unique<Window>();
  w->ui = this;
  w->label = spec.label;

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Limits both scripts to pages of the own origin; elsewhere the view has no bridge at all.
  std::string pattern = opt_.origin + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  // The relay first, in the handler's own world; then the page's half.
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      bridge_relay_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, relay);
  webkit_user_script_unref(relay);
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  // Connected before the handler is registered, so no message can arrive with nobody listening.
  // The part of the signal's name after the two colons limits it to this handler.
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(GtkUiCallbacks::message), w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandler,
                                                                         kBridgeWorld);

  bool automated = opt_.automation && spec.label == "main";
  // Settings go in at construction: the view's web process starts with them.
  WebKitSettings* settings =
      webkit_settings_new_with_settings("javascript-can-open-windows-automatically", FALSE,
                                        "enable-developer-extras", FALSE, nullptr);
  // Without a GPU, composited layers would go through GL emulated on the CPU:
  // its set-up alone delays the first frame by a few hundred milliseconds.
  if (!has_render_node())
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Built with g_object_new because the context, the content manager and the automation flag can
  // be given only at construction. The view takes its own references, so those held here are
  // dropped right after.
  GtkWidget* view = GTK_WIDGET(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings, "user-content-manager",
      ucm, "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  w->view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(GtkUiCallbacks::decide_policy), w.get());
  g_signal_connect(view, "create", G_CALLBACK(GtkUiCallbacks::create), w.get());
  g_signal_connect(view, "close", G_CALLBACK(GtkUiCallbacks::view_close), w.get());
  if (opt_.startup_mark || startup_trace_enabled())
    g_signal_connect(view, "load-changed", G_CALLBACK(GtkUiCallbacks::load_changed), w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), spec.width, spec.height);
  gtk_widget_set_size_request(view, spec.min_width, spec.min_height);
  GdkGeometry hints{};
  hints.min_width = spec.min_width;
  hints.min_height = spec.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(w->window), view);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(GtkUiCallbacks::delete_event), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(GtkUiCallbacks::destroy), w.get());

  std::string page = spec.page;
  // Completes the address: "index.html" becomes /index.html and an empty page becomes /. Without
  // the slash the name would run into the origin's host, and decide_policy would refuse the
  // result.
  if (page.empty() || page[0] != '/') page = "/" + page;
  webkit_web_view_load_uri(w->view, (opt_.origin + page).c_str());
  gtk_widget_show_all(w->window);
  // From here on view, emit and the others can find the window. Moving the pointer leaves the
  // Window where it was, so the address given to the signals above still holds.
  windows_[spec.label] = std::move(w);
  return {};
}

// Runs inside the toplevel's destroy signal. `label` refers to the string inside the Window
// itself, one more reason why the Window has to outlive this call.
void GtkUi::window_gone(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  auto w = std::move(it->second);
  // Taken out of the map at once, so an event emitted during the teardown no longer reaches the
  // dying view.
  windows_.erase(it);
  // The widget is being destroyed; drop our handle only after GTK is done with it.
  w->window = nullptr;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        delete static_cast<Window*>(p);
        return G_SOURCE_REMOVE;
      },
      w.release(), nullptr);
  if (windows_.empty()) gtk_main_quit();
}

// With no windows the loop is never entered, as nothing would be left to end it. The code is 0
// unless request_exit set another. loop_ended_ is set before returning, so a worker asking for a
// save path from then on gets nullopt instead of waiting.
int GtkUi::run() {
  if (!windows_.empty()) gtk_main();
  loop_ended_ = true;
  return exit_code_;
}

void GtkUi::run_pending() {
  // FALSE means an iteration doesn't wait for events; the loop ends once nothing is ready,
  // including what the queued functions themselves added.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

bool GtkUi::window_exists(const std::string& label) { return windows_.count(label) > 0; }

lv::Status GtkUi::focus_window(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return lv::err("window not found");
  gtk_window_present(GTK_WINDOW(it->second->window));
  return {};
}

lv::Status GtkUi::hide_window(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return lv::err("window not found");
  gtk_widget_hide(it->second->window);
  return {};
}

// Covers a window that is minimised, hidden or behind others: it is restored, shown and then
// raised. When the main window is gone, nothing happens.
void GtkUi::show_main_window() {
  auto it = windows_.find("main");
  if (it == windows_.end()) return;
  gtk_window_deiconify(GTK_WINDOW(it->second->window));
  gtk_widget_show(it->second->window);
  gtk_window_present(GTK_WINDOW(it->second->window));
}

void GtkUi::set_title(const std::string& label, const std::string& title) {
  run_on_main([this, label, title] {
    // Looked up when the function runs and not when it is queued, as the window may have closed in
    // between; then the title is dropped.
    auto it = windows_.find(label);
    if (it != windows_.end()) gtk_window_set_title(GTK_WINDOW(it->second->window), title.c_str());
  });
}

// Calls the page's dispatch function with the event's name and the payload as JSON text, not as an
// object. Nothing is stored: an event sent before the page has defined that function, or while the
// view shows a foreign address, is lost.
void GtkUi::dispatch(Window& w, const std::string& event, const std::string& payload) {
  if (!own_page(w.view)) return;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  // The keys become the names of the script's arguments, so they must match the `event` and
  // `payload` used in its text.
  g_variant_builder_add(&b, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  // The event and its payload travel as arguments; nothing is spliced into script text.
  webkit_web_view_call_async_javascript_function(
      w.view,
      "const d = window.__LORVANE_DISPATCH__; if (typeof d === 'function') d(event, payload);", -1,
      g_variant_builder_end(&b), nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer) {
        GError* e = nullptr;
        // The result has to be fetched to free it or the error; a failure in the page's function
        // is dropped, since an event expects no answer.
        JSCValue* v =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &e);
        if (v) g_object_unref(v);
        if (e) g_error_free(e);
      },
      nullptr);
}

void GtkUi::emit(const std::string& event, const Json& payload) {
  // The payload is turned into text on the calling thread, so the caller may change or free it
  // afterwards, and all windows share that one text.
  run_on_main([this, event, text = json_text(payload)] {
    for (auto& [label, w] : windows_) dispatch(*w, event, text);
  });
}

void GtkUi::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  run_on_main([this, label, event, text = json_text(payload)] {
    auto it = windows_.find(label);
    if (it != windows_.end()) dispatch(*it->second, event, text);
  });
}

// Only ends the loop: run then returns this code, and windows still open are destroyed by the
// destructor.
void GtkUi::request_exit(int code) {
  exit_code_ = code;
  gtk_main_quit();
}

lv::Status GtkUi::open_url(const std::string& url) {
  GError* e = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &e)) {
    std::string text = e ? e->message : "couldn't open the link";
    if (e) g_error_free(e);
    return lv::err(text);
  }
  return {};
}

// This link names the running program itself, whatever the working folder or the name it was
// started by.
void GtkUi::restart() { exec_program("/proc/self/exe"); }

// Returns as soon as the box is shown; `done` gets the choice later, on the main thread. Anything
// but the OK button, such as Escape or the title bar's close button, counts as false. An unknown
// label gives a box without a parent.
void GtkUi::message_box(const std::string& label, const std::string& title,
                        const std::string& message, bool ok_cancel,
                        std::function<void(bool)> done) {
  auto it = windows_.find(label);
  GtkWindow* parent = it == windows_.end() ? nullptr : GTK_WINDOW(it->second->window);
  // The message goes in as an argument of "%s", so a text like "50% done" isn't read as a format.
  GtkWidget* d = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_INFO,
      ok_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.empty() ? "Lorvane" : title.c_str());
  // Owned by the signal connection, whose release function deletes it once the dialog is
  // destroyed.
  auto* cb = new std::function<void(bool)>(std::move(done));
  g_signal_connect_data(
      d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer p) {
        (*static_cast<std::function<void(bool)>*>(p))(response == GTK_RESPONSE_OK);
        gtk_widget_destroy(GTK_WIDGET(dialog));
      }),
      cb, [](gpointer p, GClosure*) { delete static_cast<std::function<void(bool)>*>(p); },
      GConnectFlags(0));
  gtk_widget_show(d);
}

void GtkUi::set_badge_count(const std::string&, int64_t) {
  // GTK 3 has no window badge; the tray shows the unread count instead.
}

// Queues the dialog for the main thread and waits for the chosen path; nullopt means cancelled or
// shut down. Called on the main thread outside a loop iteration, it would wait for a function only
// that thread can run.
std::optional<std::string> GtkUi::choose_save_path(const std::string& suggested,
                                                   const std::optional<std::string>& folder) {
  if (loop_ended_) return std::nullopt;
  // Shared because std::function needs a closure it can copy, and a promise can only be moved.
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = done->get_future();
  run_on_main([this, done, suggested, folder] {
    // Asked again, since the loop may have ended after the request was queued. run_pending then
    // runs this function, and the worker is released without a dialog.
    if (loop_ended_) return done->set_value(std::nullopt);
    auto it = windows_.find("main");
    GtkWindow* parent = it == windows_.end() ? nullptr : GTK_WINDOW(it->second->window);
    GtkFileChooserNative* n = gtk_file_chooser_native_new(
        nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(n);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (folder) gtk_file_chooser_set_current_folder(chooser, folder->c_str());
    gtk_file_chooser_set_current_name(chooser, suggested.c_str());
    std::optional<std::string> out;
    // Runs a nested main loop until the dialog closes, so other queued functions and signals are
    // handled meanwhile, and windows may close.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(n)) == GTK_RESPONSE_ACCEPT) {
      char* path = gtk_file_chooser_get_filename(chooser);
      if (path) out = std::string(path);
      g_free(path);
    }
    g_object_unref(n);
    done->set_value(out);
  });
  return result.get();
}

}  // namespace lorvane::platform
