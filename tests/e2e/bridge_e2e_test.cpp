// The command bridge between the page and the native side, through the real web view.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "harness/shell_test.h"
#include "util/base64.h"

namespace {

using e2e::Json;
using namespace std::chrono_literals;

// The shell answers "e2e_echo" with what reached the native side when this is set.
class BridgeE2e : public e2e::ShellSuite<BridgeE2e> {
 public:
  // The variable is set on the options rather than in a test body because a process takes its
  // environment when it starts; the tests below that call e2e_echo depend on it.
  static void configure(e2e::ShellOptions& options) { options.env["TEVARO_E2E_ECHO"] = "1"; }
};

// Looks a header up without regard to case, so "X-E2E-Probe" is found under "x-e2e-probe". The
// result is nullopt when the headers are not an object, when no name matches, or when the matching
// value is not a string.
std::optional<std::string> header_value(const Json& headers, std::string_view name) {
  if (!headers.is_object()) return std::nullopt;
  for (const auto& [key, value] : headers.items()) {
    // The lengths have to be compared first: this form of std::equal reads as many characters from
    // name as key holds, and would run past the end of a shorter name.
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(),
                   [](char a, char b) {
                     // std::tolower is undefined for negative values other than EOF, and a plain
                     // char above 127 can be negative, hence the cast.
                     return std::tolower(static_cast<unsigned char>(a)) ==
                            std::tolower(static_cast<unsigned char>(b));
                   }) &&
        value.is_string())
      return value.get<std::string>();
  }
  return std::nullopt;
}

// Every file the shell could have written (its home and XDG directories) that holds `needle`.
std::vector<std::string> files_containing(const e2e::ShellSession& shell,
                                          const std::string& needle) {
  std::vector<std::string> hits;
  // If one of these directories lies inside another, a file is visited twice and listed twice. The
  // callers look at whether the list is empty, so the result must not be read as a count.
  for (const std::string& dir : {shell.home_dir(), shell.xdg_dir("data"), shell.xdg_dir("config"),
                                 shell.xdg_dir("state"), shell.xdg_dir("cache")}) {
    // With an error_code the iterator does not throw: a directory that does not exist sets ec, the
    // loop is skipped and the search moves on to the next one. A range-based for would advance
    // with the throwing increment instead.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // Directories are passed over here but still descended into by the iterator. A file that
      // vanishes after being listed also ends up here, and the increment that follows replaces its
      // error in ec.
      if (!it->is_regular_file(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The match is on raw bytes, so the needle must be text that a log format stores unchanged.
      // The markers used below are letters, digits and hyphens, which JSON does not escape.
      if (text.find(needle) != std::string::npos) hits.push_back(it->path().string());
    }
  }
  return hits;
}

TEST_F(BridgeE2e, CommandFromThePageGetsItsAnswer) {
  // Straight through window.__shell.invoke: resolved or rejected, but by the shell.
  auto direct = shell().invoke("zorvek_server_service_endpoints");
  ASSERT_TRUE(direct) << direct.error().describe();
  // A rejection by the shell passes, since it also proves the round trip; page_error marks a call
  // that failed before that.
  EXPECT_FALSE(direct->page_error) << "the call never reached the shell: " << direct->value.dump();

  // And through the default page's own controls: choose the command, press Invoke.
  auto clicked = shell().execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const select = document.getElementById('command');
    select.value = 'zorvek_server_service_endpoints';
    select.dispatchEvent(new Event('change'));
    document.getElementById('invoke').click();
    const status = document.getElementById('answer-status');
    const poll = () => {
      const state = status.dataset.state;
      if (state === 'ok' || state === 'error' || state === 'invalid') {
        done({ state, answer: document.getElementById('answer').textContent,
               options: select.options.length,
               name: document.getElementById('product-name').textContent,
               version: document.getElementById('product-version').textContent,
               metadata: window.__shell.metadata });
      } else {
        setTimeout(poll, 10);
      }
    };
    poll();
  )JS");
  // The polling loop has no deadline of its own. If the status does not become ok, error or
  // invalid, done is not called and the script yields no result.
  ASSERT_TRUE(clicked) << clicked.error().describe();
  const Json& page = *clicked;
  // As with the direct call, both ok and error count as an answer; invalid is the one final state
  // that fails.
  EXPECT_NE(page["state"], "invalid") << page.dump();
  EXPECT_NE(page["answer"].get<std::string>().find("zorvek_server_service_endpoints"),
            std::string::npos)
      << page.dump();
  // This is an exact count of the entries in the select, so adding or removing one means changing
  // the number here.
  EXPECT_EQ(page["options"], 56);
  // The page names the product and version the shell reports, not its own fallback.
  EXPECT_EQ(page["name"], page["metadata"]["productName"]);
  // A substring test, because the element may show other text around the version, while the name
  // above has to match exactly.
  EXPECT_NE(page["version"].get<std::string>().find(page["metadata"]["version"].get<std::string>()),
            std::string::npos)
      << page.dump();
}

