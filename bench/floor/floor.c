/* The platform's floor for the shell's figures: a minimal WebKitGTK 6.0 program that serves
 * the same page files and answers calls with no work of its own, so whatever the shell costs
 * above it is the shell's.
 *   floor_webkit --mode=scheme|handler|isolated --root=DIR [--automation] [--width=N --height=N]
 * scheme:   a call is a POST to ipc://localhost/<command>, answered synchronously in the
 *           scheme handler (the shell's transport).
 * handler:  a call is a message to a script-message handler with reply; raw bytes still go
 *           through the POST path.
 * isolated: as handler, but the handler exists only in a script world of its own, as the
 *           shell's does: the page hands each call to that world in an event on the document,
 *           and the answer comes back the same way. The least a bridge pays for keeping its
 *           handler out of the page's reach.
 * Commands: "e2e_echo" echoes (JSON wrapped as {"json":...}, raw bytes as they came);
 * "read_file" answers the bytes of the file {"path":...} names, raw (always a request); any
 * "plugin:store|set" keeps its body text and "plugin:store|get" answers it (the read-back of a
 * stored value, unparsed); any other command answers a small constant.
 * "plugin:webview|create_webview_window" opens one more window on the same page (driven by the
 * same session).
 * Prints "startup: first load finished after N ms" measured from main(). */
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char* kAnswer =
    "{\"api\":\"http://127.0.0.1:0\",\"socket\":\"ws://127.0.0.1:0\",\"ok\":true}";
static const char* kKeyHeader = "X-Floor-Key";

static gint64 started_us;
static gboolean automation;
static enum { MODE_SCHEME, MODE_HANDLER, MODE_ISOLATED } mode = MODE_SCHEME;
static const char* kWorld = "floor-bridge";
static char* root;
static char key[33];
static int width = 1440, height = 900;
static GtkApplication* application;
static WebKitUserContentManager* content_manager;
static WebKitWebView* main_view;
static GString* stored;  /* the last plugin:store|set body */
static gboolean reported;

/* The page script: the same shape as the shell's bridge (headers filtered, body stringified,
 * key header added, answer read as text and parsed; `listen` makes the shell's call). */
static const char* kBridge =
    "(function () {\n"
    "  if (window.__shell || window.top !== window || location.protocol !== 'tevaro:') return;\n"
    "  const send = window.fetch.bind(window);\n"
    "  const key = '%s';\n"
    "  const keyHeader = '%s';\n"
    "  const viaHandler = %s;\n"
    "  const isolated = %s;\n"
    "  const post = window.webkit && window.webkit.messageHandlers && "
    "window.webkit.messageHandlers.floor;\n"
    /* Isolated: "<id>\n<message>" goes out in an event, "<id>\n<answer>" comes back in one. */
    "  const waiting = new Map();\n"
    "  let next = 1;\n"
    "  if (isolated) document.addEventListener('floor-answer', (e) => {\n"
    "    const d = e.detail, nl = d.indexOf('\\n'), id = Number(d.slice(0, nl));\n"
    "    const resolve = waiting.get(id);\n"
    "    if (resolve) { waiting.delete(id); resolve(d.slice(nl + 1)); }\n"
    "  });\n"
    "  const toWorld = (message) => new Promise((resolve) => {\n"
    "    const id = next++;\n"
    "    waiting.set(id, resolve);\n"
    "    document.dispatchEvent(new CustomEvent('floor-call', { detail: id + '\\n' + message }));\n"
    "  });\n"
    "  function parse(text) {\n"
    "    if (!text.length) return null;\n"
    "    try { return JSON.parse(text); } catch (_) { return text; }\n"
    "  }\n"
    "  async function invoke(command, args, options) {\n"
    "    const extra = (options && options.headers) || {};\n"
    "    const headers = [];\n"
    "    for (const name of Object.keys(extra)) {\n"
    "      const lower = String(name).toLowerCase();\n"
    "      if (lower !== 'content-type' && lower !== keyHeader.toLowerCase())\n"
    "        headers.push([name, String(extra[name])]);\n"
    "    }\n"
    "    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);\n"
    "    if (viaHandler && !raw && command !== 'read_file') {\n"
    "      const message = command + '\\n' + JSON.stringify(args === undefined ? {} : args);\n"
    "      const text = await (isolated ? toWorld(message) : post.postMessage(message));\n"
    "      return parse(text);\n"
    "    }\n"
    "    let body;\n"
    "    if (raw) {\n"
    "      body = args;\n"
    "      headers.push(['Content-Type', 'application/octet-stream']);\n"
    "    } else {\n"
    "      body = JSON.stringify(args === undefined ? {} : args);\n"
    "      headers.push(['Content-Type', 'application/json']);\n"
    "    }\n"
    "    headers.push([keyHeader, key]);\n"
    "    const response = await send('ipc://localhost/' + encodeURIComponent(command),\n"
    "                                { method: 'POST', body, headers });\n"
    "    if (raw || command === 'read_file') return response.arrayBuffer();\n"
    "    const value = parse(await response.text());\n"
    "    if (response.ok) return value;\n"
    "    throw value;\n"
    "  }\n"
    /* The page subscribes to the shell's events when it loads; the floor makes the same calls, so
     * both do the same work before they are measured idle. */
    "  function listen(event, handler) {\n"
    "    return invoke('plugin:event|listen', { event }).then(() => () => Promise.resolve());\n"
    "  }\n"
    "  window.__shell = Object.freeze({ invoke, listen, metadata: Object.freeze({}) });\n"
    "})();\n";

