/*
 * Dispatches a component's commands by name and reads their arguments into typed values or error
 * texts. TableComponent::handle finds the handler, wraps the call's payload in an Args and either
 * rejects a badly shaped payload or runs the handler. Args looks a key up in a JSON tree or in a
 * parsed body and passes the value to the matching reader in arg, adding the key and command to
 * any error. Handlers answer through the call's responder, directly or from the blocking pool by
 * way of answer_blocking.
 */
#include "framework/components/command_table.h"

#include <cmath>

#include <asio/post.hpp>

#include "framework/bridge.h"
#include "util/decimal.h"
#include "util/json_strict.h"

namespace framework::components {

namespace arg {

std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

// Args passes this text through argument_error, so a missing key `label` of `show` reads: invalid
// args `label` for command `show`: command show missing required key label.
std::string missing_key(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload(std::string_view key) {
  return "expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

std::string type_error(const Json& found, std::string_view expected) {
  return "invalid type: " + util::describe_type(found) + ", expected " + std::string(expected);
}

std::expected<std::string, std::string> string_value(const Json& v) {
  if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
  return v.get<std::string>();
}

std::expected<bool, std::string> boolean_value(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(type_error(v, "a boolean"));
  return v.get<bool>();
}

// Numbers are scalars: the copy into the reader's JSON type is cheap.
std::expected<std::int64_t, std::string> integer_value(const Json& v, std::int64_t min,
                                                       std::int64_t max) {
  return util::integer_value(util::Json(v), min, max);
}

std::expected<std::uint64_t, std::string> unsigned_value(const Json& v, std::uint64_t max) {
  return util::unsigned_value(util::Json(v), max);
}

std::expected<double, std::string> number_value(const Json& v) {
  if (!v.is_number()) return std::unexpected(type_error(v, "a number"));
  const double d = v.get<double>();
  // Being a number is not enough: infinity and NaN are refused, so callers can calculate with the
  // result unchecked.
  if (!std::isfinite(d)) return std::unexpected(type_error(v, "a finite number"));
  return d;
}

std::expected<std::vector<std::string>, std::string> strings_value(const Json& v) {
  if (!v.is_array()) return std::unexpected(type_error(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // One wrong element fails the whole list, and the error describes that element, not the array.
    if (!e.is_string()) return std::unexpected(type_error(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::expected<std::uint64_t, std::string> channel_value(const Json& v) {
  constexpr std::string_view prefix = kChannelPrefix;
  // The string test must come first, since get_ref throws on a value of another type. A string
  // without the prefix gets the same "invalid type" error as a non-string.
  if (!v.is_string() || !v.get_ref<const std::string&>().starts_with(prefix))
    return std::unexpected(type_error(v, "a channel reference"));
  // The id: decimal digits only, within 64 bits.
  const std::string& text = v.get_ref<const std::string&>();
  // The prefix is 12 characters long, so "__CHANNEL__:42" leaves "42" to parse and answers 42.
  // "__CHANNEL__:4x" passes the prefix test but fails here, with "invalid value" instead of
  // "invalid type".
  const char* first = text.data() + prefix.size();
  const char* last = text.data() + text.size();
  auto id = util::decimal::parse(std::string_view(first, last), util::decimal::kDigits);
  if (!id)
    return std::unexpected("invalid value: " + util::describe_type(v) +
                           ", expected a channel reference");
  return *id;
}

// Scalars are worded from their own values, containers by their kind alone: an error never
// builds the tree of a large argument.
std::string type_error(const BodyValue& found, std::string_view expected) {
  return type_error(found.shallow(), expected);
}

std::expected<std::string, std::string> string_value(const BodyValue& v) {
  if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
  return std::string(v.string());
}

std::expected<bool, std::string> boolean_value(const BodyValue& v) {
  if (!v.is_boolean()) return std::unexpected(type_error(v, "a boolean"));
  return v.boolean();
}

std::expected<std::int64_t, std::string> integer_value(const BodyValue& v, std::int64_t min,
                                                       std::int64_t max) {
  // The shared integer reader takes a util::Json, so the value is converted first; shallow() keeps
  // that cheap even when the argument turns out to be a large container.
  return util::integer_value(util::Json(v.shallow()), min, max);
}

std::expected<std::uint64_t, std::string> unsigned_value(const BodyValue& v, std::uint64_t max) {
  return util::unsigned_value(util::Json(v.shallow()), max);
}

std::expected<double, std::string> number_value(const BodyValue& v) {
  if (!v.is_number()) return std::unexpected(type_error(v, "a number"));
  const double d = v.number();
  if (!std::isfinite(d)) return std::unexpected(type_error(v, "a finite number"));
  return d;
}

std::expected<std::vector<std::string>, std::string> strings_value(const BodyValue& v) {
  if (!v.is_array()) return std::unexpected(type_error(v, "a sequence"));
  std::vector<std::string> out;
  auto items = v.elements();
  out.reserve(items.size());
  for (const auto& e : items) {
    if (!e.is_string()) return std::unexpected(type_error(e, "a string"));
    out.emplace_back(e.string());
  }
  return out;
}

std::expected<std::uint64_t, std::string> channel_value(const BodyValue& v) {
  // Once the value is known to be a string, the Json overload checks prefix and digits, so both
  // forms share one set of rules and error texts.
  if (!v.is_string()) return std::unexpected(type_error(v, "a channel reference"));
  return channel_value(v.shallow());
}

}  // namespace arg

// Sorts the payload into one of two sources, a parsed body or a JSON tree. A null payload counts
// as a call without arguments: object_ stays empty and every key reads as absent. Bytes or a
// non-object set shape_error_ instead.
Args::Args(const Invoke& call, std::string_view command) : command_(command) {
  auto not_a_map = [&](const std::string& error) {
    shape_error_ = "command `" + command_ + "` takes an object of arguments: " + error;
  };
  if (const auto* body = std::get_if<JsonBody>(&call.payload)) {
    BodyValue root = body->root();
    if (root.is_object()) {
      // Args keeps its own body object, and from_body_ tells lookup to search it instead of
      // object_.
      body_ = *body;
      from_body_ = true;
    } else if (!root.is_null()) {
      not_a_map(arg::type_error(root, "a map"));
    }
    return;
  }
  const Json* json = std::get_if<Json>(&call.payload);
  if (!json)
    shape_error_ = "command `" + command_ + "` takes JSON arguments, not bytes";
  else if (json->is_object())
    object_ = *json;
  else if (!json->is_null())
    not_a_map(arg::type_error(*json, "a map"));
}

// Absent and null give the same empty result, so optional readers treat {"title": null} like {}. A
// returned Json pointer points into object_ and must not outlive this Args.
std::optional<std::variant<const Json*, BodyValue>> Args::lookup(std::string_view key) const {
  if (from_body_) {
    auto v = body_.root().find(key);
    if (!v || v->is_null()) return std::nullopt;
    return *v;
  }
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return std::nullopt;
  return &*it;
}

namespace {
// Runs a reader on the value, whichever form it has.
template <class F>
auto read_with(const std::variant<const Json*, BodyValue>& v, F&& f) {
  // The callable is instantiated for both forms, and overload resolution inside it picks the Json
  // or the BodyValue reader. Both must return the same type for the return type to be deduced.
  if (const auto* json = std::get_if<const Json*>(&v)) return f(**json);
  return f(std::get<BodyValue>(v));
}
}  // namespace

std::string Args::error(std::string_view key, std::string_view what) const {
  return arg::argument_error(command_, key, what);
}

// A value already in a tree is returned in place; one from a parsed body is built on first request
// and cached in trees_, which this const method therefore changes. Map nodes do not move on
// insertion, so earlier pointers stay valid while later keys are added, for as long as the Args
// lives.
const Json* Args::find(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return nullptr;
  if (const auto* json = std::get_if<const Json*>(&*v)) return *json;
  auto built = trees_.find(key);
  if (built == trees_.end())
    built = trees_.emplace(std::string(key), std::get<BodyValue>(*v).tree()).first;
  return &built->second;
}

std::expected<std::optional<std::string>, std::string> Args::optional_string(
    std::string_view key) const {
  // The shape error goes first; otherwise a call that sent bytes would look like one that merely
  // left the argument out.
  if (shape_error_) return std::unexpected(*shape_error_);
  auto v = lookup(key);
  if (!v) return std::nullopt;
  auto text = read_with(*v, [](const auto& x) { return arg::string_value(x); });
  if (!text) return std::unexpected(error(key, text.error()));
  return std::move(*text);
}

// Builds on optional_string and turns its empty result into the missing key error. An empty string
// is a present value and is returned as such.
std::expected<std::string, std::string> Args::string(std::string_view key) const {
  auto v = optional_string(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(error(key, arg::missing_key(command_, key)));
  return **v;
}

std::expected<std::optional<bool>, std::string> Args::optional_boolean(std::string_view key) const {
  if (shape_error_) return std::unexpected(*shape_error_);
  auto v = lookup(key);
  if (!v) return std::nullopt;
  auto flag = read_with(*v, [](const auto& x) { return arg::boolean_value(x); });
  if (!flag) return std::unexpected(error(key, flag.error()));
  return *flag;
}

std::expected<std::int64_t, std::string> Args::integer(std::string_view key, std::int64_t min,
                                                       std::int64_t max) const {
  if (shape_error_) return std::unexpected(*shape_error_);
  auto v = lookup(key);
  // There is no optional form of this reader, so absent and null are errors here, while a value
  // outside [min, max] is reported by the reader below.
  if (!v) return std::unexpected(error(key, arg::missing_key(command_, key)));
  auto n = read_with(*v, [&](const auto& x) { return arg::integer_value(x, min, max); });
  if (!n) return std::unexpected(error(key, n.error()));
  return *n;
}

std::expected<std::optional<double>, std::string> Args::optional_number(
    std::string_view key) const {
  if (shape_error_) return std::unexpected(*shape_error_);
  auto v = lookup(key);
  if (!v) return std::nullopt;
  auto d = read_with(*v, [](const auto& x) { return arg::number_value(x); });
  if (!d) return std::unexpected(error(key, d.error()));
  return *d;
}

// Only an absent or null label falls back to the calling window. A label of the wrong type is an
// error, so a mistaken call does not quietly act on the caller's own window.
std::expected<std::string, std::string> Args::target_label(const Invoke& call) const {
  auto label = optional_string("label");
  if (!label) return std::unexpected(label.error());
  return label->value_or(call.window_label);
}

std::optional<std::vector<std::string>> TableComponent::commands() const {
  std::vector<std::string> names;
  // The map keeps its keys sorted, so the names come out in alphabetical order, not in order of
  // registration.
  for (const auto& [name, handler] : handlers_) names.push_back(name);
  return names;
}

// False means that no handler has this name and the call was left untouched. True means the call
// was taken on, though an async handler may answer it only later.
bool TableComponent::handle(AppHandle& app, const std::string& command, Invoke& call,
                            const CommandScopes& scopes) {
  auto it = handlers_.find(command);
  if (it == handlers_.end()) return false;
  // The Args lives only until this function returns. A handler that answers later must copy what
  // it needs from it before returning.
  Args args(call, command);
  if (args.shape_error()) {
    call.responder.reject(*args.shape_error());
    return true;
  }
  it->second(app, call, args, scopes);
  return true;
}

void TableComponent::on(std::string command, Sync handler) {
  // Wraps the synchronous handler in the async signature, so the table holds one kind of function
  // and handle need not tell them apart. Registering a name again replaces its earlier handler,
  // whichever of the two methods added it.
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
  // Responder and work move into the posted closure because it can run after the caller has
  // returned. Anything that work captures by reference must live until then.
  app.runtime().post_blocking([responder = std::move(responder), work = std::move(work)] {
    Result result;
    // An exception from work becomes a rejection with its message, so the page gets an answer
    // instead of waiting on a call that failed.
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
  // A bad label argument is reported as such; a well-formed label that names no window gives the
  // "not found" error from find_window.
  auto label = args.target_label(call);
  if (!label) return std::unexpected(label.error());
  return find_window(app, *label);
}

}  // namespace framework::components