// The echo returns the body as base64 inside JSON, so the comparison is made on decoded bytes and
// does not depend on how a page would display them. Header names go out in mixed case and are
// looked up in lower case through header_value.
TEST_F(BridgeE2e, RawBytesAndHeadersReachTheNativeSideIntact) {
  std::string every_byte;
  // Two rounds give 512 bytes, so the value 255 is also followed by 0. As 512 leaves a remainder
  // of 2 when divided by 3, the base64 form ends in padding, which the 3 MiB body does not need.
  for (int round = 0; round < 2; ++round)
    for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  std::string large(3 * 1024 * 1024, '\0');  // arrives at the native side in several pieces
  // The generator's output is fixed by the standard for a given seed, so a failure can be repeated
  // with the same bytes. Each draw gives one byte, its low eight bits.
  std::mt19937 random(7);
  for (auto& c : large) c = static_cast<char>(random());

  const struct {
    const char* name;
    // A std::string carries its own length, which the bodies built above need because they contain
    // zero bytes.
    std::string body;
  } cases[] = {
      {"every byte value", every_byte},
      {"bytes that read as JSON", R"({"not":"parsed"})"},
      {"a body of several MiB", large},
      {"an empty body", ""},
  };
  // A page cannot set the bridge's ticket header itself, and commands never see the ticket.
  const Json headers = {{"x-zorvek-recipe-bundle-filename", "bundle (1).zip"},
                        {"X-E2E-Probe", "a b;c=d"},
                        {"X-Ipc-Ticket", "forged"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = shell().invoke_bytes("e2e_echo", c.body, headers);
    ASSERT_TRUE(answer) << answer.error().describe();
    ASSERT_TRUE(answer->ok) << answer->value.dump();
    const Json& echo = answer->value;
    // The body that reads as JSON is the telling case: had it been parsed on the way, the echo
    // would not have this field, and the decoding below would have nothing to work on.
    ASSERT_TRUE(echo.contains("bodyBase64"))
        << "not delivered as bytes: " << echo.dump().substr(0, 300);
    auto received = util::base64_decode(echo["bodyBase64"].get<std::string>());
    ASSERT_TRUE(received);
    EXPECT_EQ(std::string(received->begin(), received->end()), c.body);
    EXPECT_EQ(header_value(echo["headers"], "x-zorvek-recipe-bundle-filename"), "bundle (1).zip");
    EXPECT_EQ(header_value(echo["headers"], "x-e2e-probe"), "a b;c=d");
    // The lookup ignores case, so the forged header would be found in whatever spelling it came
    // through.
    EXPECT_EQ(header_value(echo["headers"], "x-ipc-ticket"), std::nullopt) << echo["headers"].dump();
  }
}

TEST_F(BridgeE2e, BytesAnswersReachThePageAsArrayBuffersOnEveryTransport) {
  // A small JSON call goes as a message, a large one and a raw body as requests; each answer
  // must be the bytes themselves, not text or base64.
  auto ran = shell().execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const raw = new Uint8Array(3 * 1024 * 1024 + 7);
      for (let i = 0; i < raw.length; i++) raw[i] = (i * 7919) & 255;
      const large = '\u00e9' + 'y'.repeat(100 * 1024);
      const cases = [
        ['message', { text: 'h\u00e9\u0000!' }, [0x68, 0xc3, 0xa9, 0x00, 0x21]],
        ['large request', { text: large }, Array.from(new TextEncoder().encode(large))],
        ['raw request', raw, Array.from(raw)],
        ['empty', new Uint8Array(0), []],
      ];
      const out = {};
      for (const [name, args, want] of cases) {
        const answer = await window.__shell.invoke('e2e_echo_bytes', args);
        const got = answer instanceof ArrayBuffer ? Array.from(new Uint8Array(answer)) : null;
        out[name] = got === null ? 'not an ArrayBuffer: ' + typeof answer
                  : got.length === want.length && got.every((b, i) => b === want[i]) ? 'same'
                  : 'different: ' + got.length + ' bytes';
      }
      // Failures stay text.
      out.rejected = await window.__shell.invoke('e2e_echo_bytes', { text: 5 })
          .then(() => 'resolved', (e) => typeof e === 'string' ? e : 'not text');
      // JSON answers after bytes answers are unchanged.
      out.json = (await window.__shell.invoke('e2e_echo', { small: 1 })).json.small;
      return out;
    })().then(done, (e) => done({ failed: String(e) }));
  )JS");
  // An exception inside the script still counts as a successful run here. It arrives as an object
  // holding just failed, so the checks below fail for want of their keys and print it.
  ASSERT_TRUE(ran) << ran.error().describe();
  // These names must match the labels in the script's cases table.
  for (const char* name : {"message", "large request", "raw request", "empty"})
    EXPECT_EQ((*ran)[name], "same") << name << ": " << ran->dump().substr(0, 500);
  // The script passes this text on only if the rejection is a plain string; an Error object or an
  // ArrayBuffer would come back as 'not text'.
  EXPECT_EQ((*ran)["rejected"], "e2e_echo_bytes takes raw bytes or {\"text\": string}");
  EXPECT_EQ((*ran)["json"], 1);
}

