/*
 * Checks the brand definition embedded in the build and the strict parser that reads it.
 * `embedded()` turns the embedded text into a JSON value; tests change a copy, dump it back to
 * text, and `load_brand_definition` must accept that text or give a telling error. The shared
 * `brand()` object is checked for its values and for having one address across threads. Inputs
 * that a JSON value cannot hold, such as a repeated key, are built as raw text, and the fatal exit
 * runs in a child process.
 */
#include "brand/build_variant.h"

#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Parses anew on each call, so a test may change the result without affecting what the next call
// returns.
json embedded() { return json::parse(brand::build_variant::embedded_document()); }

TEST(BuildVariant, EmbeddedDocumentIsCompactWithSortedKeys) {
  // nlohmann's default object keeps keys sorted and dumps compactly.
  EXPECT_EQ(embedded().dump(), brand::build_variant::embedded_document());
}

TEST(BuildVariant, BrandHoldsTheEmbeddedValues) {
  const auto& brand = brand::build_variant::brand();
  EXPECT_EQ(brand.display_name, "Tevaro");
  EXPECT_EQ(brand.migration.format, "tevaro-migration");
  EXPECT_EQ(brand.migration.extension, "tevaro-migration");
  EXPECT_EQ(brand.data_homes.prod, ".tevaro-server");
  EXPECT_EQ(brand.data_homes.runtime, ".tevaro-server");
  EXPECT_EQ(brand.data_homes.dev, ".tevaro-server-test");
  EXPECT_EQ(brand.data_homes.isolated_test, ".tevaro-desktop-test");
  EXPECT_EQ(brand.server_home_override_env, std::vector<std::string>{"TEVARO_SERVER_HOME"});
  EXPECT_EQ(brand.runtime_home_override_env, std::vector<std::string>{"TEVARO_SERVER_HOME"});
  EXPECT_EQ(brand.foreign_home_env,
            (std::vector<std::string>{"ZORVEK_SERVER_HOME", "ZORVEK_HOME"}));
  EXPECT_FALSE(brand.updater);
  EXPECT_FALSE(brand.legacy_auth_migration);
  // ASSERT rather than EXPECT, because the two `at()` calls below would throw if an entry were
  // missing.
  ASSERT_EQ(brand.services.size(), 2u);
  const auto& prod = brand.services.at("prod");
  const auto& dev = brand.services.at("dev");
  EXPECT_FALSE(prod.mcp);
  // Stops the test when `mcp` is empty, since the next line dereferences it.
  ASSERT_TRUE(dev.mcp);
  EXPECT_TRUE(dev.mcp->ends_with(".example/mcp"));
  for (const std::string* url : {&prod.service, &prod.llm_gateway, &dev.service, &dev.llm_gateway})
    EXPECT_TRUE(url->starts_with("https://") && url->ends_with(".example")) << *url;
  EXPECT_TRUE(brand.links.terms_of_service.ends_with(".example/terms/"));
  EXPECT_TRUE(brand.links.privacy_policy.ends_with(".example/privacy/"));
}

TEST(BuildVariant, BrandIsParsedOnceForAllThreads) {
  // Each thread writes to its own slot and the slots are read after the joins, so the test has no
  // data race of its own. Equal addresses show that the threads share one parsed object.
  const brand::build_variant::Brand* seen[8] = {};
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &brand::build_variant::brand(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, &brand::build_variant::brand());
}

// Documents derived from the embedded one: the change, and the error text it must give
// (empty: it parses).
struct Variant {
  const char* name;
  // Takes the document by value and returns the changed copy, so no case can leak into another.
  std::function<json(json)> change;
  // A fragment is enough: it is searched for inside the message, not compared with the whole of
  // it.
  std::string error;
};

