// The dispatch of the shell's 56 own commands. A table entry is made from the body itself:
//   command<&module::fn>("name", {"key1", "key2"}, as_task)
// gives each parameter of `fn` that the page sends one key, in order (the count is checked at
// compile time), reads each by its parameter's type, supplies the context values (application,
// calling window, environments, previews) by type, and says where the body runs. The arguments
// are read and checked before a body runs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/components/command_table.h"
#include "framework/framework.h"

namespace html_preview {
struct HtmlPreviews;
}

namespace app_lib {

using framework::BodyValue;
using framework::Json;
namespace arg = framework::components::arg;

// A body's answer: its JSON result, or its error (a string, or the gateway's error object).
using Answer = std::expected<Json, Json>;

// What a call is answered with: the answer, or the JSON text a body wrote itself.
struct Reply {
  Answer answer = Json(nullptr);
  std::optional<std::string> json_text;
};

// Where a body runs: inline on the main thread, a plain function on the blocking pool, or a
// coroutine task on the runtime.
struct Runs {
  enum Kind { Inline, Blocking, Task } kind;
  // Blocking: put in front of the pool's own failure (the work did not run to its end).
  std::string_view failure_prefix{};
  // The body's text is the JSON answer (answers too large to build as a document).
  bool json_text = false;
  // Blocking: false when the prefix alone is the answer and the pool's failure stays unsaid.
  bool with_failure_text = true;
};
inline constexpr Runs on_main_thread{Runs::Inline};
inline constexpr Runs as_task{Runs::Task};
inline constexpr Runs as_task_answering_json_text{Runs::Task, {}, true};
constexpr Runs on_blocking_pool(std::string_view failure_prefix) {
  return Runs{Runs::Blocking, failure_prefix};
}
constexpr Runs on_blocking_pool_answering_json_text(std::string_view failure_prefix) {
  return Runs{Runs::Blocking, failure_prefix, true};
}
// The pool's failure is answered with `failure` alone.
constexpr Runs on_blocking_pool_failing_as(std::string_view failure) {
  return Runs{Runs::Blocking, failure, false, false};
}

// A reader for a value whose parameter type alone does not say how it is read (a record kept
// as JSON, a narrower integer range); its error is the reason. It runs before the type's own.
using ValueReader = std::expected<Json, std::string> (*)(const Json& value);
// The same for a module that keeps its JSON in the sorted type (a nlohmann::json parameter).
using SortedValueReader = std::expected<nlohmann::json, std::string> (*)(const nlohmann::json&);

// The key of one parameter: a key of the JSON payload, or (`header`) a request header.
struct Key {
  constexpr Key(const char* name) : name(name) {}
  constexpr Key(const char* name, ValueReader reader) : name(name), reader(reader) {}
  constexpr Key(const char* name, SortedValueReader reader) : name(name), sorted_reader(reader) {}
  const char* name;
  ValueReader reader = nullptr;
  SortedValueReader sorted_reader = nullptr;
  bool from_header = false;
};
constexpr Key header(const char* name) {
  Key key(name);
  key.from_header = true;
  return key;
}

// One call as its readers see it.
struct CallView {
  std::string_view command;
  const framework::AppHandle& app;
  const framework::Invoke& call;
  Json* movable;  // the call's own payload, whose values may be moved out; null: copied
};

// A body with its arguments read, ready to run where its entry says.
struct Bound {
  std::function<Reply()> run_inline;
  std::function<framework::Task<Reply>()> run_task;
};

struct CommandEntry {
  std::string_view name;
  bool is_inline = false;
  // Reads the call's supplied values and arguments; the first failure is the call's error.
  std::function<std::expected<Bound, std::string>(const CallView&)> read;
};

// ---- context values, supplied by the parameter's type ----------------------------------------
// Specialised for each type a body may receive without a key: `get` gives the value or the
// error the call is answered with.
template <class T>
struct Supply {};
template <>
struct Supply<framework::AppHandle> {
  static std::expected<framework::AppHandle, std::string> get(const CallView& c) { return c.app; }
};
// The calling window, which must be a web-view window.
template <>
struct Supply<framework::Window> {
  static std::expected<framework::Window, std::string> get(const CallView& c);
};
template <>
struct Supply<html_preview::HtmlPreviews> {
  static std::expected<std::reference_wrapper<html_preview::HtmlPreviews>, std::string> get(
      const CallView& c);
};
// The raw bytes of the call; none when it sent JSON.
template <>
struct Supply<std::optional<framework::Bytes>> {
  static std::expected<std::optional<framework::Bytes>, std::string> get(const CallView& c);
};
template <class T>
concept Supplied = requires(const CallView& c) { Supply<T>::get(c); };

// The environments a body works in (runtime, server context, stores), made from the application
// when the body starts, after its arguments were read: specialised with a `make` that gives the
// value (a reference as std::reference_wrapper).
template <class T>
struct Environment {};
template <class T>
concept MadeAtStart = requires(const framework::AppHandle& app) { Environment<T>::make(app); };

// ---- arguments, read by the parameter's type -------------------------------------------------
// `optional`: an absent key (or null) is none; `takes_null`: null is a value the reader sees.
// Each reader takes the value as a tree (a call made in process) or as a value of the parsed
// body (a call from a page); a reader with only the first gets the body value's tree.
template <class T>
struct ReadAs;
template <>
struct ReadAs<std::string> {
  static constexpr bool optional = false, takes_null = false;
  static std::expected<std::string, std::string> read(const CallView&, Json v);
  static std::expected<std::string, std::string> read(const CallView&, const BodyValue& v) {
    return arg::string_value(v);
  }
};
// A text the body only reads (see framework::ArgText), with the texts of std::string's reader.
template <>
struct ReadAs<framework::ArgText> {
  static constexpr bool optional = false, takes_null = false;
  static std::expected<framework::ArgText, std::string> read(const CallView& c, Json v);
  static std::expected<framework::ArgText, std::string> read(const CallView& c,
                                                            const BodyValue& v);
};
template <>
struct ReadAs<std::optional<std::string>> {
  static constexpr bool optional = true, takes_null = false;
  template <class V>
  static std::expected<std::optional<std::string>, std::string> read(const CallView& c, V v) {
    return ReadAs<std::string>::read(c, std::move(v));
  }
};
template <>
struct ReadAs<std::optional<bool>> {
  static constexpr bool optional = true, takes_null = false;
  template <class V>
  static std::expected<std::optional<bool>, std::string> read(const CallView&, const V& v) {
    auto flag = arg::boolean_value(v);
    if (!flag) return std::unexpected(std::move(flag.error()));
    return *flag;
  }
};
// Unsigned integers within their type's range ("expected u16").
template <class U>
  requires(std::is_unsigned_v<U> && !std::is_same_v<U, bool>)
struct ReadAs<std::optional<U>> {
  static constexpr bool optional = true, takes_null = false;
  template <class V>
  static std::expected<std::optional<U>, std::string> read(const CallView&, const V& v) {
    auto n = arg::unsigned_value(v, std::numeric_limits<U>::max());
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<U>(*n);
  }
};
template <>
struct ReadAs<std::vector<std::string>> {
  static constexpr bool optional = false, takes_null = false;
  template <class V>
  static std::expected<std::vector<std::string>, std::string> read(const CallView&, const V& v) {
    return arg::strings_value(v);
  }
};
// A channel the page registered for this call ("__CHANNEL__:<id>").
template <>
struct ReadAs<framework::Channel> {
  static constexpr bool optional = false, takes_null = false;
  static std::expected<framework::Channel, std::string> read(const CallView& c, Json v);
  static std::expected<framework::Channel, std::string> read(const CallView& c,
                                                             const BodyValue& v);
};
// Any JSON value, null included.
template <>
struct ReadAs<Json> {
  static constexpr bool optional = false, takes_null = true;
  static std::expected<Json, std::string> read(const CallView&, Json v) { return v; }
  static std::expected<Json, std::string> read(const CallView&, const BodyValue& v) {
    return v.tree();
  }
};
template <>
struct ReadAs<nlohmann::json> {
  static constexpr bool optional = false, takes_null = true;
  static std::expected<nlohmann::json, std::string> read(const CallView&, Json v) {
    return nlohmann::json(v);
  }
  static std::expected<nlohmann::json, std::string> read(const CallView&, const BodyValue& v) {
    return v.sorted_tree();
  }
};
// A record read through its module's record table (object or array form): specialised with
// `static constexpr auto decode` taking the value and answering the record or the error text.
template <class T>
struct RecordOf {};
template <class T>
  requires requires(const nlohmann::json& j) { RecordOf<T>::decode(j); }
struct ReadAs<T> {
  static constexpr bool optional = false, takes_null = true;  // null reaches the record's reader
  static std::expected<T, std::string> read(const CallView&, Json v) {
    return RecordOf<T>::decode(nlohmann::json(v));
  }
  static std::expected<T, std::string> read(const CallView&, const BodyValue& v) {
    return RecordOf<T>::decode(v.sorted_tree());
  }
};

namespace detail {

template <class F>
struct Signature;
template <class R, class... P>
struct Signature<R (*)(P...)> {
  using Result = R;
  using Params = std::tuple<P...>;
};
template <class R, class... P>
struct Signature<R (*)(P...) noexcept> : Signature<R (*)(P...)> {};

template <class T>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<framework::Task<T>> : std::true_type {
  using Value = T;
};

template <class P>
constexpr bool made_at_start = MadeAtStart<std::remove_cvref_t<P>>;
template <class P>
constexpr bool is_context = Supplied<std::remove_cvref_t<P>> || made_at_start<P>;

// How a parameter's value is held until the body runs: non-const references as references.
template <class P>
using Stored = std::conditional_t<std::is_lvalue_reference_v<P> &&
                                      !std::is_const_v<std::remove_reference_t<P>>,
                                  std::reference_wrapper<std::remove_reference_t<P>>,
                                  std::remove_cvref_t<P>>;

template <class... P>
constexpr std::size_t keyed_count = (std::size_t{0} + ... + (is_context<P> ? 0 : 1));

// The key of each parameter (none for a context value).
template <class... P>
constexpr std::array<std::size_t, sizeof...(P)> key_positions() {
  std::array<std::size_t, sizeof...(P)> out{};
  std::size_t key = 0, i = 0;
  ((out[i++] = is_context<P> ? std::size_t(-1) : key++), ...);
  return out;
}

std::optional<std::string> header_value(const CallView& c, const char* name);
// An argument as the call holds it: a tree, or a value of the parsed body.
using ArgValue = std::variant<Json, BodyValue>;
// The value under `key`, moved out of the call when it may be; nullopt when absent; the error
// for a bytes payload.
std::expected<std::optional<ArgValue>, std::string> take_value(const CallView& c, const Key& key);

inline bool is_null(const ArgValue& v) {
  if (const auto* json = std::get_if<Json>(&v)) return json->is_null();
  return std::get<BodyValue>(v).is_null();
}
inline Json tree_of(ArgValue v) {
  if (auto* json = std::get_if<Json>(&v)) return std::move(*json);
  return std::get<BodyValue>(v).tree();
}
inline nlohmann::json sorted_tree_of(ArgValue v) {
  if (auto* json = std::get_if<Json>(&v)) return nlohmann::json(std::move(*json));
  return std::get<BodyValue>(v).sorted_tree();
}

// The type's reader on a body value, or on its tree where the reader takes only trees.
template <class R>
auto read_as(const CallView& c, ArgValue v) {
  if (auto* json = std::get_if<Json>(&v)) return R::read(c, std::move(*json));
  const BodyValue& body = std::get<BodyValue>(v);
  if constexpr (requires { R::read(c, body); })
    return R::read(c, body);
  else
    return R::read(c, body.tree());
}

template <class P>
std::expected<Stored<P>, std::string> read_param(const CallView& c, const Key* keys,
                                                 std::size_t position) {
  using T = std::remove_cvref_t<P>;
  if constexpr (made_at_start<P>) {
    return std::unexpected(std::string("made when the body starts"));  // never read
  } else if constexpr (is_context<P>) {
    return Supply<T>::get(c);
  } else {
    using R = ReadAs<T>;
    const Key& key = keys[position];
    auto fail = [&](const std::string& reason) {
      return std::unexpected(arg::argument_error(c.command, key.name, reason));
    };
    if (key.from_header) {
      if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        return header_value(c, key.name);
      } else {
        return fail("a header gives only optional text");
      }
    }
    auto value = take_value(c, key);
    if (!value) return fail(value.error());
    if (!*value || (is_null(**value) && !R::takes_null)) {
      if constexpr (R::optional) {
        return T{};
      } else {
        return fail(arg::missing_key(c.command, key.name));
      }
    }
    ArgValue v = std::move(**value);
    if (key.sorted_reader) {
      if constexpr (std::is_same_v<T, nlohmann::json>) {
        auto read = key.sorted_reader(sorted_tree_of(std::move(v)));
        if (!read) return fail(read.error());
        return std::move(*read);
      } else {
        return fail("a reader of sorted JSON gives only sorted JSON");
      }
    }
    if (key.reader) {
      Json tree = tree_of(std::move(v));
      auto checked = key.reader(tree);
      if (!checked) return fail(checked.error());
      v = std::move(*checked);
    }
    auto read = read_as<R>(c, std::move(v));
    if (!read) return fail(read.error());
    return Stored<P>(std::move(*read));
  }
}

Reply error_reply(std::string text);

// A body's result as the call's reply.
template <class R>
Reply to_reply(R&& result, bool json_text) {
  using V = std::remove_cvref_t<R>;
  if constexpr (requires { result.has_value(); result.error(); }) {
    using T = typename V::value_type;
    if (!result) return Reply{std::unexpected(Json(std::move(result.error()))), std::nullopt};
    if constexpr (std::is_void_v<T>) {
      return Reply{};
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (json_text) return Reply{Json(nullptr), std::move(*result)};
      return Reply{Json(std::move(*result)), std::nullopt};
    } else {
      return Reply{Json(std::move(*result)), std::nullopt};
    }
  } else {
    return Reply{Json(std::forward<R>(result)), std::nullopt};
  }
}

template <auto F, class Tuple>
Reply call_now(Tuple& values, bool json_text) {
  using R = typename Signature<decltype(F)>::Result;
  if constexpr (std::is_void_v<R>) {
    std::apply(F, std::move(values));
    return Reply{};
  } else {
    return to_reply(std::apply(F, std::move(values)), json_text);
  }
}

// The values travel as the coroutine's parameter: they live in its frame while the body runs.
template <auto F, class Tuple>
framework::Task<Reply> await_body(Tuple values, bool json_text) {
  auto body = std::apply(F, std::move(values));  // named: see Runtime::blocking
  co_return to_reply(co_await std::move(body), json_text);
}

template <auto F, class Tuple>
framework::Task<Reply> run_on_pool(framework::AppHandle app, Tuple values, Runs runs) {
  const bool json_text = runs.json_text;
  auto job = app.runtime().blocking(
      [values = std::move(values), json_text]() mutable { return call_now<F>(values, json_text); });
  auto done = co_await std::move(job);
  if (!done)
    co_return error_reply(std::string(runs.failure_prefix) +
                          (runs.with_failure_text ? done.error() : std::string()));
  co_return std::move(*done);
}

// The body's values: those read from the call, and the environments made now.
template <class P>
Stored<P> take_value_for(std::optional<Stored<P>>& slot, const framework::AppHandle& app) {
  if constexpr (made_at_start<P>) {
    return Stored<P>(Environment<std::remove_cvref_t<P>>::make(app));
  } else {
    return std::move(*slot);
  }
}
template <class... P, std::size_t... I>
std::tuple<Stored<P>...> take_values(std::tuple<std::optional<Stored<P>>...>& slots,
                                     const framework::AppHandle& app,
                                     std::index_sequence<I...>) {
  return std::tuple<Stored<P>...>{take_value_for<P>(std::get<I>(slots), app)...};
}

template <auto F, std::size_t N>
CommandEntry make_entry(std::string_view name, std::array<Key, N> keys, Runs runs) {
  using Sig = Signature<decltype(F)>;
  constexpr bool is_task = IsTask<typename Sig::Result>::value;
  if (is_task != (runs.kind == Runs::Task))
    throw std::logic_error("command `" + std::string(name) +
                           "`: a coroutine body runs as a task, a plain one inline or blocking");
  CommandEntry entry{name, runs.kind == Runs::Inline, nullptr};
  entry.read = [keys, runs](const CallView& c) -> std::expected<Bound, std::string> {
    return [&]<class... P>(std::type_identity<std::tuple<P...>>)
               -> std::expected<Bound, std::string> {
      static_assert(keyed_count<P...> == N,
                    "one key for each parameter that is not a context value");
      constexpr auto positions = key_positions<P...>();
      std::optional<std::string> error;
      std::tuple<std::optional<Stored<P>>...> slots;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
              if (error || made_at_start<P>) return;
              auto value = read_param<P>(c, keys.data(), positions[I]);
              if (!value)
                error = std::move(value.error());
              else
                std::get<I>(slots).emplace(std::move(*value));
            }(),
            ...);
      }(std::index_sequence_for<P...>{});
      if (error) return std::unexpected(std::move(*error));
      auto shared = std::make_shared<decltype(slots)>(std::move(slots));
      auto values = [shared, app = c.app] {
        return take_values<P...>(*shared, app, std::index_sequence_for<P...>{});
      };
      Bound bound;
      if constexpr (is_task) {
        bound.run_task = [values, runs] { return await_body<F>(values(), runs.json_text); };
      } else if (runs.kind == Runs::Inline) {
        bound.run_inline = [values, runs] {
          auto now = values();
          return call_now<F>(now, runs.json_text);
        };
      } else {
        bound.run_task = [values, runs, app = c.app] {
          return run_on_pool<F>(app, values(), runs);
        };
      }
      return bound;
    }(std::type_identity<typename Sig::Params>{});
  };
  return entry;
}

}  // namespace detail