/* The isolated mode's other half, in the handler's world: posts each call it is handed and
 * hands the answer back. */
static const char* kWorldScript =
    "(function () {\n"
    "  if (window.top !== window || location.protocol !== 'tevaro:') return;\n"
    "  const handler = window.webkit.messageHandlers.floor;\n"
    "  document.addEventListener('floor-call', (e) => {\n"
    "    const d = e.detail, nl = d.indexOf('\\n'), id = d.slice(0, nl);\n"
    "    handler.postMessage(d.slice(nl + 1)).then((text) => document.dispatchEvent(\n"
    "        new CustomEvent('floor-answer', { detail: id + '\\n' + text })));\n"
    "  });\n"
    "})();\n";

static void finish(WebKitURISchemeRequest* request, int status, const char* mime, GBytes* bytes) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, (gint64)g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_status(response, status, NULL);
  webkit_uri_scheme_response_set_content_type(response, mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "tevaro://localhost");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

static void finish_text(WebKitURISchemeRequest* request, int status, const char* text) {
  GBytes* bytes = g_bytes_new_static(text, strlen(text));
  finish(request, status, "application/json", bytes);
  g_bytes_unref(bytes);
}

static GByteArray* read_body(WebKitURISchemeRequest* request) {
  GByteArray* body = g_byte_array_new();
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  guint8 buffer[65536];
  gssize n;
  while ((n = g_input_stream_read(stream, buffer, sizeof buffer, NULL, NULL)) > 0)
    g_byte_array_append(body, buffer, (guint)n);
  g_object_unref(stream);
  return body;
}

/* {"json":<body>} without parsing the body: the floor passes it through. */
static GString* wrap_echo(const char* json, gsize length) {
  GString* out = g_string_sized_new(length + 32);
  g_string_append(out, "{\"command\":\"e2e_echo\",\"json\":");
  g_string_append_len(out, json, (gssize)length);
  g_string_append_c(out, '}');
  return out;
}

static WebKitWebView* open_window(void);

/* The store pair (set keeps the body, get answers it) and opening a window; NULL for any
 * other command. */
static GBytes* store_answer(const char* command, const char* body, gsize length) {
  if (strcmp(command, "plugin:store|set") == 0) {
    if (stored) g_string_free(stored, TRUE);
    stored = g_string_new_len(body, (gssize)length);
    return g_bytes_new_static("null", 4);
  }
  if (strcmp(command, "plugin:store|get") == 0)
    return stored ? g_bytes_new(stored->str, stored->len) : g_bytes_new_static("null", 4);
  if (strcmp(command, "plugin:webview|create_webview_window") == 0) {
    open_window();
    return g_bytes_new_static("null", 4);
  }
  return NULL;
}

