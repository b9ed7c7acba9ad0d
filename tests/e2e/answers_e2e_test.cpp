// Answers as the page receives them (the raw response text, key order included) and the main
// window's layout, measured from the widget allocations rather than a screenshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "brand/build_variant.h"
#include "brand/service_environment.h"
#include "harness/shell_test.h"

namespace {

using e2e::Json;
using namespace std::chrono_literals;

// TEVARO_E2E_ECHO enables the allocation hook.
class AnswersE2e : public e2e::ShellSuite<AnswersE2e> {
 public:
  static void configure(e2e::ShellOptions& options) { options.env["TEVARO_E2E_ECHO"] = "1"; }
};

// The call through the bridge, answered with the value written out again in the page: a page's
// JSON.parse keeps the keys in the order of the text, so this shows the order the page got. (A
// hand-written fetch of the raw text is refused: it lacks the bridge's key.)
constexpr const char* kRawCall = R"JS(
  const [command, args] = arguments;
  const done = arguments[arguments.length - 1];
  window.__shell.invoke(command, args)
    .then(v => done({ status: 200, text: JSON.stringify(v) }),
          e => done({ status: 400, text: JSON.stringify(e) }));
)JS";

std::string text(const Json& s) { return s.dump(); }

TEST_F(AnswersE2e, AnswersLeaveWithTheirWritersKeyOrder) {
  struct Case {
    const char* command;
    Json args;
    bool ok;
    std::string text;  // the whole text, or its beginning when `prefix`
    bool prefix = false;
  };
  const auto endpoints = brand::service_environment::production_endpoints();
  const std::string display_name = brand::build_variant::brand().display_name;
  const Case cases[] = {
      {"zorvek_server_service_endpoints", Json::object(), true,
       R"({"service":)" + text(endpoints.service) + R"(,"llmGateway":)" +
           text(endpoints.llm_gateway) + R"(,"mcp":)" +
           (endpoints.mcp ? text(*endpoints.mcp) : "null") + "}"},
      {"get_gateway_account", Json{{"resource", "credits"}, {"accessToken", " "}}, false,
       R"({"status":null,"code":"invalid_authentication","message":)" +
           text(display_name + " login is required") + "}"},
      // What the system discovery finds depends on the machine; the order does not.
      {"zorvek_network_proxy_get", Json::object(), true,
       R"({"settings":{"mode":"system","url":""},"httpProxy":)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto raw = shell().execute_async(kRawCall, Json::array({c.command, c.args}));
    ASSERT_TRUE(raw) << raw.error().describe();
    const std::string body = (*raw)["text"].get<std::string>();
    EXPECT_EQ((*raw)["status"] == 200, c.ok) << raw->dump();
    if (c.prefix) {
      EXPECT_TRUE(body.starts_with(c.text)) << body;
    } else {
      EXPECT_EQ(body, c.text);
    }
  }
  auto snapshot =
      shell().execute_async(kRawCall, Json::array({"zorvek_network_proxy_get", Json::object()}));
  ASSERT_TRUE(snapshot) << snapshot.error().describe();
  const std::string body = (*snapshot)["text"].get<std::string>();
  const auto https = body.find(R"(,"httpsProxy":)"), error = body.find(R"(,"resolutionError":)");
  EXPECT_NE(https, std::string::npos) << body;
  EXPECT_NE(error, std::string::npos) << body;
  EXPECT_LT(https, error) << body;
}

struct Box {
  std::string kind;
  double x, y, width, height;
};

std::vector<Box> boxes(const Json& layout, std::string_view kind) {
  std::vector<Box> out;
  for (const auto& w : layout["widgets"])
    if (w["kind"] == kind)
      out.push_back({w["kind"], w["x"].get<double>(), w["y"].get<double>(),
                     w["width"].get<double>(), w["height"].get<double>()});
  std::sort(out.begin(), out.end(), [](const Box& a, const Box& b) { return a.x < b.x; });
  return out;
}

TEST_F(AnswersE2e, ThePageFillsTheWindowUnderTheTitleBarAndItsButtonsDoNotOverlap) {
  Json layout;
  // The buttons are laid out by the setup hook once the window is up.
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        auto answer = shell().invoke("e2e_widget_allocations");
        if (!answer || !answer->ok || !answer->value.is_object()) return false;
        layout = answer->value;
        return boxes(layout, "button").size() >= 3;
      },
      10s))
      << layout.dump();

  EXPECT_EQ(layout["width"], 1440) << layout.dump();
  EXPECT_EQ(layout["height"], 900) << layout.dump();
  const auto views = boxes(layout, "webview");
  ASSERT_EQ(views.size(), 1u) << layout.dump();
  EXPECT_EQ(views[0].x, 0);
  EXPECT_EQ(views[0].y, 0);
  EXPECT_EQ(views[0].width, 1440);
  EXPECT_EQ(views[0].height, 900);
  // The header bar lies over the page's top edge (its theme may reach a pixel beyond it).
  for (const auto& bar : boxes(layout, "headerbar")) {
    EXPECT_LE(bar.y, 0) << layout.dump();
    EXPECT_GT(bar.y + bar.height, 0) << layout.dump();
  }

  // Close, minimise, zoom: from the left origin, side by side, centred in the 36-point bar.
  const auto buttons = boxes(layout, "button");
  ASSERT_EQ(buttons.size(), 3u) << layout.dump();
  EXPECT_EQ(buttons[0].x, 10) << layout.dump();
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(buttons[i].width, 0);
    EXPECT_EQ(buttons[i].y, std::max((36 - buttons[i].height) / 2, 0.0)) << layout.dump();
    if (i + 1 < buttons.size()) {
      EXPECT_LE(buttons[i].x + buttons[i].width, buttons[i + 1].x) << layout.dump();
    }
  }
}