// The first call proves that the text survives: it opens with characters of two, three and four
// UTF-8 bytes and with ones that JSON must escape, followed by 20 MiB of filler. The second part
// starts the heavy call before the cheap one without waiting in between, and records the order in
// which they settle.
TEST_F(BridgeE2e, LargeJsonArgumentsArriveWholeAndDoNotHoldUpCallsSentBehindThem) {
  // The large body takes hundreds of milliseconds to decode. Behind a call with a tiny answer,
  // the small call is answered first only if that decoding is not on the main thread.
  auto ran = shell().execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const text = '\u00e9\u20ac\ud83d\ude00"\\\n\u0001' + 'x'.repeat(20 * 1024 * 1024);
    (async () => {
      const echo = await window.__shell.invoke('e2e_echo', { text, n: [1, 2.5, null, true] });
      const whole = echo.json.text === text && JSON.stringify(echo.json.n) === '[1,2.5,null,true]';
      const order = [];
      const heavy = window.__shell.invoke('e2e_request_close', { label: 'no-such-window', text })
        .then((a) => { order.push('heavy'); return a; });
      const cheap = window.__shell.invoke('e2e_echo', { small: 1 })
        .then((a) => { order.push('cheap'); return a.json.small; });
      const [closed, small] = await Promise.all([heavy, cheap]);
      return { whole, closed, small, order };
    })().then(done, (e) => done({ failed: String(e) }));
  )JS");
  ASSERT_TRUE(ran) << ran.error().describe();
  EXPECT_EQ((*ran)["whole"], true) << ran->dump();
  // False is the answer for a label that no window has. It shows that the heavy call was decoded
  // and carried out, and did not merely fail early.
  EXPECT_EQ((*ran)["closed"], false) << ran->dump();
  EXPECT_EQ((*ran)["small"], 1) << ran->dump();
  // The heavy call was sent first, so this order means the cheap one overtook it.
  EXPECT_EQ((*ran)["order"], Json::array({"cheap", "heavy"}));
}