static void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!path || !*path || strcmp(path, "/") == 0) path = "/index.html";
  if (strstr(path, "..")) {
    finish_text(request, 404, "\"not found\"");
    return;
  }
  char* file = g_build_filename(root, path + 1, NULL);
  gchar* contents = NULL;
  gsize length = 0;
  if (!g_file_get_contents(file, &contents, &length, NULL)) {
    g_free(file);
    finish_text(request, 404, "\"not found\"");
    return;
  }
  const char* mime = g_str_has_suffix(file, ".html")  ? "text/html"
                     : g_str_has_suffix(file, ".js")  ? "text/javascript"
                     : g_str_has_suffix(file, ".css") ? "text/css"
                                                      : "application/octet-stream";
  GBytes* bytes = g_bytes_new_take(contents, length);
  finish(request, 200, mime, bytes);
  g_bytes_unref(bytes);
  g_free(file);
}

/* The file named by {"path":"..."} (a path without escapes), answered as its bytes. */
static void answer_file(WebKitURISchemeRequest* request) {
  GByteArray* body = read_body(request);
  g_byte_array_append(body, (const guint8*)"", 1);
  const char* at = strstr((const char*)body->data, "\"path\":\"");
  char* path = at ? g_strdup(at + 8) : NULL;
  char* end = path ? strchr(path, '"') : NULL;
  gchar* contents = NULL;
  gsize length = 0;
  if (end) *end = 0;
  if (end && g_file_get_contents(path, &contents, &length, NULL)) {
    GBytes* bytes = g_bytes_new_take(contents, length);
    finish(request, 200, "application/octet-stream", bytes);
    g_bytes_unref(bytes);
  } else {
    finish_text(request, 400, "\"cannot read the file\"");
  }
  g_free(path);
  g_byte_array_unref(body);
}

static void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* given = headers ? soup_message_headers_get_one(headers, kKeyHeader) : NULL;
  if (!method || strcmp(method, "POST") != 0 || !given || strcmp(given, key) != 0) {
    finish_text(request, 403, "\"refused\"");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  char* command = g_uri_unescape_string(path && *path == '/' ? path + 1 : "", NULL);
  if (command && strcmp(command, "read_file") == 0) {
    answer_file(request);
  } else if (command && strcmp(command, "e2e_echo") == 0) {
    const char* type = soup_message_headers_get_content_type(headers, NULL);
    GByteArray* body = read_body(request);
    if (type && strcmp(type, "application/octet-stream") == 0) {
      GBytes* bytes = g_byte_array_free_to_bytes(body);
      finish(request, 200, "application/octet-stream", bytes);
      g_bytes_unref(bytes);
    } else {
      GString* out = wrap_echo((const char*)body->data, body->len);
      g_byte_array_unref(body);
      gsize length = out->len;
      GBytes* bytes = g_bytes_new_take(g_string_free(out, FALSE), length);
      finish(request, 200, "application/json", bytes);
      g_bytes_unref(bytes);
    }
  } else {
    GByteArray* body = read_body(request);  // read like a call would
    GBytes* stored_answer =
        command ? store_answer(command, (const char*)body->data, body->len) : NULL;
    g_byte_array_unref(body);
    if (stored_answer) {
      finish(request, 200, "application/json", stored_answer);
      g_bytes_unref(stored_answer);
    } else {
      finish_text(request, 200, kAnswer);
    }
  }
  g_free(command);
}