// The README's page-API example, statement by statement: a statement followed by a comment
// that begins "// rejects" must reject (with the quoted text, when one is given, as the start of
// its error); every other one must succeed.
struct Statement {
  std::string code;
  bool rejects = false;
  std::string error_start;
};

std::vector<Statement> readme_example() {
  const auto readme =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "README.md";
  std::ifstream in(readme);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  const auto begin = text.find("```js\n");
  const auto end = text.find("```", begin + 6);
  if (begin == std::string::npos || end == std::string::npos) return {};
  std::istringstream block(text.substr(begin + 6, end - begin - 6));
  std::vector<Statement> out;
  std::string line, pending;
  auto trim = [](std::string s) {
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
  };
  while (std::getline(block, line)) {
    std::string code = trim(line);
    if (code.starts_with("//")) {
      if (code.starts_with("// rejects") && pending.empty() && !out.empty()) {
        out.back().rejects = true;
        const auto open = code.find('"'), close = code.rfind('"');
        if (open != std::string::npos && close > open) {
          std::string quoted = code.substr(open + 1, close - open - 1);
          if (quoted.ends_with("...")) quoted.erase(quoted.size() - 3);
          out.back().error_start = trim(quoted);
        }
      }
      continue;
    }
    if (const auto comment = code.find("  //"); comment != std::string::npos)
      code = trim(code.substr(0, comment));
    if (code.empty()) continue;
    pending += (pending.empty() ? "" : "\n") + code;
    if (code.ends_with(';')) {
      out.push_back(Statement{pending, false, {}});
      pending.clear();
    }
  }
  if (!pending.empty()) out.push_back(Statement{pending, false, {}});
  return out;
}

TEST_F(AnswersE2e, TheReadmesPageApiExampleDoesWhatItSays) {
  const auto statements = readme_example();
  ASSERT_GT(statements.size(), 5u);
  // One async body, so later lines see the names earlier ones declare.
  std::string script =
      "const done = arguments[arguments.length - 1];\n(async () => {\nconst outcomes = [];\n";
  for (std::size_t i = 0; i < statements.size(); ++i) {
    std::string code = statements[i].code;
    if (code.starts_with("const ")) code.replace(0, 6, "var ");
    script +=
        "try {\n" + code + (code.ends_with(';') ? "" : ";") +
        "\noutcomes.push({ ok: true });\n} catch (e) {\n"
        "outcomes.push({ ok: false, error: typeof e === 'string' ? e : JSON.stringify(e) });\n}\n";
  }
  script += "done(outcomes);\n})();\n";
  auto outcomes = shell().execute_async(script);
  ASSERT_TRUE(outcomes) << outcomes.error().describe();
  ASSERT_EQ(outcomes->size(), statements.size()) << outcomes->dump();
  for (std::size_t i = 0; i < statements.size(); ++i) {
    SCOPED_TRACE(statements[i].code);
    const Json& o = (*outcomes)[i];
    EXPECT_EQ(o["ok"], !statements[i].rejects) << o.dump();
    if (statements[i].rejects && !statements[i].error_start.empty() && o.contains("error")) {
      EXPECT_TRUE(o["error"].get<std::string>().starts_with(statements[i].error_start)) << o.dump();
    }
  }
}

}  // namespace
