/* LD_PRELOAD probe for a GTK 3 + WebKitGTK 4.1 program with a script message handler (quilm's window and
 * bare-view.c): when the program registers its first handler, the probe adds its own, "quilmbench", and a
 * user script (top frame, document start) that posts to it on DOMContentLoaded, the moment every
 * parser-inserted and module script of the page has run. QUILM_BENCH_MARK names a file that then gets
 * "<CLOCK_MONOTONIC ns>\n"; QUILM_BENCH_EXIT=1 ends the process there instead (for timing whole runs).
 * The WebKit children start without the probe. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static char mark_path[4096];
static int exit_at_mark = 0;
static int installed = 0;
static int marked = 0;

static const char *kScript =
    "document.addEventListener('DOMContentLoaded', function () {"
    "  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quilmbench;"
    "  if (h) h.postMessage('dcl');"
    "});";

__attribute__((constructor)) static void probe_start(void) {
  const char *path = getenv("QUILM_BENCH_MARK");
  if (path != NULL) snprintf(mark_path, sizeof mark_path, "%s", path);
  const char *e = getenv("QUILM_BENCH_EXIT");
  exit_at_mark = e != NULL && strcmp(e, "1") == 0;
  unsetenv("LD_PRELOAD");
}

static void on_mark(WebKitUserContentManager *manager, WebKitJavascriptResult *result, gpointer data) {
  (void)manager, (void)result, (void)data;
  if (marked++) return;
  if (exit_at_mark) _exit(0);
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  int fd = open(mark_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[64];
  int n = snprintf(line, sizeof line, "%lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
  if (write(fd, line, (size_t)n) < 0) perror("start-probe");
  close(fd);
}

gboolean webkit_user_content_manager_register_script_message_handler(WebKitUserContentManager *manager,
                                                                     const gchar *name) {
  static gboolean (*real)(WebKitUserContentManager *, const gchar *);
  if (real == NULL) real = dlsym(RTLD_NEXT, "webkit_user_content_manager_register_script_message_handler");
  if (!installed) {
    installed = 1;
    g_signal_connect(manager, "script-message-received::quilmbench", G_CALLBACK(on_mark), NULL);
    real(manager, "quilmbench");
    WebKitUserScript *script = webkit_user_script_new(kScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }
  return real(manager, name);
}
