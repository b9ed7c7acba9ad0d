#include "app/app_lib_dispatch.h"

#include <unordered_map>

#include "app/html_preview.h"
#include "framework/bridge.h"

namespace app_lib {

std::optional<std::string> CommandArgs::opt_str(std::size_t i) const {
  const Json& v = values.at(i);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}
std::optional<bool> CommandArgs::opt_bool(std::size_t i) const {
  const Json& v = values.at(i);
  if (v.is_null()) return std::nullopt;
  return v.get<bool>();
}
std::optional<std::uint64_t> CommandArgs::opt_uint(std::size_t i) const {
  const Json& v = values.at(i);
  if (v.is_null()) return std::nullopt;
  return v.get<std::uint64_t>();
}

namespace {

// How the JSON reader names an unexpected value.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& v, const char* expected) {
  return "invalid type: " + describe(v) + ", expected " + expected;
}

// Checks one present, non-null value against its type; the reason on failure.
std::optional<std::string> check_value(ArgType type, const Json& v) {
  switch (type) {
    case ArgType::String:
    case ArgType::OptionalString:
      if (!v.is_string()) return invalid_type(v, "a string");
      return std::nullopt;
    case ArgType::OptionalBool:
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      return std::nullopt;
    case ArgType::OptionalU16:
    case ArgType::OptionalU32: {
      const std::uint64_t max = type == ArgType::OptionalU16 ? 65535u : 4294967295u;
      const char* what = type == ArgType::OptionalU16 ? "u16" : "u32";
      if (v.is_number_integer()) {
        bool fits = v.is_number_unsigned()
                        ? v.get<std::uint64_t>() <= max
                        : v.get<std::int64_t>() >= 0 &&
                              static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max;
        if (!fits) return "invalid value: integer `" + v.dump() + "`, expected " + what;
        return std::nullopt;
      }
      return invalid_type(v, what);
    }
    case ArgType::AnyJson:
    case ArgType::Record:
      return std::nullopt;
    case ArgType::Object:
      if (!v.is_object()) return invalid_type(v, "a map");
      return std::nullopt;
    case ArgType::ArrayOfStrings:
      if (!v.is_array()) return invalid_type(v, "a sequence");
      for (const auto& e : v)
        if (!e.is_string()) return invalid_type(e, "a string");
      return std::nullopt;
    case ArgType::ArrayOfObjects:
      if (!v.is_array()) return invalid_type(v, "a sequence");
      for (const auto& e : v)
        if (!e.is_object()) return invalid_type(e, "a map");
      return std::nullopt;
    case ArgType::Channel:
      if (!v.is_string() || !v.get_ref<const std::string&>().starts_with(framework::kChannelPrefix))
        return invalid_type(v, "a channel reference");
      return std::nullopt;
  }
  return std::nullopt;
}

bool is_optional(ArgType type) {
  return type == ArgType::OptionalString || type == ArgType::OptionalBool ||
         type == ArgType::OptionalU16 || type == ArgType::OptionalU32;
}

std::string arg_error(const CommandSpec& entry, const char* key, const std::string& reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(entry.name) +
         "`: " + reason;
}

void answer(const framework::Responder& responder, Answer result) {
  if (result) {
    responder.resolve(std::move(*result));
  } else {
    responder.reject(std::move(result.error()));
  }
}

}  // namespace

