/* The floor of the desktop stack: one GTK window with a WebKitGTK view that
 * shows an empty page. Prints "first-frame" once the page has painted, with
 * the program's own mark (platform/first_frame_script.h), so both are timed
 * alike; with LORVANE_STARTUP_TRACE set it writes the same timeline marks to
 * stderr. "--no-gpu" paints without composited layers and keeps GTK's own GL
 * off, as the program does on a machine without a GPU render node;
 * "--document-browser" takes the program's cache model. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include "platform/first_frame_script.h"

static gboolean marked = FALSE;
static gboolean tracing = FALSE;

static void trace(const char* what) {
  struct timespec ts;
  if (!tracing) return;
  clock_gettime(CLOCK_REALTIME, &ts);
  fprintf(stderr, "startup-trace %lld %s\n", (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000,
          what);
}

static void painted(GObject* src, GAsyncResult* res, gpointer data) {
  JSCValue* v =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, NULL);
  trace("painted");
  fputs("first-frame\n", stdout);
  fflush(stdout);
  if (v && tracing && jsc_value_is_string(v)) {
    char* text = jsc_value_to_string(v);
    fprintf(stderr, "startup-page %s\n", text);
    g_free(text);
  }
  if (v) g_object_unref(v);
}

static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  static const char* const names[] = {"load-started", "load-redirected", "load-committed",
                                      "load-finished"};
  if (marked) return;
  trace(names[event]);
  if (event != WEBKIT_LOAD_FINISHED) return;
  marked = TRUE;
  webkit_web_view_call_async_javascript_function(view, LORVANE_FIRST_FRAME_SCRIPT, -1, NULL, NULL,
                                                 NULL, NULL, painted, NULL);
}

int main(int argc, char** argv) {
  gboolean no_gpu = FALSE, document_browser = FALSE;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--no-gpu") == 0) no_gpu = TRUE;
    if (strcmp(argv[i], "--document-browser") == 0) document_browser = TRUE;
  }
  tracing = getenv("LORVANE_STARTUP_TRACE") != NULL;
  trace("main");
  if (no_gpu) setenv("GDK_GL", "disable", 0);
  gtk_init(&argc, &argv);
  trace("gtk-init");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 680);
  if (document_browser)
    webkit_web_context_set_cache_model(webkit_web_context_get_default(),
                                       WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  GtkWidget* view = webkit_web_view_new();
  if (no_gpu)
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  trace("web-context");
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>empty</title>",
                            "about:blank");
  gtk_widget_show_all(window);
  trace("window");
  gtk_main();
  return 0;
}
