// Where a call's time goes on the shell's main thread, without a web view: each step the GTK
// back end takes for one call, timed on its own (headers copied, body parsed, command found,
// arguments read, body run, answer written), for the trivial call and for the large
// payloads of bench_shell. Prints one line per step (medians, microseconds).
#include "bench_support.h"

#include <jsc/jsc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_lib_dispatch.h"
#include "app/html_preview.h"
#include "context/access_authority.h"
#include "framework/app_core.h"
#include "framework/components/components.h"
#include "framework/components/e2e.h"
#include "framework/headless.h"
#include "framework/ipc_guard.h"
#include "framework/json_text.h"

namespace fw = framework;
using fw::Json;

namespace {

std::optional<fw::App> make_app() {
  fw::Context context;
  context.config.identifier = "bench.dispatch";
  fw::WindowConfig w;
  w.label = "main";
  context.config.windows.push_back(w);
  // The shell's own access table, so a component's command is judged as in the shell.
  auto authority = context::build_access_authority();
  if (!authority) return std::nullopt;
  context.authority = std::move(*authority);
  fw::BuildOptions options;
  options.backend = fw::Backend::Headless;
  auto built = fw::Builder()
                   .options(options)
                   .plugin(fw::components::app())
                   .manage(std::make_shared<html_preview::HtmlPreviews>())
                   .invoke_handler([](const fw::AppHandle& a, fw::Invoke& call) {
                     return fw::components::handle_e2e_command(a, call) ||
                            app_lib::app_invoke_handler(a, call);
                   })
                   .build(context);
  if (!built) return std::nullopt;
  std::optional<fw::App> app;
  app.emplace(std::move(*built));
  if (!fw::headless::start(*app, nullptr)) return std::nullopt;
  return app;
}

// The request headers WebKit hands the scheme handler for one call.
std::vector<std::pair<std::string, std::string>> request_headers() {
  return {
      {"Accept", "*/*"},
      {"Origin", "tevaro://localhost"},
      {"Referer", "tevaro://localhost/index.html"},
      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)"},
      {"Content-Type", "application/json"},
      {"X-Tevaro-Ipc-Key", "0123456789abcdef0123456789abcdef"}};
}

std::string json_of(std::size_t bytes) {
  std::string out = "{\"items\":[";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i) out += ',';
    out += "{\"id\":" + std::to_string(i) + ",\"name\":\"item " + std::to_string(i) +
           "\",\"done\":" + (i % 3 == 0 ? "true" : "false") +
           ",\"tags\":[\"a\",\"b\"],\"text\":\"lorem ipsum dolor sit amet, consectetur adipiscing "
           "elit\"}";
  }
  return out + "]}";
}

// Median time of one call through the framework's delivery and the shell's dispatch, the
// answer written as the GTK back end writes it; the payload is copied outside the timing.
double call_us(fw::App& app, int runs, const std::string& command, const fw::Payload& payload,
               std::string* answer = nullptr) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    fw::Invoke call;
    call.command = command;
    call.webview_label = call.window_label = "main";
    call.payload = payload;
    std::string text;
    call.responder = fw::Responder([&text](bool, Json value) { text = fw::json_text(value); },
                                   [&text](bool, std::string written) { text = std::move(written); });
    const auto start = std::chrono::steady_clock::now();
    app.handle().core()->deliver_invoke(std::move(call));
    times.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (answer) *answer = std::move(text);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The native side of one trivial call sent as a script message, as the GTK back end takes it:
// the message's text read, the page checked, the command decoded, the body parsed, the call
// delivered and dispatched, and the answer ('1' + text) made a string value in the page's
// context, replied in place. Only handing the value to WebKit's reply is left out.
double shell_message_us(fw::App& app, JSCContext* context, int runs) {
  JSCValue* message = jsc_value_new_string(context, "zorvek_server_service_endpoints\n{}");
  auto core = app.handle().core();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    GBytes* bytes = jsc_value_to_string_as_bytes(message);
    gsize size = 0;
    const void* data = g_bytes_get_data(bytes, &size);
    std::string_view text(static_cast<const char*>(data), size);
    const auto end = text.find('\n');
    if (!fw::ipc_guard::accepts_message("tevaro://localhost/index.html", "tevaro://localhost") ||
        end == std::string_view::npos)
      return NAN;
    std::string encoded(text.substr(0, end));
    char* decoded = g_uri_unescape_string(encoded.c_str(), nullptr);
    fw::Invoke call;
    call.command = decoded ? decoded : encoded;
    g_free(decoded);
    call.webview_label = call.window_label = "main";
    auto send = [context](bool ok, std::string answer) {
      answer.insert(answer.begin(), ok ? '1' : '0');
      auto* owned = new std::string(std::move(answer));
      GBytes* out = g_bytes_new_with_free_func(
          owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
          owned);
      JSCValue* value = jsc_value_new_string_from_bytes(context, out);
      g_bytes_unref(out);
      g_object_unref(value);
    };
    call.responder = fw::Responder(
        [send](bool ok, Json value) {
          send(ok, fw::json_text(value));
        },
        send);
    text.remove_prefix(end + 1);
    if (auto parsed = fw::parse_json_body(text))
      std::visit([&](auto& payload) { call.payload = std::move(payload); }, *parsed);
    core->deliver_invoke(std::move(call));
    g_bytes_unref(bytes);
    times.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  g_object_unref(message);
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The handler floor's native side for the same call (bench/floor/floor.c, on_message).
double floor_message_us(JSCContext* context, int runs) {
  static const char* kAnswer =
      "{\"api\":\"http://127.0.0.1:0\",\"socket\":\"ws://127.0.0.1:0\",\"ok\":true}";
  JSCValue* message = jsc_value_new_string(context, "zorvek_server_service_endpoints\n{}");
  const double us = bench::median_us(runs, [&] {
    char* text = jsc_value_to_string(message);
    char* newline = text ? std::strchr(text, '\n') : nullptr;
    JSCValue* answer = nullptr;
    if (newline && std::strncmp(text, "e2e_echo\n", 9) == 0)
      answer = jsc_value_new_string(context, newline + 1);
    else
      answer = jsc_value_new_string(context, kAnswer);
    g_object_unref(answer);
    g_free(text);
  });
  g_object_unref(message);
  return us;
}

void line(const char* what, double us) { std::printf("  %-58s %10.1f us\n", what, us); }

}  // namespace