namespace {

// `movable`: the call's own JSON payload, whose argument values may be moved out instead of
// copied (a large string argument is then never copied); null keeps the payload as it is.
std::expected<CommandArgs, std::string> read_args(const CommandSpec& entry,
                                                  const framework::AppHandle& app,
                                                  const framework::Invoke& call, Json* movable) {
  CommandArgs out;
  out.app = app;
  for (Supplied s : entry.supplied) {
    switch (s) {
      case Supplied::App:
        break;
      case Supplied::Window:
        if (!call.is_webview_window || call.webview_label.empty())
          return std::unexpected(std::string("current webview is not a webview window"));
        out.window = framework::Window(app.core(), call.window_label);
        break;
      case Supplied::Previews:
        out.previews = &app.state<html_preview::HtmlPreviews>();
        break;
      case Supplied::Raw:
        out.raw_body = std::get_if<framework::Bytes>(&call.payload);
        out.headers = &call.headers;
        break;
    }
  }
  const Json* payload = std::get_if<Json>(&call.payload);
  for (const ArgSpec& arg : entry.args) {
    if (!payload)
      return std::unexpected(arg_error(entry, arg.key,
                                       "expected a value for key " + std::string(arg.key) +
                                           " but the IPC call used a bytes payload"));
    const Json* value = nullptr;
    Json* owned = nullptr;  // the same value, when it may be moved out
    if (movable && movable->is_object()) {
      auto it = movable->find(arg.key);
      if (it != movable->end()) value = owned = &*it;
    } else if (payload->is_object()) {
      auto it = payload->find(arg.key);
      if (it != payload->end()) value = &*it;
    }
    bool absent =
        !value || (value->is_null() && arg.type != ArgType::AnyJson && arg.type != ArgType::Record);
    if (absent) {
      if (is_optional(arg.type)) {
        out.values.emplace_back(nullptr);
        continue;
      }
      return std::unexpected(
          arg_error(entry, arg.key,
                    "command " + std::string(entry.name) + " missing required key " + arg.key));
    }
    if (auto reason = check_value(arg.type, *value))
      return std::unexpected(arg_error(entry, arg.key, *reason));
    if (arg.type == ArgType::Record) {
      auto decoded = arg.record(*value);
      if (!decoded) return std::unexpected(arg_error(entry, arg.key, decoded.error()));
      out.values.push_back(std::move(*decoded));
      continue;
    }
    if (arg.type == ArgType::Channel) {
      auto id = std::stoull(
          value->get<std::string>().substr(std::string_view(framework::kChannelPrefix).size()));
      out.channels.push_back(app.channel(call.webview_label, id));
    }
    if (owned)
      out.values.push_back(std::move(*owned));
    else
      out.values.push_back(*value);
  }
  return out;
}

// Reads the arguments out of the call's payload, which the dispatch no longer needs after.
std::expected<CommandArgs, std::string> take_command_args(const CommandSpec& entry,
                                                          const framework::AppHandle& app,
                                                          framework::Invoke& call) {
  return read_args(entry, app, call, std::get_if<Json>(&call.payload));
}

}  // namespace

std::expected<CommandArgs, std::string> read_command_args(const CommandSpec& entry,
                                                          const framework::AppHandle& app,
                                                          const framework::Invoke& call) {
  return read_args(entry, app, call, nullptr);
}

const CommandSpec* find_command(std::string_view name) {
  // Built once from the table, which never changes after its first use.
  static const std::unordered_map<std::string_view, const CommandSpec*> by_name = [] {
    std::unordered_map<std::string_view, const CommandSpec*> out;
    for (const auto& entry : command_table()) out.emplace(entry.name, &entry);
    return out;
  }();
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

static bool has_body(const CommandSpec& entry) {
  return entry.is_inline
             ? static_cast<bool>(entry.inline_body)
             : static_cast<bool>(entry.task_body) || static_cast<bool>(entry.serialized_body);
}

std::vector<std::string> unavailable_commands() {
  std::vector<std::string> out;
  for (const auto& entry : command_table())
    if (!has_body(entry)) out.emplace_back(entry.name);
  return out;
}

bool app_invoke_handler(const framework::AppHandle& app, framework::Invoke& call) {
  const CommandSpec* entry = find_command(call.command);
  if (!entry) return false;
  if (entry->is_inline) {
    auto args = take_command_args(*entry, app, call);
    if (!args) {
      call.responder.reject(args.error());
      return true;
    }
    answer(call.responder, entry->inline_body(*args));
    return true;
  }
  // The task owns the call: its payload, headers and responder outlive the dispatch.
  auto owned = std::make_shared<framework::Invoke>(std::move(call));
  app.runtime().spawn([](const CommandSpec* entry, framework::AppHandle app,
                         std::shared_ptr<framework::Invoke> call) -> framework::Task<void> {
    auto args = take_command_args(*entry, app, *call);
    if (!args) {
      call->responder.reject(args.error());
      co_return;
    }
    if (entry->serialized_body) {
      std::expected<std::string, Json> text = std::unexpected(Json(nullptr));
      try {
        auto body = entry->serialized_body(std::move(*args));  // named: see Runtime::blocking
        text = co_await std::move(body);
      } catch (const std::exception& e) {
        text = std::unexpected(Json(std::string(e.what())));
      }
      if (text) {
        call->responder.resolve_serialized(std::move(*text));
      } else {
        call->responder.reject(std::move(text.error()));
      }
      co_return;
    }
    Answer result = Json(nullptr);
    try {
      auto body = entry->task_body(std::move(*args));  // named: see Runtime::blocking
      result = co_await std::move(body);
    } catch (const std::exception& e) {
      result = std::unexpected(Json(std::string(e.what())));
    }
    answer(call->responder, std::move(result));
  }(entry, app, owned));
  return true;
}

}  // namespace app_lib
