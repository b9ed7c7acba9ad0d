// What the components share: a table from command name to handler, argument reading with
// clear errors, and answering a call from the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/framework.h"

namespace framework::components {

using Result = std::expected<Json, std::string>;

// The one reading of command arguments, for the components and the shell's own commands: each
// reader takes a present value that is not null and answers it or the reason in the JSON
// reader's words ("invalid type: integer `5`, expected a string"); argument_error puts the key
// and the command in front.
namespace arg {
std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view reason);
// The reasons for an absent required key and for a call that sent bytes where values belong.
std::string missing_key(std::string_view command, std::string_view key);
std::string bytes_payload(std::string_view key);
// "invalid type: <value found>, expected <expected>".
std::string type_error(const Json& found, std::string_view expected);
std::expected<std::string, std::string> string_value(const Json& v);
std::expected<bool, std::string> boolean_value(const Json& v);
// "invalid value" outside [min, max], named by its width where it has one ("u16").
std::expected<std::int64_t, std::string> integer_value(const Json& v, std::int64_t min,
                                                       std::int64_t max);
std::expected<std::uint64_t, std::string> unsigned_value(const Json& v, std::uint64_t max);
std::expected<double, std::string> number_value(const Json& v);  // finite
std::expected<std::vector<std::string>, std::string> strings_value(const Json& v);
// A channel reference "__CHANNEL__:<id>": its id.
std::expected<std::uint64_t, std::string> channel_value(const Json& v);

// The same readers on a value of a parsed body, with the same texts.
std::string type_error(const BodyValue& found, std::string_view expected);
std::expected<std::string, std::string> string_value(const BodyValue& v);
std::expected<bool, std::string> boolean_value(const BodyValue& v);
std::expected<std::int64_t, std::string> integer_value(const BodyValue& v, std::int64_t min,
                                                       std::int64_t max);
std::expected<std::uint64_t, std::string> unsigned_value(const BodyValue& v, std::uint64_t max);
std::expected<double, std::string> number_value(const BodyValue& v);
std::expected<std::vector<std::string>, std::string> strings_value(const BodyValue& v);
std::expected<std::uint64_t, std::string> channel_value(const BodyValue& v);
}  // namespace arg

// The JSON arguments of one call; every error names the command and the argument.
class Args {
 public:
  Args(const Invoke& call, std::string_view command);
  // Null when absent or JSON null; from a parsed body the value's tree is built here, once.
  const Json* find(std::string_view key) const;
  std::expected<std::string, std::string> string(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_string(
      std::string_view key) const;
  std::expected<std::optional<bool>, std::string> optional_boolean(std::string_view key) const;
  std::expected<std::int64_t, std::string> integer(std::string_view key, std::int64_t min,
                                                   std::int64_t max) const;
  std::expected<std::optional<double>, std::string> optional_number(std::string_view key) const;
  // The window a command acts on: the "label" argument, or the calling window.
  std::expected<std::string, std::string> target_label(const Invoke& call) const;
  std::string error(std::string_view key, std::string_view what) const;
  // Set when the call carried bytes or a non-object: every read then fails with it.
  const std::optional<std::string>& shape_error() const { return shape_error_; }

 private:
  // The value under `key` (absent or null: none), from the tree or the parsed body.
  std::optional<std::variant<const Json*, BodyValue>> lookup(std::string_view key) const;

  Json object_ = Json::object();
  JsonBody body_;  // set when the call's arguments are a parsed body's object
  bool from_body_ = false;
  mutable std::map<std::string, Json, std::less<>> trees_;  // what find built from the body
  std::string command_;
  std::optional<std::string> shape_error_;
};

class TableComponent : public Component {
 public:
  using Sync = std::function<Result(AppHandle&, const Invoke&, const Args&)>;
  // Answers through call.responder itself, possibly later.
  using Async = std::function<void(AppHandle&, Invoke&, const Args&, const CommandScopes&)>;

  explicit TableComponent(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  bool handle(AppHandle& app, const std::string& command, Invoke& call,
              const CommandScopes& scopes) override;
  std::optional<std::vector<std::string>> commands() const override;

 protected:
  void on(std::string command, Sync handler);
  void on_async(std::string command, Async handler);

 private:
  std::string name_;
  std::map<std::string, Async, std::less<>> handlers_;
};

// Runs `work` on the blocking pool and answers the call with its result.
void answer_blocking(AppHandle& app, Responder responder, std::function<Result()> work);

// A window by label, or the error "window `<label>` not found".
std::expected<Window, std::string> find_window(const AppHandle& app, const std::string& label);
// The window a command acts on: the one its "label" argument names, or the caller's.
std::expected<Window, std::string> target_window(const AppHandle& app, const Invoke& call,
                                                 const Args& args);

inline constexpr std::string_view kNotSupported = "not supported on this platform";

}  // namespace framework::components