// A table entry from its body; `keys`: one per parameter the page sends, in order.
template <auto F, std::size_t N>
CommandEntry command(std::string_view name, const Key (&keys)[N], Runs runs) {
  std::array<Key, N> list = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Key, N>{keys[I]...};
  }(std::make_index_sequence<N>{});
  return detail::make_entry<F, N>(name, list, runs);
}
// A body that takes no argument from the page.
template <auto F>
CommandEntry command(std::string_view name, Runs runs) {
  return detail::make_entry<F, 0>(name, std::array<Key, 0>{}, runs);
}

// Every command of the shell, in the order of the command table.
const std::vector<CommandEntry>& command_table();
const CommandEntry* find_command(std::string_view name);
// The names without a body: none in a complete table (a test holds it to that).
std::vector<std::string> unavailable_commands();

// Reads the supplied values and arguments of `entry` from the call; the first failure is the
// error the call is answered with.
std::expected<Bound, std::string> read_command_args(const CommandEntry& entry,
                                                    const framework::AppHandle& app,
                                                    const framework::Invoke& call);

// Answers the call with `entry`: inline before it returns, a task later. True.
bool run_command(const CommandEntry& entry, const framework::AppHandle& app,
                 framework::Invoke& call);

// The framework's command handler: true when the name is one of ours.
bool app_invoke_handler(const framework::AppHandle& app, framework::Invoke& call);

}  // namespace app_lib