TEST(BuildVariant, StrictParseOfDerivedDocuments) {
  std::vector<Variant> variants = {
      {"unchanged", [](json d) { return d; }, ""},
      {"dev home absent",
       [](json d) {
         d["dataHomes"].erase("dev");
         return d;
       },
       ""},
      {"dev home null",
       [](json d) {
         // An explicit null must read the same as the absent key in the case above.
         d["dataHomes"]["dev"] = nullptr;
         return d;
       },
       ""},
      {"extra keys everywhere",
       [](json d) {
         d["zzz"] = {1, 2};
         d["links"]["extra"] = json::object();
         d["services"]["prod"]["memory2"] = true;
         d["migration"]["more"] = nullptr;
         return d;
       },
       ""},
      {"no prod services",
       [](json d) {
         // The parser does not insist on a `prod` entry. Its absence becomes fatal later, when the
         // production endpoints are looked up.
         d["services"].erase("prod");
         return d;
       },
       ""},
      {"prod mcp null",
       [](json d) {
         d["services"]["prod"]["mcp"] = nullptr;
         return d;
       },
       ""},
      {"wrong updater type",
       [](json d) {
         d["updater"] = "yes";
         return d;
       },
       "expected a boolean"},
      {"list with a number",
       [](json d) {
         // Yields the array ["A",1]. nlohmann makes an object from braces only when each element
         // is itself a pair that starts with a string.
         d["foreignHomeEnv"] = {"A", 1};
         return d;
       },
       "foreignHomeEnv"},
      {"list as a string",
       [](json d) {
         d["serverHomeOverrideEnv"] = "A";
         return d;
       },
       "invalid type"},
      {"services entry not an object",
       [](json d) {
         d["services"]["prod"] = "x";
         return d;
       },
       "services.prod"},
      {"services entry without service",
       [](json d) {
         d["services"]["dev"].erase("service");
         return d;
       },
       "missing field `service`"},
      {"gateway not text",
       [](json d) {
         d["services"]["prod"]["llmGateway"] = 5;
         return d;
       },
       "expected a string"},
      {"links without privacy policy",
       [](json d) {
         d["links"].erase("privacyPolicy");
         return d;
       },
       "missing field `privacyPolicy`"},
      {"dataHomes without runtime",
       [](json d) {
         d["dataHomes"].erase("runtime");
         return d;
       },
       "missing field `runtime`"},
      {"top level array", [](json) { return json::array(); }, "object"},
  };
  // Adds one case for each of the ten top-level fields: dropping "links", for example, must give
  // "missing field `links`". The lambda captures a bare pointer, which stays valid because it
  // points to a string literal.
  for (const char* key :
       {"displayName", "migration", "dataHomes", "serverHomeOverrideEnv", "runtimeHomeOverrideEnv",
        "foreignHomeEnv", "updater", "legacyAuthMigration", "services", "links"})
    variants.push_back({key,
                        [key](json d) {
                          d.erase(key);
                          return d;
                        },
                        std::string("missing field `") + key + "`"});

  for (const auto& v : variants) {
    auto parsed = brand::build_variant::load_brand_definition(v.change(embedded()).dump());
    if (v.error.empty()) {
      // gtest evaluates the streamed text only when the check fails, so `error()` is not called on
      // a successful parse.
      EXPECT_TRUE(parsed) << v.name << ": " << parsed.error();
    } else {
      // Must stop here on an unexpected success, because `error()` below needs a failed result.
      ASSERT_FALSE(parsed) << v.name;
      EXPECT_NE(parsed.error().find(v.error), std::string::npos)
          << v.name << ": " << parsed.error();
    }
  }
}

TEST(BuildVariant, OptionalFieldsReadAsNone) {
  auto d = embedded();
  d["dataHomes"].erase("dev");
  d["services"]["prod"]["mcp"] = nullptr;
  auto parsed = brand::build_variant::load_brand_definition(d.dump());
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_FALSE(parsed->data_homes.dev);
  EXPECT_FALSE(parsed->services.at("prod").mcp);
}

TEST(BuildVariant, TextLevelErrors) {
  std::string doc(brand::build_variant::embedded_document());
  struct Case {
    const char* name;
    std::string text;
    // Empty means that any non-empty message will do, unlike in `Variant`, where it means that the
    // text parses.
    std::string error;
  } cases[] = {
      {"key twice", "{\"updater\":true," + doc.substr(1), "duplicate field `updater`"},
      {"trailing data", doc + " {}", ""},
      {"not json", "{\"displayName\":", ""},
      {"empty", "", ""},
  };
  // In "key twice", `substr(1)` drops the opening brace so that a second `updater` can go in
  // front. This has to be done on text, as a JSON object value keeps one entry per key.
  for (const auto& c : cases) {
    auto parsed = brand::build_variant::load_brand_definition(c.text);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_FALSE(parsed.error().empty()) << c.name;
    if (!c.error.empty()) {
      EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
    }
  }
  // Whitespace after the document is accepted, whereas the " {}" case above is refused.
  EXPECT_TRUE(brand::build_variant::load_brand_definition(doc + " \n\t"));
}

TEST(BuildVariantDeathTest, InvalidBrandEndsTheProcessWith101) {
  // With no fields at all, the parser reports `displayName` first, and the expected exit message
  // below depends on that.
  auto parsed = brand::build_variant::load_brand_definition("{}");
  ASSERT_FALSE(parsed);
  // Runs the call in a child process and matches both its exit code and what it wrote to stderr.
  EXPECT_EXIT(brand::build_variant::exit_invalid_brand(parsed.error()),
              testing::ExitedWithCode(101),
              "the selected brand definition must be valid: missing field `displayName`");
}

}  // namespace
