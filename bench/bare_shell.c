/* The floor the start-up benchmark compares against: one GTK window, one web view, a custom scheme
 * serving a tiny page from memory and one script-message handler that answers at once. It reads
 * lines of script from standard input, runs each as an async function in the page and prints the
 * JSON result as one line, so the benchmark drives it exactly as it drives the program.
 * Like the program, it paints the page directly, without compositing, where the user has no GPU
 * render node. AIRGAUGE_BARE_PAGE names a folder to serve instead of the tiny page (index.html and
 * the files it asks for), AIRGAUGE_BARE_BRIDGE a script injected at document start before the
 * probe. */
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title>"
    "<style>body{font:16px sans-serif;margin:24px}</style></head>"
    "<body><h1>Bare shell</h1><p>One window, one page, one handler.</p></body></html>";

static WebKitWebView *view;
static const char *page_dir;

static const char *mime_type(const char *path) {
  static const char *const types[][2] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}, {".json", "application/json"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"}};
  for (size_t i = 0; i < G_N_ELEMENTS(types); i++)
    if (g_str_has_suffix(path, types[i][0])) return types[i][1];
  return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest *request, gpointer data) {
  (void)data;
  if (!page_dir) {
    GInputStream *stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, NULL);
    webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
    g_object_unref(stream);
    return;
  }
  const char *path = webkit_uri_scheme_request_get_path(request);
  gchar *file = NULL;
  gchar *bytes = NULL;
  gsize length = 0;
  if (path && !strstr(path, "..")) file = g_build_filename(page_dir, path, NULL);
  if (!file || !g_file_get_contents(file, &bytes, &length, NULL)) {
    GError *error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(file);
    return;
  }
  GInputStream *stream = g_memory_input_stream_new_from_data(bytes, (gssize)length, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)length, mime_type(file));
  g_object_unref(stream);
  g_free(file);
}

/* The program's rule: a DRM render node this user may open for reading and writing. */
static gboolean gpu_render_node_available(void) {
  GDir *dir = g_dir_open("/dev/dri", 0, NULL);
  if (!dir) return FALSE;
  gboolean found = FALSE;
  for (const char *name; !found && (name = g_dir_read_name(dir));) {
    if (!g_str_has_prefix(name, "renderD")) continue;
    gchar *node = g_build_filename("/dev/dri", name, NULL);
    found = access(node, R_OK | W_OK) == 0;
    g_free(node);
  }
  g_dir_close(dir);
  return found;
}

static void inject(WebKitUserContentManager *content, const char *env) {
  const char *path = g_getenv(env);
  gchar *source = NULL;
  if (!path || !g_file_get_contents(path, &source, NULL, NULL)) return;
  WebKitUserScript *script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_free(source);
}

static gboolean message(WebKitUserContentManager *manager, JSCValue *value, WebKitScriptMessageReply *reply,
                        gpointer data) {
  (void)manager;
  (void)value;
  (void)data;
  JSCValue *answer = jsc_value_new_string(jsc_value_get_context(value), "1.0.21");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

static void eval_done(GObject *source, GAsyncResult *result, gpointer data) {
  (void)data;
  GError *error = NULL;
  JSCValue *value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    printf("{\"error\":\"%s\"}\n", error ? error->message : "evaluation failed");
    if (error) g_error_free(error);
  } else {
    char *text = jsc_value_is_undefined(value) ? NULL : jsc_value_to_json(value, 0);
    printf("{\"value\":%s}\n", text ? text : "null");
    g_free(text);
    g_object_unref(value);
  }
  fflush(stdout);
}

static gboolean read_line(GIOChannel *channel, GIOCondition condition, gpointer data) {
  (void)condition;
  (void)data;
  gchar *line = NULL;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &line, &length, NULL, NULL);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (line && length > 0)
    webkit_web_view_call_async_javascript_function(view, line, -1, NULL, NULL, NULL, NULL, eval_done, NULL);
  g_free(line);
  return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext *context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bare", serve, NULL, NULL);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
  page_dir = g_getenv("AIRGAUGE_BARE_PAGE");

  WebKitUserContentManager *content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(message), NULL);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", NULL);
  inject(content, "AIRGAUGE_BARE_BRIDGE");
  inject(content, "AIRGAUGE_BENCH_PROBE");

  WebKitSettings *settings = webkit_settings_new();
  if (!gpu_render_node_available())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                      "settings", settings, NULL));
  g_object_unref(settings);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 760, 820);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(view, "bare://localhost/index.html");
  gtk_widget_show_all(window);

  GIOChannel *in = g_io_channel_unix_new(0);
  g_io_add_watch(in, G_IO_IN | G_IO_HUP, read_line, NULL);
  gtk_main();
  return 0;
}
