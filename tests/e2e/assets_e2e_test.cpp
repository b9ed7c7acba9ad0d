// The shell's own pages come from the embedded asset table, under the generated policy.
#include <gtest/gtest.h>

#include "context/asset_table.h"
#include "context/embedded_assets.h"
#include "context/generated_context.h"
#include "harness/shell_test.h"

namespace {

using e2e::Json;

class AssetsE2e : public e2e::ShellSuite<AssetsE2e> {};

// Both fields start empty and stay so when the step that fills them fails.
struct Expected {
  std::string entry_page;
  std::string entry_policy;
};

// What the shell must serve, computed from the same embedded table the shell carries.
const Expected& expected() {
  // Built on the first call and shared by the tests after that. An early return keeps what was
  // filled so far: if the context can't be created, the page is set but the policy is empty.
  static const Expected value = [] {
    Expected e;
    auto table = context::AssetTable::open(context::embedded::web_assets());
    if (!table) return e;
    // The page is copied out before the table is moved into the context below; afterwards the
    // table must not be read here.
    if (auto page = table->get("/index.html")) e.entry_page.assign(page->begin(), page->end());
    auto created = context::create_generated_context(std::move(*table));
    if (!created) return e;
    auto served = created->assets->resolve("/index.html");
    e.entry_policy = served.headers.get("Content-Security-Policy").value_or("");
    return e;
  }();
  return value;
}

// Fetches `path` from the current page: status, text and policy header.
constexpr std::string_view kFetch = R"JS(
  const done = arguments[arguments.length - 1];
  fetch(arguments[0]).then(async r => done({ status: r.status, text: await r.text(),
      policy: r.headers.get('content-security-policy') }))
    .catch(e => done({ error: String(e) }));
)JS";

TEST_F(AssetsE2e, EntryPageIsServedFromTheTable) {
  // Stops the test early, so that an empty expectation can't be compared with an empty answer.
  ASSERT_FALSE(expected().entry_page.empty()) << "the embedded table has no entry page";
  auto loaded = shell().navigate(e2e::app_url("/index.html"));
  ASSERT_TRUE(loaded) << loaded.error().describe();
  // The path is relative to the origin, so the navigation above has to come first.
  auto fetched = shell().execute_async(kFetch, Json::array({"/index.html"}));
  ASSERT_TRUE(fetched) << fetched.error().describe();
  EXPECT_EQ((*fetched)["status"], 200) << fetched->dump();
  EXPECT_EQ((*fetched)["text"], expected().entry_page);
  EXPECT_EQ((*fetched)["policy"], expected().entry_policy);

  // Unlike the route in the next test, this path must not fall back to the entry page.
  auto missing = shell().execute_async(kFetch, Json::array({"/assets/no-such-chunk-000000.js"}));
  ASSERT_TRUE(missing) << missing.error().describe();
  EXPECT_EQ((*missing)["status"], 404) << missing->dump();
}

TEST_F(AssetsE2e, RouteThatNamesNoFileShowsTheEntryPage) {
  auto entry = shell().navigate(e2e::app_url("/index.html"));
  ASSERT_TRUE(entry) << entry.error().describe();
  // The title is read from the entry page itself, so the comparison below needs no fixed text.
  auto entry_title = shell().title();
  ASSERT_TRUE(entry_title) << entry_title.error().describe();

  const std::string route = e2e::app_url("/workspace/settings/no-such-file");
  auto loaded = shell().navigate(route);
  ASSERT_TRUE(loaded) << loaded.error().describe();
  auto url = shell().current_url();
  ASSERT_TRUE(url) << url.error().describe();
  // The address must stay the route that was asked for, which rules out a redirect to the entry
  // page.
  EXPECT_EQ(*url, route);
  auto title = shell().title();
  ASSERT_TRUE(title) << title.error().describe();
  EXPECT_EQ(*title, *entry_title);
  // An equal title alone would not show the status or the exact text, so the route is fetched as
  // well.
  auto fetched = shell().execute_async(kFetch, Json::array({route}));
  ASSERT_TRUE(fetched) << fetched.error().describe();
  EXPECT_EQ((*fetched)["status"], 200);
  EXPECT_EQ((*fetched)["text"], expected().entry_page);
}

TEST_F(AssetsE2e, PolicyRefusesAnInlineScriptWithoutAHash) {
  auto loaded = shell().navigate(e2e::app_url("/index.html"));
  ASSERT_TRUE(loaded) << loaded.error().describe();
  // The listener is added before the script is appended, so the violation can't be missed. There
  // are two ways to finish: the event reports a refusal, or the flag, set synchronously when the
  // script runs, reports that it ran with a null violation.
  auto outcome = shell().execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    // An allowed inline script runs as it is appended; a refused one is reported by the event.
    document.addEventListener('securitypolicyviolation', e => {
      done({ ran: window.__unhashedInlineRan === true,
             violation: { directive: e.effectiveDirective, policy: e.originalPolicy } });
    }, { once: true });
    const script = document.createElement('script');
    script.textContent = 'window.__unhashedInlineRan = true;';
    document.head.appendChild(script);
    if (window.__unhashedInlineRan === true) done({ ran: true, violation: null });
  )JS");
  ASSERT_TRUE(outcome) << outcome.error().describe();
  EXPECT_EQ((*outcome)["ran"], false) << outcome->dump();
  ASSERT_TRUE((*outcome)["violation"].is_object()) << outcome->dump();
  // Compared by prefix because a browser may name the narrower script-src-elem for an inline
  // script element.
  EXPECT_TRUE((*outcome)["violation"]["directive"].get<std::string>().starts_with("script-src"))
      << outcome->dump();
  // Ties the refusal to the policy expected for the entry page, not to some other one in force.
  EXPECT_EQ((*outcome)["violation"]["policy"], expected().entry_policy);
}

}  // namespace