// Distinct letters reveal swapped texts, and the six UTF-16 units that long() appends reveal a cut
// end. The unknown command's name has 8 + 71680 characters and is repeated in the refusal, which
// makes the refusal long too. In the edge case, {"text":""} adds 11 characters to 65524, giving
// 65535, one below 64 KiB. The ask helper turns rejections into values so that Promise.all waits
// for all six calls, and prefixes Error objects so that they cannot pass for a refusal by the
// shell.
TEST_F(BridgeE2e, LongArgumentsAnswersAndRefusalsReachTheirOwnCallsWhenSentTogether) {
  // Long texts cross between the bridge's halves apart from the call they belong to; sent all
  // at once, each must still settle its own call, whole, on both transports.
  auto ran = shell().execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const long = (c, n) => c.repeat(n) + '\u00e9\ud83d\ude00"\\\n';
    const ask = (command, args) => window.__shell.invoke(command, args).then(
        (value) => ({ value }), (error) => ({ error: error instanceof Error ? 'Error: ' + error.message : error }));
    const name = 'no_such_' + 'n'.repeat(70 * 1024);
    (async () => {
      const [a, tiny, b, byMessage, byRequest, edge] = await Promise.all([
        ask('e2e_echo', { text: long('a', 100 * 1024) }),
        ask('e2e_echo', { small: 1 }),
        ask('e2e_echo', { text: long('b', 70 * 1024) }),
        ask(name, {}),
        ask(name, { text: long('c', 80 * 1024) }),
        ask('e2e_echo', { text: 'd'.repeat(64 * 1024 - 12) }),
      ]);
      return {
        a: a.value && a.value.json.text === long('a', 100 * 1024),
        tiny: tiny.value && tiny.value.json.small,
        b: b.value && b.value.json.text === long('b', 70 * 1024),
        byMessage: byMessage.error === 'command ' + name + ' not found',
        byRequest: byRequest.error === 'command ' + name + ' not found',
        edge: edge.value && edge.value.json.text.length,
        after: (await ask('e2e_echo', { small: 2 })).value.json.small,
      };
    })().then(done, (e) => done({ failed: String(e) }));
  )JS");
  ASSERT_TRUE(ran) << ran.error().describe();
  // Comparing the whole object also catches a stray failed key. The last entry, after, comes from
  // a call made once the others have settled, so it shows that the bridge still works.
  EXPECT_EQ(*ran, Json({{"a", true}, {"tiny", 1}, {"b", true}, {"byMessage", true},
                        {"byRequest", true}, {"edge", 64 * 1024 - 12}, {"after", 2}}))
      << ran->dump().substr(0, 2000);
}

TEST_F(BridgeE2e, PagesThatAreNotTheApplicationsOwnGetNoAnswer) {
  // The bridge's own page first: the same calls are answered there, so a refusal below is the
  // page's origin and not a broken call. Two of them leave traces the test can look for: the
  // data directory is created, and an error-log line lands on disk.
  const std::string own_marker = "own-page-" + std::to_string(std::random_device{}());
  auto own_echo = shell().invoke("e2e_echo", {{"probe", own_marker}});
  ASSERT_TRUE(own_echo) << own_echo.error().describe();
  ASSERT_TRUE(own_echo->ok) << own_echo->value.dump();

  // Stays empty if the command is refused or answers with something other than a string; the
  // directory check for the foreign pages is then skipped.
  std::optional<std::filesystem::path> data_dir;
  auto own_dir = shell().invoke("zorvek_server_desktop_data_dir");
  ASSERT_TRUE(own_dir) << own_dir.error().describe();
  if (own_dir->ok && own_dir->value.is_string()) {
    data_dir = own_dir->value.get<std::string>();
    // This has to come before the recursive delete below. The trailing slash keeps a sibling out:
    // with a root of /tmp/a, the path /tmp/ab/data does not match.
    ASSERT_TRUE(data_dir->string().starts_with(shell().root() + "/"))
        << *data_dir << " lies outside the test's own directories";
    std::error_code ec;
    std::filesystem::remove_all(*data_dir, ec);  // a foreign call that runs would create it again
    // Removing a directory that is already absent is not an error, so this stops the test just
    // when something could not be deleted.
    ASSERT_FALSE(ec) << ec.message();
  }
  auto own_log = shell().invoke("append_error_log",
                                {{"payload", {{"source", "e2e"}, {"message", own_marker}}}});
  ASSERT_TRUE(own_log) << own_log.error().describe();
  if (own_log->ok) {
    // Finding the marker here also proves that the search works; without that, the empty result
    // expected for the foreign pages would mean little.
    EXPECT_FALSE(files_containing(shell(), own_marker).empty())
        << "append_error_log answered " << own_log->value.dump() << " but wrote nothing";
  }

  const struct {
    const char* name;
    std::string url;
    std::string protocol;
  } pages[] = {
      // Any loopback http page will do: the driver's own status document is one.
      {"a loopback http page", shell().driver().base_url() + "/status", "http:"},
      {"a data: page", "data:text/html,<title>data</title><p>data page</p>", "data:"},
  };
  // All calls through the bridge have to be made before this loop, because the first navigation
  // leaves the application's page and the loop does not return to it.
  for (const auto& page : pages) {
    SCOPED_TRACE(page.name);
    // A fresh marker for each page keeps a trace left by one from being blamed on the other.
    const std::string marker = "foreign-" + std::to_string(std::random_device{}());
    auto went = shell().navigate(page.url);
    ASSERT_TRUE(went) << went.error().describe();

    // The driver appends its callback after the arguments given, so done follows marker. The post
    // helper turns a failed fetch into a value, so one refusal does not hide the other two
    // answers.
    auto tried = shell().execute_async(R"JS(
      const [marker, done] = arguments;
      const post = (command, body, headers) =>
        fetch('ipc://localhost/' + command, { method: 'POST', body, headers })
          .then(async (r) => ({ status: r.status, text: await r.text() }),
                (e) => ({ failed: String(e) }));
      Promise.all([
        post('e2e_echo', new TextEncoder().encode(marker),
             { 'Content-Type': 'application/octet-stream', 'x-e2e-probe': marker }),
        post('append_error_log', JSON.stringify({ payload: { source: 'e2e', message: marker } }),
             { 'Content-Type': 'application/json' }),
        post('zorvek_server_desktop_data_dir', '{}', { 'Content-Type': 'application/json' }),
      ]).then((answers) => done({ protocol: location.protocol,
                                  bridge: typeof window.__shell, answers }));
    )JS",
                                       Json::array({marker}));
    ASSERT_TRUE(tried) << tried.error().describe();
    // If navigation had silently stayed on the application's page, the refusals below would be
    // tested against the wrong origin.
    ASSERT_EQ((*tried)["protocol"], page.protocol) << "the window did not leave the app page";
    EXPECT_EQ((*tried)["bridge"], "undefined")
        << "the page script was injected into a foreign page";
    for (const auto& answer : (*tried)["answers"]) {
      const bool failed = answer.contains("failed");
      // A failed fetch has no status, and 0 takes its place. An answer passes if it failed or lies
      // outside 200 to 299: 403 passes, 204 does not.
      const int status = answer.value("status", 0);
      EXPECT_TRUE(failed || status < 200 || status >= 300) << answer.dump();
      // This is the field in which the echo returns a body, so its presence would mean that the
      // command ran, whatever the status says.
      EXPECT_EQ(answer.dump().find("bodyBase64"), std::string::npos) << answer.dump();
    }
    // Nothing ran on the native side: no error-log line, no data directory.
    EXPECT_TRUE(files_containing(shell(), marker).empty());
    if (data_dir) {
      EXPECT_FALSE(std::filesystem::exists(*data_dir)) << *data_dir;
    }
  }
}

