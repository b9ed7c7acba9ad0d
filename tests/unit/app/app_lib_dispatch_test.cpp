/*
 * Checks how a command is found by name, how its arguments are decoded and how its result or
 * failure gets back to the caller, on the headless backend. Some tests send a whole call through
 * hl::invoke or app_invoke_handler; others take one entry, decode with read_command_args and run
 * the result themselves through run_inline or run_task. Payloads are often sent twice, as a Json
 * tree and as the parsed text body that as_page_body makes of it, and both must behave alike.
 * Entries built with app_lib::command around small local functions give tests argument forms and
 * failures of their own choosing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "app/app_lib_dispatch.h"
#include "app/html_preview.h"
#include "framework/headless.h"
#include "support/headless_app.h"
#include "support/wait.h"

namespace fw = framework;
namespace hl = framework::headless;
using app_lib::Json;

namespace {

// An app with two windows whose calls go to app_invoke_handler. HtmlPreviews has to be managed
// here because register_html_preview stores its pages in it, where
// LargeStringArgumentsReachTheBodyWhole looks them up.
struct DispatchApp : test_support::HeadlessApp {
  DispatchApp()
      : HeadlessApp(fw::Builder()
                        .options(test_support::headless_options())
                        .manage(std::make_shared<html_preview::HtmlPreviews>())
                        .invoke_handler(app_lib::app_invoke_handler),
                    test_support::headless_context("test.dispatch.unit", {"main", "meeting-1"})) {}
  // The base is constructed before this member, so `handle` exists when the reference is bound.
  fw::AppHandle& h = handle;
};

// Both labels name the main window, so the call counts as coming from that window's own page. No
// responder is set: tests that pass the call to app_invoke_handler or run_command install theirs
// first.
fw::Invoke call_of(std::string command, fw::Payload payload) {
  fw::Invoke call;
  call.command = std::move(command);
  call.webview_label = call.window_label = "main";
  call.payload = std::move(payload);
  return call;
}

// A page's call of the same arguments: its body as the shell parses it.
fw::Payload as_page_body(const fw::Payload& payload) {
  // Only a Json tree has a text form here. Other payloads, such as Bytes, come back unchanged, so
  // a loop over both forms simply sends them twice.
  const Json* tree = std::get_if<Json>(&payload);
  if (!tree) return payload;
  auto body = fw::JsonBody::parse(tree->dump());
  EXPECT_TRUE(body) << tree->dump();
  // After a failed parse the failure is already recorded; the tree stands in so that the caller
  // still has a payload to send.
  return body ? fw::Payload(*body) : payload;
}

}  // namespace

// mark_workbench_sync_state (store lock, up to 3 s) and stop_all_workbench_sidecars (process
// stops) wait, so they are tasks, not inline.
TEST(Dispatch, TableHoldsTheFiftySixCommandsWithTwelveInline) {
  const auto& table = app_lib::command_table();
  std::set<std::string_view> names;
  int inline_count = 0;
  for (const auto& entry : table) {
    names.insert(entry.name);
    inline_count += entry.is_inline;
  }
  // The set keeps one copy of a repeated name, so a duplicate would make it smaller than the
  // table.
  EXPECT_EQ(names.size(), table.size()) << "no name twice";
  // Both counts are fixed numbers: adding or removing a command, or moving one between inline and
  // task, means changing them here too.
  EXPECT_EQ(table.size(), 56u);
  EXPECT_EQ(inline_count, 12);
  EXPECT_EQ(app_lib::unavailable_commands(), std::vector<std::string>{})
      << "every command has its body";
}

// Compares complete error texts, so a change of wording in the decoder shows up here. Accepted
// cases are only decoded, never run, which is why made-up paths and tokens will do.
TEST(Dispatch, ArgumentErrorsNameKeyAndCommand) {
  DispatchApp d;
  struct Case {
    const char* command;
    fw::Payload payload;
    const char* error;  // empty: accepted
  };
  // Limits are tried on the edge: `days` takes 65535 but neither 70000 nor -1, `pixels` refuses
  // 4294967296, one above the largest u32, and a channel number of 18446744073709551616 is 2^64,
  // one more than 64 bits hold. Null is fine for `imageOnly` and `session`, but leaving `session`
  // out is an error. In Json braces a list becomes an object only if each element is a pair that
  // starts with a string: {"w", "synced"} is an array, {{"mode", "direct"}} an object.
  const Case cases[] = {
      {"read_artifact_file", Json{{"path", "/a"}}, ""},
      {"read_artifact_file", Json{{"path", "/a"}, {"imageOnly", nullptr}}, ""},
      {"read_artifact_file", Json{{"path", "/a"}, {"imageOnly", "yes"}},
       "invalid args `imageOnly` for command `read_artifact_file`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"read_artifact_file", Json{{"imageOnly", true}},
       "invalid args `path` for command `read_artifact_file`: command read_artifact_file missing "
       "required key path"},
      {"read_artifact_file", Json{{"path", 5}},
       "invalid args `path` for command `read_artifact_file`: invalid type: integer `5`, expected "
       "a string"},
      {"get_gateway_account", Json{{"resource", "credits"}, {"accessToken", "t"}}, ""},
      {"get_gateway_account", Json{{"resource", "credits"}, {"accessToken", "t"}, {"days", 65535}},
       ""},
      {"get_gateway_account", Json{{"resource", "credits"}, {"accessToken", "t"}, {"days", 70000}},
       "invalid args `days` for command `get_gateway_account`: invalid value: integer `70000`, "
       "expected u16"},
      {"get_gateway_account", Json{{"resource", "credits"}, {"accessToken", "t"}, {"days", -1}},
       "invalid args `days` for command `get_gateway_account`: invalid value: integer `-1`, "
       "expected u16"},
      {"get_desktop_file_icon", Json{{"path", "/a"}, {"pixels", 4294967296LL}},
       "invalid args `pixels` for command `get_desktop_file_icon`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"read_svg_image", fw::Bytes{1, 2},
       "invalid args `path` for command `read_svg_image`: expected a value for key path but the "
       "IPC call used a bytes payload"},
      {"save_migration_bundle", fw::Bytes{1, 2}, ""},
      {"zorvek_server_import_session", Json{{"session", nullptr}}, ""},
      {"zorvek_server_import_session", Json::object(),
       "invalid args `session` for command `zorvek_server_import_session`: command "
       "zorvek_server_import_session missing required key session"},
      {"zorvek_network_proxy_save", Json{{"settings", "direct"}},
       "invalid args `settings` for command `zorvek_network_proxy_save`: invalid type: string "
       "\"direct\", expected struct ProxySettings"},
      {"zorvek_network_proxy_save", Json{{"settings", {{"mode", "direct"}}}}, ""},
      {"zorvek_network_proxy_save", Json{{"settings", Json::array({"direct"})}}, ""},
      {"zorvek_network_proxy_test",
       Json{{"settings", Json::array({"manual", "http://proxy.test:3128"})}}, ""},
      {"zorvek_network_proxy_test", Json{{"settings", Json::array()}},
       "invalid args `settings` for command `zorvek_network_proxy_test`: invalid length 0, "
       "expected 1 or 2 elements"},
      {"zorvek_network_proxy_test", Json{{"settings", Json::array({"direct", "", "x"})}},
       "invalid args `settings` for command `zorvek_network_proxy_test`: invalid length 3, "
       "expected 1 or 2 elements"},
      {"stat_workspace_artifacts", Json{{"directory", "/w"}, {"paths", {"a", 1}}},
       "invalid args `paths` for command `stat_workspace_artifacts`: invalid type: integer `1`, "
       "expected a string"},
      {"stage_chat_folder",
       Json{{"directory", "/w"},
            {"name", "n"},
            {"files", Json::array({Json::array({"a", "QQ=="}), {{"path", "b"}, {"base64", ""}}})}},
       ""},
      {"stage_chat_folder",
       Json{{"directory", "/w"}, {"name", "n"}, {"files", Json::array({Json::array({"a"})})}},
       "invalid args `files` for command `stage_chat_folder`: invalid length 1, expected struct "
       "FolderFile with 2 elements"},
      {"stage_chat_folder",
       Json{{"directory", "/w"}, {"name", "n"}, {"files", Json::array({{{"path", "a"}}})}},
       "invalid args `files` for command `stage_chat_folder`: missing field `base64`"},
      {"check_desktop_update",
       Json{{"serviceBaseUrl", "u"}, {"accessToken", "t"}, {"diagnostics", "x"}},
       "invalid args `diagnostics` for command `check_desktop_update`: invalid type: string \"x\", "
       "expected a channel reference"},
      {"check_desktop_update",
       Json{{"serviceBaseUrl", "u"}, {"accessToken", "t"}, {"diagnostics", "__CHANNEL__:3"}}, ""},
      {"check_desktop_update",
       Json{{"serviceBaseUrl", "u"}, {"accessToken", "t"}, {"diagnostics", "__CHANNEL__:x"}},
       "invalid args `diagnostics` for command `check_desktop_update`: invalid value: string "
       "\"__CHANNEL__:x\", expected a channel reference"},
      {"download_desktop_update", Json{{"progress", "__CHANNEL__:"}, {"diagnostics", "__CHANNEL__:1"}},
       "invalid args `progress` for command `download_desktop_update`: invalid value: string "
       "\"__CHANNEL__:\", expected a channel reference"},
      {"download_desktop_update",
       Json{{"progress", "__CHANNEL__:1"}, {"diagnostics", "__CHANNEL__:18446744073709551616"}},
       "invalid args `diagnostics` for command `download_desktop_update`: invalid value: string "
       "\"__CHANNEL__:18446744073709551616\", expected a channel reference"},
      {"download_desktop_update",
       Json{{"progress", "__CHANNEL__:-1"}, {"diagnostics", "__CHANNEL__:1"}},
       "invalid args `progress` for command `download_desktop_update`: invalid value: string "
       "\"__CHANNEL__:-1\", expected a channel reference"},
      {"mark_workbench_sync_state", Json{{"input", nullptr}},
       "invalid args `input` for command `mark_workbench_sync_state`: invalid type: null, expected "
       "struct WorkbenchSyncStateRequest"},
      {"mark_workbench_sync_state", Json{{"input", {"w", "synced"}}}, ""},
      {"ensure_workbench_sidecar",
       Json{{"input", {"a", "b", "c", "d", "e"}}, {"authContext", {"acct", "token"}}},
       "invalid args `authContext` for command `ensure_workbench_sidecar`: invalid length 2, "
       "expected struct WorkbenchSidecarAuthContext with 3 elements"},
      {"stop_workbench_sidecar", Json{{"input", Json::object()}},
       "invalid args `input` for command `stop_workbench_sidecar`: missing field `workbenchId`"},
      {"repair_workbench_sidecar", Json{{"workbenchId", "w"}, {"authContext", Json::object()}},
       "invalid args `input` for command `repair_workbench_sidecar`: command "
       "repair_workbench_sidecar missing required key input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto* entry = app_lib::find_command(c.command);
    ASSERT_NE(entry, nullptr);
    // The second form has been through dump and parse, so decoding from text must accept the same
    // cases and word its errors exactly as decoding from a tree does.
    for (const auto& payload : {c.payload, as_page_body(c.payload)}) {
      auto args = app_lib::read_command_args(*entry, d.h, call_of(c.command, payload));
      if (*c.error == 0) {
        EXPECT_TRUE(args) << (args ? "" : args.error());
      } else {
        // ASSERT leaves the test here if decoding succeeded, because error() may only be read when
        // there is no value.
        ASSERT_FALSE(args);
        EXPECT_EQ(args.error(), c.error);
      }
    }
  }
}

// The names differ from register_html_preview by a capital, a trailing space or hyphens, and the
// last is empty. The payload has the `html` argument the real command takes, so the name alone
// causes the refusal. The answer repeats the name as sent; for the empty one that leaves two
// spaces in "command  not found".
TEST(Dispatch, NamesMatchExactly) {
  DispatchApp d;
  for (const char* name :
       {"Register_html_preview", "register_html_preview ", "register-html-preview", ""}) {
    auto r = hl::invoke(d.h, "main", name, Json{{"html", "<p>"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, std::string("command ") + name + " not found");
  }
}

TEST(Dispatch, InlineCommandsAnswerBeforeTheDispatchReturns) {
  DispatchApp d;
  auto call = call_of("register_html_preview", Json{{"html", "<p>hi</p>"}});
  // Shared with the responder, which keeps its own reference. The optional inside stays empty
  // until an answer comes, which separates "not answered" from any answered value.
  auto answered = std::make_shared<std::optional<Json>>();
  // A failure is stored as "ERR", which is a string too but fails the length check below.
  call.responder = fw::Responder([answered](bool ok, Json v) { *answered = ok ? v : Json("ERR"); });
  EXPECT_TRUE(app_lib::app_invoke_handler(d.h, call));
  // There is no wait before this check, and that is the point: a command that answered later from
  // a task would leave the optional empty here.
  ASSERT_TRUE(answered->has_value());
  EXPECT_TRUE((*answered)->is_string());
  EXPECT_EQ((*answered)->get<std::string>().size(), 43u);

  // Called from `main`, which is not a meeting window, so the refusal comes back as a failed
  // result with the error text as its value.
  auto meeting = hl::invoke(d.h, "main", "align_meeting_window_controls");
  EXPECT_FALSE(meeting.ok);
  EXPECT_EQ(meeting.value, "Only meeting windows may align their controls");
}

namespace {
// A record with an object form and a two-element array form.
std::expected<Json, std::string> read_pair(const Json& v) {
  // The length is checked before v[0] and v[1] are read, since indexing a const Json array past
  // its end is undefined.
  if (v.is_array()) {
    if (v.size() != 2)
      return std::unexpected("invalid length " + std::to_string(v.size()) +
                             ", expected struct Pair with 2 elements");
    // [1, 2] turns into {"a": 1, "b": 2}, so the body sees one shape whichever form was sent.
    return Json{{"a", v[0]}, {"b", v[1]}};
  }
  if (!v.is_object())
    return std::unexpected(std::string("invalid type: ") + (v.is_null() ? "null" : "other") +
                           ", expected struct Pair");
  // An object is passed on as it is, with no look at its fields.
  return v;
}
// Returns its argument, so the answer shows exactly what the reader produced.
Json pair_body(Json input) { return input; }
}  // namespace

// The reader's own text comes after the prefix that names key and command: [1] fails in read_pair
// with "invalid length 1, ...". A missing key is different, as its message is none of read_pair's.
TEST(Dispatch, RecordArgumentsDecodeBothFormsAndWrapTheRecordsText) {
  DispatchApp d;
  // This entry is not in the command table; it goes straight to read_command_args, so no lookup by
  // name takes part.
  const auto entry =
      app_lib::command<&pair_body>("pair_command", {{"input", read_pair}}, app_lib::on_main_thread);
  struct Case {
    Json payload;
    // Holds the expected answer; when it is empty, decoding must fail with `error`.
    std::optional<Json> value;
    std::string error;
  } cases[] = {
      {Json{{"input", Json{{"a", 1}, {"b", 2}}}}, Json{{"a", 1}, {"b", 2}}, ""},
      {Json{{"input", Json::array({1, 2})}}, Json{{"a", 1}, {"b", 2}}, ""},
      {Json{{"input", Json::array({1})}}, std::nullopt,
       "invalid args `input` for command `pair_command`: invalid length 1, expected struct Pair "
       "with 2 elements"},
      {Json{{"input", nullptr}}, std::nullopt,
       "invalid args `input` for command `pair_command`: invalid type: null, expected struct Pair"},
      {Json::object(), std::nullopt,
       "invalid args `input` for command `pair_command`: command pair_command missing required key "
       "input"},
  };
  for (const auto& c : cases) {
    for (const auto& payload : {fw::Payload(c.payload), as_page_body(c.payload)}) {
      auto args = app_lib::read_command_args(entry, d.h, call_of("pair_command", payload));
      if (c.value) {
        ASSERT_TRUE(args) << args.error();
        // Decoding and running are separate steps: `args` already holds the converted value, and
        // run_inline calls pair_body with it and returns the answer directly.
        auto answer = args->run_inline().answer;
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, *c.value);
      } else {
        ASSERT_FALSE(args);
        EXPECT_EQ(args.error(), c.error);
      }
    }
  }
}

namespace {
// The parameter type is what sets the two bodies apart: this one receives a string of its own,
// viewed_text an fw::ArgText that it reads through view(). Both answer with the same text.
std::string copied_text(std::string text) { return text; }
std::string viewed_text(fw::ArgText text) { return std::string(text.view()); }
}  // namespace

// A text read where the page's body holds it answers and fails as a copied one does, and stays
// readable after the call that carried it is gone.
TEST(Dispatch, ViewedTextArgumentsReadAsCopiedOnes) {
  DispatchApp d;
  // Both entries share one command name and one key, because these appear in the error texts that
  // are compared below.
  const auto copied = app_lib::command<&copied_text>("text_command", {"text"},
                                                     app_lib::on_main_thread);
  const auto viewed = app_lib::command<&viewed_text>("text_command", {"text"},
                                                     app_lib::on_main_thread);
  // 307200 characters, next to the three of "abc", so that a short and a long text are both tried.
  const std::string large(300 * 1024, 'q');
  for (const Json& payload : {Json{{"text", "abc"}}, Json{{"text", large}}, Json{{"text", 5}},
                              Json{{"text", nullptr}}, Json::object(), Json{{"text", {1}}}}) {
    // Cut to 40 characters, or a failure with the large payload would print all of it.
    SCOPED_TRACE(payload.dump().substr(0, 40));
    for (const auto& sent : {fw::Payload(payload), as_page_body(payload)}) {
      auto want = app_lib::read_command_args(copied, d.h, call_of("text_command", sent));
      // The call is a temporary that is destroyed at the end of this statement, while the text is
      // first read by run_inline further down.
      auto got = app_lib::read_command_args(viewed, d.h, call_of("text_command", sent));
      // Once both are known to agree on success, testing `want` alone decides whether error() or
      // run_inline may be used on the two.
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!want) {
        EXPECT_EQ(got.error(), want.error());
        continue;
      }
      EXPECT_EQ(got->run_inline().answer, want->run_inline().answer);
    }
  }
}

// The lookup answers each table entry for its exact name only.
TEST(Dispatch, CommandsAreFoundByTheirExactNameOnly) {
  for (const auto& entry : app_lib::command_table()) {
    // Compares addresses, not contents: the lookup has to return the table's own element, so
    // `entry` must be a reference and not a copy.
    EXPECT_EQ(app_lib::find_command(entry.name), &entry) << entry.name;
    std::string name(entry.name);
    EXPECT_EQ(app_lib::find_command(name + " "), nullptr);
    // This also means that no command may be named like another one without its last letter: with
    // both "ab" and "abc" in the table, the shortened "abc" would be found.
    EXPECT_EQ(app_lib::find_command(name.substr(0, name.size() - 1)), nullptr);
    // Relies on names starting with a lower-case letter, as toupper would leave anything else
    // unchanged and the lookup would succeed. The cast to unsigned char is needed because toupper
    // is undefined for negative values.
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    EXPECT_EQ(app_lib::find_command(name), nullptr);
  }
  EXPECT_EQ(app_lib::find_command(""), nullptr);
}

// Arguments are taken out of the call rather than copied: a large string still reaches the
// body whole, call after call, from a tree or a page's body.
TEST(Dispatch, LargeStringArgumentsReachTheBodyWhole) {
  DispatchApp d;
  // 1048576 letters plus 7 characters of tags, so a cut at either end would lose a tag and fail
  // the comparison.
  const std::string html = "<p>" + std::string(1 << 20, 'z') + "</p>";
  for (int i = 0; i < 3; ++i) {
    // Built anew each round, since the payload is moved into the call; `html` itself stays whole
    // for the comparison.
    fw::Payload payload = Json{{"html", html}};
    if (i == 2) payload = as_page_body(payload);  // and from a page
    auto r = hl::invoke(d.h, "main", "register_html_preview", std::move(payload));
    ASSERT_TRUE(r.ok) << r.value.dump();
    auto& previews = d.h.state<html_preview::HtmlPreviews>();
    // The guard covers both the search and the reading of the entry, and is released at the end of
    // the round, before the next call is made.
    util::PoisonMutex::Guard guard(previews.lock);
    // The command's answer is the key under which the page was stored.
    auto it = previews.entries.find(r.value.get<std::string>());
    ASSERT_NE(it, previews.entries.end());
    EXPECT_EQ(it->second.html, html);
  }
}

namespace {
// The co_return makes this a coroutine, so the exception ends up in the task's promise instead of
// leaving the call that creates the task. The condition keeps the co_return reachable.
framework::Task<std::expected<Json, std::string>> throwing_task(std::string text) {
  if (!text.empty()) throw std::runtime_error(text);
  co_return Json(nullptr);
}
// A plain function, so its exception leaves it directly on the thread that runs it. It needs no
// return, as it throws on every path.
std::expected<Json, std::string> throwing_work(std::string text) {
  throw std::runtime_error(text);
}
// Throws while the argument is being converted, so throwing_task never receives a text from it.
std::expected<Json, std::string> throwing_reader(const Json& value) {
  throw std::runtime_error(value.get<std::string>());
}
}  // namespace

// Whatever a task's body throws, the call is answered with it: the page's promise settles.
TEST(Dispatch, ATaskThatThrowsAnswersTheCallWithItsError) {
  DispatchApp d;
  // One entry for each place an exception can start: the coroutine's body, the argument's reader
  // and the work on the blocking pool.
  const app_lib::CommandEntry entries[] = {
      app_lib::command<&throwing_task>("throwing_task", {"text"}, app_lib::as_task),
      app_lib::command<&throwing_task>("throwing_reader", {{"text", throwing_reader}},
                                       app_lib::as_task),
      app_lib::command<&throwing_work>("throwing_work", {"text"},
                                       app_lib::on_blocking_pool("failed to run the work: ")),
  };
  // In the order of `entries`. Only the pool entry puts its prefix in front of the exception's
  // text.
  const char* expected[] = {"bad things", "bad things", "failed to run the work: bad things"};
  for (std::size_t i = 0; i < std::size(entries); ++i) {
    SCOPED_TRACE(entries[i].name);
    // The responder may run on another thread, so the answer is kept together with its mutex, and
    // shared ownership keeps both alive for as long as the responder exists.
    auto answer = std::make_shared<std::pair<std::mutex, std::optional<Json>>>();
    auto call = call_of(std::string(entries[i].name), Json{{"text", "bad things"}});
    call.responder = fw::Responder([answer](bool ok, Json v) {
      std::lock_guard lock(answer->first);
      // Success is stored as "OK", which matches none of the expected texts.
      answer->second = ok ? Json("OK") : v;
    });
    // True although the command fails: the failure itself arrives through the responder.
    EXPECT_TRUE(app_lib::run_command(entries[i], d.h, call));
    // The condition takes the lock only for each look, leaving the responder free to store its
    // answer between polls. ASSERT matters, because the optional is dereferenced below.
    ASSERT_TRUE(test_support::wait_until("the answer", [&] {
      std::lock_guard lock(answer->first);
      return answer->second.has_value();
    }));
    std::lock_guard lock(answer->first);
    EXPECT_EQ(*answer->second, expected[i]);
  }
}

namespace {
std::expected<std::string, std::string> text_work(std::string text) { return text; }
}  // namespace

// A blocking entry may answer its body's text as the JSON itself, and may keep the pool's own
// failure out of the answer (the prefix alone is the page's text).
TEST(Dispatch, BlockingEntriesAnswerJsonTextOrTheirFailureAlone) {
  DispatchApp d;
  // Runs the decoded task to its end with block_on and returns the whole reply, without a
  // responder, so that `json_text` and `answer` can be checked separately.
  auto reply_of = [&](const app_lib::CommandEntry& entry, const char* text) {
    auto args = app_lib::read_command_args(entry, d.h, call_of(std::string(entry.name),
                                                               Json{{"text", text}}));
    // EXPECT and not ASSERT: the latter returns without a value, which does not compile in a
    // lambda that returns the reply.
    EXPECT_TRUE(args) << (args ? "" : args.error());
    return d.h.runtime().block_on(args->run_task());
  };
  const auto as_text = app_lib::command<&text_work>(
      "text_work", {"text"}, app_lib::on_blocking_pool_answering_json_text("failed: "));
  auto text = reply_of(as_text, "[1,2]");
  ASSERT_TRUE(text.json_text.has_value());
  // The text has to come through unchanged, neither parsed into an array nor quoted as a JSON
  // string.
  EXPECT_EQ(*text.json_text, "[1,2]");

  const auto failing = app_lib::command<&throwing_work>(
      "throwing_work", {"text"}, app_lib::on_blocking_pool_failing_as("The work failed"));
  // The same body and argument as in the test above, where the answer ended in "bad things"; here
  // the exception's text must not appear.
  auto failed = reply_of(failing, "bad things");
  ASSERT_FALSE(failed.answer);
  EXPECT_EQ(failed.answer.error(), "The work failed");
}
