#include "framework/components/e2e.h"

#include <span>

#include "util/base64.h"

namespace framework::components {
namespace {

// The arguments move into the answer: a copy of a large document costs as much as its parse.
Json echo_answer(Invoke& call) {
  Json headers = Json::object();
  for (const auto& [k, v] : call.headers.items()) headers[k] = v;
  Json out = {{"headers", headers}, {"command", call.command}};
  if (auto* bytes = std::get_if<Bytes>(&call.payload)) {
    out["bodyBase64"] = util::base64_encode(std::span<const std::uint8_t>(*bytes));
  } else {
    out["json"] = std::move(std::get<Json>(call.payload));
  }
  return out;
}

}  // namespace

bool handle_e2e_command(const AppHandle& app, Invoke& call) {
  if (call.command == "e2e_echo") {
    call.responder.resolve(echo_answer(call));
    return true;
  }
  // Answers bytes: a raw body as it came, or the UTF-8 bytes of a JSON call's "text".
  if (call.command == "e2e_echo_bytes") {
    if (auto* bytes = std::get_if<Bytes>(&call.payload)) {
      call.responder.resolve_bytes(std::move(*bytes));
      return true;
    }
    const Json& args = std::get<Json>(call.payload);
    if (!args.is_object() || !args.contains("text") || !args["text"].is_string()) {
      call.responder.reject("e2e_echo_bytes takes raw bytes or {\"text\": string}");
      return true;
    }
    const auto& text = args["text"].get_ref<const std::string&>();
    call.responder.resolve_bytes(Bytes(text.begin(), text.end()));
    return true;
  }
  if (call.command == "e2e_request_close") {
    const Json* args = std::get_if<Json>(&call.payload);
    std::string label =
        args && args->is_object() ? args->value("label", call.window_label) : call.window_label;
    auto window = app.get_window(label);
    if (window) window->close();
    call.responder.resolve(window && window->exists());
    return true;
  }
  if (call.command == "e2e_widget_allocations") {
    auto window = app.get_window(call.window_label);
    call.responder.resolve(window ? window->widget_allocations() : Json());
    return true;
  }
  return false;
}

}  // namespace framework::components