// The unlisted event is emitted first, so it has had its chance to appear by the time the three
// listed ones are shown. After ten seconds the script returns the rows it has, which lets the
// checks below report what is missing.
TEST_F(BridgeE2e, TheDefaultPageListsTheShellsEventsAsTheyArrive) {
  // Emitted through the native side, which delivers to every window's listeners.
  auto shown = shell().execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const names = ['workbench-sidecar-status-changed', 'desktop-login-callback',
                   'desktop-login-error'];
    (async () => {
      await window.__shell.emit('an-event-the-page-does-not-list', { n: -1 });
      for (const [i, name] of names.entries()) await window.__shell.emit(name, { n: i });
      const rows = () => Array.from(document.querySelectorAll('#events li'));
      const deadline = Date.now() + 10000;
      while (rows().filter((r) => names.includes(r.dataset.event)).length < names.length &&
             Date.now() < deadline) {
        await new Promise((r) => setTimeout(r, 20));
      }
      done(rows().map((r) => ({ event: r.dataset.event,
                                payload: r.querySelector('pre').textContent })));
    })().catch((e) => done({ error: String(e) }));
  )JS");
  ASSERT_TRUE(shown) << shown.error().describe();
  // A script error comes back as an object with an error key, so it is stopped here and not read
  // as rows.
  ASSERT_TRUE(shown->is_array()) << shown->dump();
  std::map<std::string, Json> by_event;
  // A later row for the same event replaces an earlier one. Parsing is told not to throw, so a
  // malformed payload becomes a value that fails the comparison below.
  for (const auto& row : *shown)
    by_event[row["event"].get<std::string>()] =
        Json::parse(row["payload"].get<std::string>(), nullptr, false);
  EXPECT_FALSE(by_event.contains("listen failed")) << shown->dump();
  EXPECT_FALSE(by_event.contains("an-event-the-page-does-not-list"));
  // The order must match the names in the script, since the position is the payload:
  // desktop-login-callback is at index 1 and must carry {"n":1}.
  const char* names[] = {"workbench-sidecar-status-changed", "desktop-login-callback",
                         "desktop-login-error"};
  // Looking up an event that did not arrive inserts a null, which differs from the expected object
  // and fails under that event's name.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(by_event[names[i]], (Json{{"n", i}})) << names[i];
}

}  // namespace
