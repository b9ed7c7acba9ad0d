#include "framework/components/e2e.h"

#include <optional>
#include <span>
#include <string>

#include "framework/json_text.h"
#include "util/base64.h"

namespace framework::components {
namespace {

Json echo_answer_head(const Invoke& call) {
  Json headers = Json::object();
  for (const auto& [k, v] : call.headers.items()) headers[k] = v;
  return {{"headers", headers}, {"command", call.command}};
}

// The arguments move into the answer: a copy of a large document costs as much as its parse.
Json echo_answer(Invoke& call) {
  Json out = echo_answer_head(call);
  if (auto* bytes = std::get_if<Bytes>(&call.payload)) {
    out["bodyBase64"] = util::base64_encode(std::span<const std::uint8_t>(*bytes));
  } else {
    out["json"] = std::move(std::get<Json>(call.payload));
  }
  return out;
}

// A parsed body goes back as it is written again from the document, after the same keys.
std::string echo_text(const Invoke& call, const JsonBody& body) {
  Json head = echo_answer_head(call);
  std::string out;
  out.reserve(body.text_size() + 256);
  append_json(out, head);
  out.pop_back();  // the closing brace: "json" follows
  out += ",\"json\":";
  body.root().write(out);
  out.push_back('}');
  return out;
}

// A string argument of a JSON call, as a tree or as a parsed body; none when absent or not text.
std::optional<std::string> string_arg(const Invoke& call, const char* key) {
  if (const Json* args = std::get_if<Json>(&call.payload)) {
    if (args->is_object() && args->contains(key) && (*args)[key].is_string())
      return (*args)[key].get<std::string>();
  } else if (const auto* body = std::get_if<JsonBody>(&call.payload)) {
    if (auto given = body->root().find(key); given && given->is_string())
      return std::string(given->string());
  }
  return std::nullopt;
}

}  // namespace

bool handle_e2e_command(const AppHandle& app, Invoke& call) {
  if (call.command == "e2e_echo") {
    if (const auto* body = std::get_if<JsonBody>(&call.payload))
      call.responder.resolve_serialized(echo_text(call, *body));
    else
      call.responder.resolve(echo_answer(call));
    return true;
  }
  // Answers bytes: a raw body as it came, or the UTF-8 bytes of a JSON call's "text".
  if (call.command == "e2e_echo_bytes") {
    if (auto* bytes = std::get_if<Bytes>(&call.payload)) {
      call.responder.resolve_bytes(std::move(*bytes));
      return true;
    }
    std::optional<std::string> text = string_arg(call, "text");
    if (!text) {
      call.responder.reject("e2e_echo_bytes takes raw bytes or {\"text\": string}");
      return true;
    }
    call.responder.resolve_bytes(Bytes(text->begin(), text->end()));
    return true;
  }
  if (call.command == "e2e_request_close") {
    std::string label = string_arg(call, "label").value_or(call.window_label);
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