static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  (void)manager;
  (void)data;
  char* text = jsc_value_to_string(message);
  char* newline = text ? strchr(text, '\n') : NULL;
  JSCContext* context = jsc_value_get_context(message);
  JSCValue* answer;
  if (newline && strncmp(text, "e2e_echo\n", 9) == 0) {
    GString* out = wrap_echo(newline + 1, strlen(newline + 1));
    answer = jsc_value_new_string_from_bytes(context, g_bytes_new_take(out->str, out->len));
    g_string_free(out, FALSE);
  } else {
    GBytes* stored_answer = NULL;
    if (newline) {
      *newline = 0;
      stored_answer = store_answer(text, newline + 1, strlen(newline + 1));
    }
    if (stored_answer) {
      answer = jsc_value_new_string_from_bytes(context, stored_answer);
      g_bytes_unref(stored_answer);
    } else {
      answer = jsc_value_new_string(context, kAnswer);
    }
  }
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  g_free(text);
  return TRUE;
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED || reported) return;
  reported = TRUE;
  printf("startup: first load finished after %lld ms\n",
         (long long)((g_get_monotonic_time() - started_us) / 1000));
  // GTK picks the same renderer for the shell under the same display and environment.
  GtkNative* native = gtk_widget_get_native(GTK_WIDGET(view));
  GskRenderer* renderer = native ? gtk_native_get_renderer(native) : NULL;
  printf("floor: renderer %s\n", renderer ? G_OBJECT_TYPE_NAME(renderer) : "(none yet)");
  fflush(stdout);
}

static WebKitWebView* on_create_web_view(WebKitAutomationSession* session, gpointer data) {
  (void)session;
  (void)data;
  return main_view;
}

static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                  gpointer data) {
  (void)context;
  (void)data;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "floor");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), NULL);
}

static WebKitWebView* open_window(void) {
  GtkWidget* window = gtk_application_window_new(application);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
      "user-content-manager", content_manager, "is-controlled-by-automation", automation, NULL));
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "tevaro://localhost/index.html");
  gtk_window_present(GTK_WINDOW(window));
  return view;
}

static void on_activate(GtkApplication* app, gpointer data) {
  (void)data;
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_web_context_register_uri_scheme(context, "tevaro", on_app_scheme, NULL, NULL);
  webkit_web_context_register_uri_scheme(context, "ipc", on_ipc_scheme, NULL, NULL);
  const char* schemes[] = {"tevaro", "ipc"};
  for (int i = 0; i < 2; ++i) {
    webkit_security_manager_register_uri_scheme_as_secure(security, schemes[i]);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, schemes[i]);
  }
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), NULL);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const gboolean handler_mode = mode != MODE_SCHEME, isolated_mode = mode == MODE_ISOLATED;
  char* script = g_strdup_printf(kBridge, key, kKeyHeader, handler_mode ? "true" : "false",
                                 isolated_mode ? "true" : "false");
  WebKitUserScript* user_script =
      webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  g_free(script);
  if (handler_mode) {
    g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(on_message),
                     NULL);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, "floor", isolated_mode ? kWorld : NULL);
  }
  if (isolated_mode) {
    WebKitUserScript* world_script = webkit_user_script_new_for_world(
        kWorldScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, NULL, NULL);
    webkit_user_content_manager_add_script(content, world_script);
    webkit_user_script_unref(world_script);
  }

  application = app;
  content_manager = content;
  main_view = open_window();
  g_signal_connect(main_view, "load-changed", G_CALLBACK(on_load_changed), NULL);
}

int main(int argc, char** argv) {
  started_us = g_get_monotonic_time();
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--automation") == 0)
      automation = TRUE;
    else if (strcmp(arg, "--mode=handler") == 0)
      mode = MODE_HANDLER;
    else if (strcmp(arg, "--mode=isolated") == 0)
      mode = MODE_ISOLATED;
    else if (strcmp(arg, "--mode=scheme") == 0)
      mode = MODE_SCHEME;
    else if (strncmp(arg, "--root=", 7) == 0)
      root = g_strdup(arg + 7);
    else if (strncmp(arg, "--width=", 8) == 0)
      width = atoi(arg + 8);
    else if (strncmp(arg, "--height=", 9) == 0)
      height = atoi(arg + 9);

    else {
      fprintf(stderr, "floor_webkit: unknown argument %s\n", arg);
      return 2;
    }
  }
  if (!root) {
    fprintf(stderr, "floor_webkit: --root=DIR is required\n");
    return 2;
  }
  for (int i = 0; i < 32; ++i) key[i] = "0123456789abcdef"[g_random_int_range(0, 16)];
  GtkApplication* app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), NULL);
  char* args[] = {argv[0], NULL};
  int status = g_application_run(G_APPLICATION(app), 1, args);
  g_object_unref(app);
  return status;
}
