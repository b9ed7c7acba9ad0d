#include "framework/components/command_table.h"

#include <cmath>

#include <asio/post.hpp>

namespace framework::components {

namespace {
std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::number_float:
      return "a number";
    default:
      return "an integer";
  }
}
}  // namespace

Args::Args(const Invoke& call, std::string_view command) : command_(command) {
  const Json* json = std::get_if<Json>(&call.payload);
  if (!json)
    shape_error_ = "command `" + command_ + "` takes JSON arguments, not bytes";
  else if (json->is_object())
    object_ = *json;
  else if (!json->is_null())
    shape_error_ =
        "command `" + command_ + "` takes an object of arguments, not " + type_name(*json);
}

std::string Args::error(std::string_view key, std::string_view what) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ +
         "`: " + std::string(what);
}

const Json* Args::find(std::string_view key) const {
  auto it = object_.find(key);
  return it == object_.end() || it->is_null() ? nullptr : &*it;
}

std::expected<std::optional<std::string>, std::string> Args::optional_string(
    std::string_view key) const {
  if (shape_error_) return std::unexpected(*shape_error_);
  const Json* v = find(key);
  if (!v) return std::nullopt;
  if (!v->is_string())
    return std::unexpected(error(key, "expected a string, found " + type_name(*v)));
  return v->get<std::string>();
}

std::expected<std::string, std::string> Args::string(std::string_view key) const {
  auto v = optional_string(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(error(key, "missing required key"));
  return **v;
}

std::expected<std::optional<bool>, std::string> Args::optional_boolean(std::string_view key) const {
  if (shape_error_) return std::unexpected(*shape_error_);
  const Json* v = find(key);
  if (!v) return std::nullopt;
  if (!v->is_boolean())
    return std::unexpected(error(key, "expected a boolean, found " + type_name(*v)));
  return v->get<bool>();
}

std::expected<std::int64_t, std::string> Args::integer(std::string_view key, std::int64_t min,
                                                       std::int64_t max) const {
  if (shape_error_) return std::unexpected(*shape_error_);
  const Json* v = find(key);
  if (!v) return std::unexpected(error(key, "missing required key"));
  std::int64_t n;
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(max))
      return std::unexpected(error(key, "out of range"));
    n = static_cast<std::int64_t>(v->get<std::uint64_t>());
  } else if (v->is_number_integer()) {
    n = v->get<std::int64_t>();
  } else {
    return std::unexpected(error(key, "expected an integer, found " + type_name(*v)));
  }
  if (n < min || n > max) return std::unexpected(error(key, "out of range"));
  return n;
}

std::expected<std::optional<double>, std::string> Args::optional_number(
    std::string_view key) const {
  if (shape_error_) return std::unexpected(*shape_error_);
  const Json* v = find(key);
  if (!v) return std::nullopt;
  if (!v->is_number())
    return std::unexpected(error(key, "expected a number, found " + type_name(*v)));
  double d = v->get<double>();
  if (!std::isfinite(d)) return std::unexpected(error(key, "expected a finite number"));
  return d;
}

std::expected<std::string, std::string> Args::target_label(const Invoke& call) const {
  auto label = optional_string("label");
  if (!label) return std::unexpected(label.error());
  return label->value_or(call.window_label);
}

std::optional<std::vector<std::string>> TableComponent::commands() const {
  std::vector<std::string> names;
  for (const auto& [name, handler] : handlers_) names.push_back(name);
  return names;
}

bool TableComponent::handle(AppHandle& app, const std::string& command, Invoke& call,
                            const CommandScopes& scopes) {
  auto it = handlers_.find(command);
  if (it == handlers_.end()) return false;
  Args args(call, command);
  if (args.shape_error()) {
    call.responder.reject(*args.shape_error());
    return true;
  }
  it->second(app, call, args, scopes);
  return true;
}

void TableComponent::on(std::string command, Sync handler) {
  handlers_[std::move(command)] = [handler = std::move(handler)](AppHandle& app, Invoke& call,
                                                                 const Args& args,
                                                                 const CommandScopes&) {
    auto result = handler(app, call, args);
    if (result)
      call.responder.resolve(std::move(*result));
    else
      call.responder.reject(result.error());
  };
}

void TableComponent::on_async(std::string command, Async handler) {
  handlers_[std::move(command)] = std::move(handler);
}

// Posted to the blocking pool directly: the body needs no coroutine.
void answer_blocking(AppHandle& app, Responder responder, std::function<Result()> work) {
  app.runtime().post_blocking([responder = std::move(responder), work = std::move(work)] {
    Result result;
    try {
      result = work();
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    } catch (...) {
      result = std::unexpected(std::string("unknown failure"));
    }
    if (result)
      responder.resolve(std::move(*result));
    else
      responder.reject(result.error());
  });
}

std::expected<Window, std::string> find_window(const AppHandle& app, const std::string& label) {
  auto window = app.get_window(label);
  if (!window) return std::unexpected("window `" + label + "` not found");
  return *window;
}

std::expected<Window, std::string> target_window(const AppHandle& app, const Invoke& call,
                                                 const Args& args) {
  auto label = args.target_label(call);
  if (!label) return std::unexpected(label.error());
  return find_window(app, *label);
}

}  // namespace framework::components
