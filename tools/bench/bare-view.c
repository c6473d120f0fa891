/* The baseline of window-ratio.py: a bare GTK 3 + WebKitGTK 4.1 view as quilm's window opens it (one
 * frameless 1400 × 900 window, a secure custom scheme, a module script that posts to the "ipc" message
 * handler). It runs until it is ended. */
#include <string.h>
#include <webkit2/webkit2.h>

/* The script is a file of its own because the policy sent with the page blocks inline scripts. Its
   address starts at the root, so it comes back to on_request as a second request. */
static const char *kPage =
    "<!doctype html><html><head><meta charset=utf-8>"
    "<script type=module crossorigin src=\"/assets/page.js\"></script></head>"
    "<body style=\"background:#06070a\"><div id=root></div></body></html>";
static const char *kScript = "window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({path: location.pathname}));";

static void on_request(WebKitURISchemeRequest *request, gpointer data) {
  (void)data;
  /* Paths other than the script's get the page, so there is no "not found" answer. */
  const gboolean script = strcmp(webkit_uri_scheme_request_get_path(request), "/assets/page.js") == 0;
  const char *body = script ? kScript : kPage;
  /* The stream reads the text in place and, with NULL, frees nothing. That works because both
     strings are static and outlive it. */
  GInputStream *stream = g_memory_input_stream_new_from_data(body, (gssize)strlen(body), NULL);
  WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, (gint64)strlen(body));
  webkit_uri_scheme_response_set_content_type(response, script ? "text/javascript" : "text/html");
  SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", "default-src 'self'; script-src 'self'");
  /* The response takes over the headers, so they are not released below, unlike the response and
     the stream, whose references are still held here. */
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

/* Messages are dropped: the handler is there so that messageHandlers.ipc exists and the page's
   post succeeds. */
static void on_message(WebKitUserContentManager *m, WebKitJavascriptResult *r, gpointer d) { (void)m, (void)r, (void)d; }

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext *context = webkit_web_context_get_default();
  /* The scheme and its security settings must be in place before the page is loaded. CORS is
     enabled for it because module scripts are fetched in CORS mode. */
  webkit_web_context_register_uri_scheme(context, "bench", on_request, NULL, NULL);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");
  WebKitUserContentManager *content = webkit_user_content_manager_new();
  /* Connected before the handler is registered, so that no message can arrive without a receiver. */
  g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(on_message), NULL);
  webkit_user_content_manager_register_script_message_handler(content, "ipc");
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GtkWidget *view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