int main() {
  auto app = make_app();
  if (!app) {
    std::fprintf(stderr, "bench_dispatch: cannot build the headless application\n");
    return 1;
  }
  const int runs = 2000;
  std::printf("trivial call (zorvek_server_service_endpoints), per call:\n");
  const auto headers = request_headers();
  line("request headers copied into Headers", bench::median_us(runs, [&] {
         fw::Headers h;
         for (const auto& [k, v] : headers) h.add(k, v);
         h.remove("X-Tevaro-Ipc-Key");
       }));
  line("body \"{}\" parsed", bench::median_us(runs, [] { (void)fw::JsonBody::parse("{}"); }));
  line("command found in the table", bench::median_us(runs, [] {
         (void)app_lib::find_command("zorvek_server_service_endpoints");
       }));
  line("delivered, dispatched, answered and written",
       call_us(*app, runs, "zorvek_server_service_endpoints", Json::object()));
  // The ten-window figure calls a component's command: judged by the access table first.
  std::printf("component call (plugin:app|name, the ten-window figure's), per call:\n");
  std::string name;
  line("judged, delivered, answered and written",
       call_us(*app, runs, "plugin:app|name", Json::object(), &name));
  if (name.empty() || name[0] != '"') std::printf("  (not answered with a name: %s)\n", name.c_str());
  {
    JSCContext* context = jsc_context_new();
    const double shell = shell_message_us(*app, context, runs);
    const double floor = floor_message_us(context, runs);
    std::printf("trivial call as a script message, native side per call (reply excluded):\n");
    line("shell: read, checked, parsed, dispatched, answered in place", shell);
    line("handler floor: read, compared, constant answer", floor);
    std::printf("  %-58s %10.1fx\n", "shell / floor", shell / floor);
    g_object_unref(context);
  }

  for (std::size_t mib : {1, 20}) {
    const int reps = mib == 1 ? 20 : 3;
    const std::string body = json_of(mib << 20);
    std::printf("json echo of %zu MiB (e2e_echo), per call:\n", mib);
    fw::JsonBody parsed;
    line("body parsed (simdjson DOM)",
         bench::median_us(reps, [&] { parsed = *fw::JsonBody::parse(body); }));
    std::string answer;
    line("delivered and answered, answer written",
         call_us(*app, reps, "e2e_echo", parsed, &answer));
    if (answer.size() < body.size()) std::printf("  (the echo did not answer the payload)\n");
  }

  std::printf("20 MiB string argument (release_html_preview), per call:\n");
  const std::string big = "{\"id\":\"" + std::string(20u << 20, 'x') + "\"}";
  fw::JsonBody parsed;
  line("body parsed (simdjson DOM)", bench::median_us(3, [&] { parsed = *fw::JsonBody::parse(big); }));
  line("delivered, arguments read, answered", call_us(*app, 3, "release_html_preview", parsed));
  std::printf("20 MiB preview registration (register_html_preview), per call:\n");
  // Exactly the largest preview taken; a refusal would time the refusal instead.
  const std::string html =
      "{\"html\":\"<p>" + std::string(html_preview::kMaxHtmlBytes - 7, 'y') + "</p>\"}";
  line("body parsed (simdjson DOM)", bench::median_us(3, [&] { parsed = *fw::JsonBody::parse(html); }));
  std::string id;
  line("delivered, arguments read, registered, answered",
       call_us(*app, 3, "register_html_preview", parsed, &id));
  if (!id.starts_with("\"")) {
    std::printf("  (the preview was not registered: %s)\n", id.substr(0, 200).c_str());
    return 1;
  }
  return 0;
}
