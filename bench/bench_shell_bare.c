/* The floor of the desktop stack: one GTK window with a WebKitGTK view that
 * shows an empty page. Prints "first-frame" once the page has painted, like
 * the program does under LORVANE_STARTUP_MARK, so both are timed alike. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static gboolean marked = FALSE;

static void painted(GObject *src, GAsyncResult *res, gpointer data) {
  JSCValue *v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, NULL);
  if (v) g_object_unref(v);
  fputs("first-frame\n", stdout);
  fflush(stdout);
}

static void load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED || marked) return;
  marked = TRUE;
  webkit_web_view_call_async_javascript_function(
      view, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));",
      -1, NULL, NULL, NULL, NULL, painted, NULL);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 680);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>empty</title>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
