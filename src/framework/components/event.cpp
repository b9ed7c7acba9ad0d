// The event component: pages emit events to every window or to one label; listening is the
// page's own business, so listen and unlisten are only acknowledged.
#include "framework/components/components.h"

namespace framework::components {
namespace {

class EventComponent final : public Component {
 public:
  std::string name() const override { return "event"; }
  std::optional<std::vector<std::string>> commands() const override {
    return std::vector<std::string>{"emit", "emit_to", "listen", "unlisten"};
  }

  bool handle(AppHandle& app, const std::string& command, Invoke& call,
              const CommandScopes&) override {
    const Json* args = std::get_if<Json>(&call.payload);
    const JsonBody* body = std::get_if<JsonBody>(&call.payload);
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
      if (body) {
        auto v = body->root().find(key);
        if (!v || !v->is_string()) return std::nullopt;
        return std::string(v->string());
      }
      if (!args || !args->is_object() || !args->contains(key) || !(*args)[key].is_string())
        return std::nullopt;
      return (*args)[key].get<std::string>();
    };
    // The payload becomes a tree only here, where the event is sent on.
    auto payload = [&]() -> Json {
      if (body) {
        auto v = body->root().find("payload");
        return v ? v->tree() : Json();
      }
      return args->value("payload", Json());
    };
    if (command == "listen" || command == "unlisten") {
      call.responder.resolve(nullptr);
    } else if (command == "emit") {
      auto event = text_arg("event");
      if (!event) {
        call.responder.reject("invalid args `event` for command `emit`");
        return true;
      }
      app.emit(*event, payload());
      call.responder.resolve(nullptr);
    } else if (command == "emit_to") {
      auto event = text_arg("event");
      auto target = text_arg("target");
      if (!event || !target) {
        call.responder.reject("invalid args `event` or `target` for command `emit_to`");
        return true;
      }
      app.emit_to(*target, *event, payload());
      call.responder.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<Component> event() { return std::make_unique<EventComponent>(); }

}  // namespace framework::components
