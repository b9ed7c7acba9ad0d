/*
 * Answers calls the page makes by command name. app_invoke_handler looks the name up and passes
 * the entry to run_command, which either runs the body before it returns or spawns run_task for
 * it. Both routes read the arguments first through the entry's `read`, which comes back to the
 * Supply and ReadAs readers and to take_value below, and a failed read rejects the call without
 * starting the body. Dispatching may empty the call's payload, so a call is good for one run;
 * read_command_args reads the same values by copy and leaves the call whole.
 */
#include "app/app_lib_dispatch.h"

#include <unordered_map>

#include "app/html_preview.h"

namespace app_lib {

std::expected<framework::Window, std::string> Supply<framework::Window>::get(const CallView& c) {
  // Both conditions must hold: the flag alone is not enough when the webview label is empty. The
  // label tested is the webview's, but the handle is made from the window's label.
  if (!c.call.is_webview_window || c.call.webview_label.empty())
    return std::unexpected(std::string("current webview is not a webview window"));
  return framework::Window(c.app.core(), c.call.window_label);
}

std::expected<std::reference_wrapper<html_preview::HtmlPreviews>, std::string>
Supply<html_preview::HtmlPreviews>::get(const CallView& c) {
  // Bodies get a reference to the application's own state, so what one body changes the next one
  // sees.
  return std::ref(c.app.state<html_preview::HtmlPreviews>());
}

std::expected<std::optional<framework::Bytes>, std::string> Supply<
    std::optional<framework::Bytes>>::get(const CallView& c) {
  const auto* bytes = std::get_if<framework::Bytes>(&c.call.payload);
  // A JSON payload is no error here: the outer result succeeds and holds an empty optional, which
  // leaves the decision to the body.
  if (!bytes) return std::optional<framework::Bytes>();
  return std::optional<framework::Bytes>(*bytes);
}

std::expected<std::string, std::string> ReadAs<std::string>::read(const CallView&, Json v) {
  if (!v.is_string()) return std::unexpected(arg::type_error(v, "a string"));
  // `v` is this function's own copy, so its string can be moved out. The type test has to come
  // first, because get_ref throws on a value of another type.
  return std::move(v.get_ref<std::string&>());
}

std::expected<framework::ArgText, std::string> ReadAs<framework::ArgText>::read(const CallView& c,
                                                                               Json v) {
  auto text = ReadAs<std::string>::read(c, std::move(v));
  if (!text) return std::unexpected(std::move(text.error()));
  return framework::ArgText(std::move(*text));
}

std::expected<framework::ArgText, std::string> ReadAs<framework::ArgText>::read(
    const CallView& c, const BodyValue& v) {
  if (!v.is_string()) return std::unexpected(arg::type_error(v, "a string"));
  // The value is one of this body's: the text keeps the body alive instead of copying.
  if (const auto* body = std::get_if<framework::JsonBody>(&c.call.payload))
    return framework::ArgText(*body, v.string());
  // Without a JsonBody payload there is nothing to keep alive, so the text must own its
  // characters.
  return framework::ArgText(std::string(v.string()));
}

std::expected<framework::Channel, std::string> ReadAs<framework::Channel>::read(const CallView& c,
                                                                               Json v) {
  auto id = arg::channel_value(v);
  if (!id) return std::unexpected(std::move(id.error()));
  // The id is passed with the calling webview's label, so equal ids from two webviews remain
  // distinct requests.
  return c.app.channel(c.call.webview_label, *id);
}

std::expected<framework::Channel, std::string> ReadAs<framework::Channel>::read(
    const CallView& c, const BodyValue& v) {
  auto id = arg::channel_value(v);
  if (!id) return std::unexpected(std::move(id.error()));
  return c.app.channel(c.call.webview_label, *id);
}

namespace detail {

std::optional<std::string> header_value(const CallView& c, const char* name) {
  return c.call.headers.get(name);
}

// Absent and null differ: a missing key gives an empty optional, while a null value is returned as
// found and read_param decides by the type's `takes_null`. A tree that is not an object counts as
// having no keys; only a bytes payload is an error.
std::expected<std::optional<ArgValue>, std::string> take_value(const CallView& c,
                                                               const Key& key) {
  using Found = std::optional<ArgValue>;
  if (const auto* body = std::get_if<framework::JsonBody>(&c.call.payload)) {
    auto v = body->root().find(key.name);
    if (!v) return Found();
    return Found(ArgValue(std::in_place_type<BodyValue>, *v));
  }
  const Json* payload = std::get_if<Json>(&c.call.payload);
  if (!payload) return std::unexpected(arg::bytes_payload(key.name));
  // `movable` points at the same payload as `c.call`. Moving leaves null behind under the key, so
  // with keys {"a", "a"} the second parameter would read null; each key should serve one
  // parameter.
  if (c.movable && c.movable->is_object()) {
    auto it = c.movable->find(key.name);
    if (it == c.movable->end()) return Found();
    return Found(ArgValue(std::in_place_type<Json>, std::move(*it)));
  }
  if (!payload->is_object()) return Found();
  auto it = payload->find(key.name);
  if (it == payload->end()) return Found();
  return Found(ArgValue(std::in_place_type<Json>, *it));
}

Reply error_reply(std::string text) { return Reply{std::unexpected(Json(std::move(text))), {}}; }

}  // namespace detail

namespace {

// The order of the tests matters: when a body wrote its own JSON text, `answer` holds just a null
// placeholder, and testing it before `json_text` would send that null.
void answer(const framework::Responder& responder, Reply reply) {
  if (!reply.answer)
    responder.reject(std::move(reply.answer.error()));
  else if (reply.json_text)
    responder.resolve_serialized(std::move(*reply.json_text));
  else
    responder.resolve(std::move(*reply.answer));
}

// Reads the arguments out of the call's payload, which the dispatch no longer needs after.
std::expected<Bound, std::string> take_command_args(const CommandEntry& entry,
                                                    const framework::AppHandle& app,
                                                    framework::Invoke& call) {
  return entry.read(CallView{entry.name, app, call, std::get_if<Json>(&call.payload)});
}

// A task's whole run: every exception ends in an answer, so the page's promise always settles.
framework::Task<void> run_task(const CommandEntry* entry, framework::AppHandle app,
                               std::shared_ptr<framework::Invoke> call) {
  // Holds a copy of the message, because e.what() is valid only as long as the exception, and the
  // reject comes after the handlers.
  std::optional<std::string> failure;
  try {
    auto args = take_command_args(*entry, app, *call);
    if (!args) {
      call->responder.reject(args.error());
      co_return;
    }
    auto body = args->run_task();  // named: see Runtime::blocking
    Reply reply = co_await std::move(body);
    answer(call->responder, std::move(reply));
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  call->responder.reject(*failure);
}

}  // namespace

// The null `movable` makes take_value copy, so the call can still be dispatched afterwards.
std::expected<Bound, std::string> read_command_args(const CommandEntry& entry,
                                                    const framework::AppHandle& app,
                                                    const framework::Invoke& call) {
  return entry.read(CallView{entry.name, app, call, nullptr});
}

const CommandEntry* find_command(std::string_view name) {
  // Built once from the table, which never changes after its first use.
  static const std::unordered_map<std::string_view, const CommandEntry*> by_name = [] {
    std::unordered_map<std::string_view, const CommandEntry*> out;
    // Keys and pointers refer into the table's own entries, so the table must stay in place. If a
    // name occurs twice, emplace keeps the first entry.
    for (const auto& entry : command_table()) out.emplace(entry.name, &entry);
    return out;
  }();
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

std::vector<std::string> unavailable_commands() {
  std::vector<std::string> out;
  for (const auto& entry : command_table())
    if (!entry.read) out.emplace_back(entry.name);
  return out;
}

bool app_invoke_handler(const framework::AppHandle& app, framework::Invoke& call) {
  const CommandEntry* entry = find_command(call.command);
  // False leaves the call untouched and unanswered.
  if (!entry) return false;
  return run_command(*entry, app, call);
}

// True means the call was taken, even if it ends in a rejection. On the task route `call` is moved
// from, so the caller must not use it again, and the task keeps a pointer to `entry`, which must
// outlive it; an entry local to the caller would dangle.
bool run_command(const CommandEntry& entry, const framework::AppHandle& app,
                 framework::Invoke& call) {
  // `is_inline` tells which half of Bound is filled: run_inline for inline entries, run_task for
  // coroutine and pool bodies alike. Calling the empty half would throw std::bad_function_call.
  if (entry.is_inline) {
    auto args = take_command_args(entry, app, call);
    if (!args) {
      call.responder.reject(args.error());
      return true;
    }
    answer(call.responder, args->run_inline());
    return true;
  }
  // The task owns the call: its payload, headers and responder outlive the dispatch.
  app.runtime().spawn(run_task(&entry, app, std::make_shared<framework::Invoke>(std::move(call))));
  return true;
}

}  // namespace app_lib
