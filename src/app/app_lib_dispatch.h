// The dispatch of the shell's 56 own commands: one table of names, kinds, supplied values and
// typed arguments; the arguments are read and checked before a body runs.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.h"

namespace html_preview {
struct HtmlPreviews;
}

namespace app_lib {

using framework::Json;

enum class ArgType {
  String,
  OptionalString,
  OptionalBool,
  OptionalU16,
  OptionalU32,
  AnyJson,
  Object,
  ArrayOfStrings,
  ArrayOfObjects,
  Channel,
  Record,  // a typed request record: `record` decodes its object or array form
};

// Decodes a record argument from its JSON value (object, or array form where the record has
// one) into the object the body reads; the error is the record's own text, which the dispatch
// wraps as "invalid args `<key>` for command `<cmd>`: <text>". A null value reaches the reader.
using RecordReader = std::expected<Json, std::string> (*)(const Json& value);

struct ArgSpec {
  const char* key;
  ArgType type;
  RecordReader record = nullptr;  // for ArgType::Record
};

enum class Supplied { App, Window, Previews, Raw };

// The values a body receives: supplied ones first, then the arguments in table order.
struct CommandArgs {
  framework::AppHandle app;
  std::optional<framework::Window> window;
  html_preview::HtmlPreviews* previews = nullptr;
  const framework::Bytes* raw_body = nullptr;
  const framework::Headers* headers = nullptr;
  std::vector<Json> values;                  // null for an absent optional argument
  std::vector<framework::Channel> channels;  // one per Channel argument, in order

  const std::string& str(std::size_t i) const { return values.at(i).get_ref<const std::string&>(); }
  std::optional<std::string> opt_str(std::size_t i) const;
  std::optional<bool> opt_bool(std::size_t i) const;
  std::optional<std::uint64_t> opt_uint(std::size_t i) const;
  const Json& json(std::size_t i) const { return values.at(i); }
};

// A body's answer: its JSON result, or its error (a string, or the gateway's error object).
using Answer = std::expected<Json, Json>;
using InlineBody = std::function<Answer(CommandArgs&)>;
using TaskBody = std::function<framework::Task<Answer>(CommandArgs)>;
// A task whose result is already JSON text (answers too large to build as a document).
using SerializedTaskBody =
    std::function<framework::Task<std::expected<std::string, Json>>(CommandArgs)>;

struct CommandSpec {
  std::string_view name;
  bool is_inline = false;
  std::vector<Supplied> supplied;
  std::vector<ArgSpec> args;
  InlineBody inline_body;                        // for inline commands
  TaskBody task_body;                            // for task commands
  SerializedTaskBody serialized_body = nullptr;  // instead of task_body
};

// Every command of the shell, in the order of the command table.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);
// The names without a body: none in a complete table (a test holds it to that).
std::vector<std::string> unavailable_commands();

// Reads the supplied values and arguments of `entry` from the call; the first failure is the
// error the call is answered with.
std::expected<CommandArgs, std::string> read_command_args(const CommandSpec& entry,
                                                          const framework::AppHandle& app,
                                                          const framework::Invoke& call);

// The framework's command handler: true when the name is one of ours.
bool app_invoke_handler(const framework::AppHandle& app, framework::Invoke& call);

}  // namespace app_lib
