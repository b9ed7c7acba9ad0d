/*
 * Checks the context built from the generated product settings against values written out here.
 * The context tests open a fixture asset table, hand it to create_generated_context and compare
 * one part of the result: configuration, policy, served page or icon. The policy builder, package
 * information and version parser are also called directly, without a table. Each test builds its
 * own values, so no state passes from one to the next.
 */
#include "context/generated_context.h"

#include <gtest/gtest.h>

#include "context/embedded_assets.h"

namespace context::embedded {
std::span<const unsigned char> fixture_assets();
}

namespace {

constexpr std::string_view kExpectedPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https:; media-src 'self' https:; font-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* https: "
    "wss://api.tevaro.example wss://api.dev.tevaro.example; object-src 'none'; base-uri 'self'; "
    "frame-src 'self' blob: https: zorvek-preview: http://zorvek-preview.localhost; "
    "worker-src 'self' blob:";

context::AssetTable fixture_table() {
  auto table = context::AssetTable::open(context::embedded::fixture_assets());
  // EXPECT rather than ASSERT, whose bare return does not compile in a function that returns a
  // value.
  EXPECT_TRUE(table) << table.error();
  return std::move(*table);
}

TEST(GeneratedContext, PolicyIsTheElevenDirectivesWithTheBrandsHosts) {
  auto created = context::create_generated_context(fixture_table());
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->config.csp, kExpectedPolicy);
}

TEST(GeneratedContext, PolicyHostsFollowTheEnvironments) {
  using brand::service_environment::ServiceEndpoints;
  brand::service_environment::Environments prod_only{
      {"prod", {"https://u@api.one.test:8443/v1", "g", {}}}};
  auto policy = context::content_security_policy(prod_only);
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_NE(policy->find("https: wss://api.one.test; object-src"), std::string::npos) << *policy;

  // This build needs the prod entry, so a dev entry alone is an error and not a policy with fewer
  // hosts.
  brand::service_environment::Environments dev_only{{"dev", {"https://api.dev.test", "g", {}}}};
  EXPECT_EQ(context::content_security_policy(dev_only).error(),
            "the build brand must define services for the build environment");
  // An entry that is present but yields no host fails as well.
  brand::service_environment::Environments hostless{{"prod", {"not a url", "g", {}}}};
  EXPECT_FALSE(context::content_security_policy(hostless));
}

TEST(GeneratedContext, IdentityWindowAndSettings) {
  auto created = context::create_generated_context(fixture_table());
  ASSERT_TRUE(created) << created.error();
  const auto& config = created->config;
  EXPECT_EQ(config.product_name, "Tevaro");
  EXPECT_EQ(config.version, "2.0.36");
  EXPECT_EQ(config.identifier, "example.tevaro.desktop");
  EXPECT_EQ(config.plugins, framework::Json::object());
  // Stops on a wrong count, because windows[0] is read next.
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& w = config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Tevaro");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1440.0, 900.0));
  EXPECT_EQ(w.min_width, 900.0);
  EXPECT_EQ(w.min_height, 640.0);
  // Any one of the four being set fails this line.
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  EXPECT_TRUE(w.center && w.prevent_overflow && w.resizable && w.maximizable && w.minimizable &&
              w.closable && w.focus && w.visible && w.decorations);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top);
  EXPECT_TRUE(w.hidden_title);
  EXPECT_TRUE(w.overlay_titlebar);
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_TRUE(created->authority);
}

TEST(GeneratedContext, AssetsAreServedUnderTheConfiguredPolicy) {
  auto created = context::create_generated_context(fixture_table());
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(created->assets);
  auto page = created->assets->resolve("/");
  EXPECT_EQ(page.status, 200);
  auto policy = page.headers.get("Content-Security-Policy");
  ASSERT_TRUE(policy);
  // The served policy is the configured one with sha256 sources added after 'self' in script-src.
  // The hashes are not spelled out, so only the text before and after them is compared.
  EXPECT_TRUE(policy->starts_with("default-src 'self'; script-src 'self' 'sha256-")) << *policy;
  EXPECT_TRUE(policy->ends_with(
      "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:; "
      "media-src 'self' https:; font-src 'self' data:; connect-src 'self' ipc: "
      "http://ipc.localhost http://127.0.0.1:* https: wss://api.tevaro.example "
      "wss://api.dev.tevaro.example; object-src 'none'; base-uri 'self'; "
      "frame-src 'self' blob: https: zorvek-preview: http://zorvek-preview.localhost; "
      "worker-src 'self' blob:"))
      << *policy;
}

TEST(GeneratedContext, DefaultIconIsTheLimeEmblemReferredInPlace) {
  auto created = context::create_generated_context(fixture_table());
  ASSERT_TRUE(created) << created.error();
  const auto& icon = created->default_window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Compares addresses, not bytes: the icon must view the embedded data without copying it.
  EXPECT_EQ(icon.rgba.data(), context::embedded::default_window_icon().data());
  // Four bytes a pixel in the order red, green, blue, alpha, stored row by row: pixel (1, 2)
  // starts at 4 * (2 * 32 + 1) = 260.
  auto pixel = [&](int x, int y) { return icon.rgba.subspan(4 * (y * 32 + x), 4); };
  int opaque = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      auto p = pixel(x, y), mirror = pixel(31 - x, y);
      ASSERT_TRUE(std::equal(p.begin(), p.end(), mirror.begin())) << x << "," << y;
      // Partly transparent pixels skip the colour test; the mirror test above still covers them.
      if (p[3] == 255) {
        ++opaque;
        EXPECT_GT(p[1], p[0]);  // lime: green above red above blue
        EXPECT_GT(p[0], p[2]);
      }
    }
  // Keeps the colour tests from passing on an icon that has no opaque pixels at all.
  EXPECT_GT(opaque, 200);
  EXPECT_EQ(pixel(0, 0)[3], 0);  // transparent ground
}

TEST(GeneratedContext, PackageInformation) {
  auto package = context::package_info();
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(package->name, "Tevaro");
  EXPECT_EQ(package->version, (context::SemanticVersion{2, 0, 36, "", ""}));
  EXPECT_EQ(package->package_name, "app");
}

TEST(GeneratedContext, SemanticVersions) {
  struct Case {
    std::string_view text;
    // Empty means the text must be refused. Exactly three numbers without leading zeros are
    // needed, and a '-' or '+' must have text after it. The last case has twenty digits, more than
    // 64 bits can hold.
    std::optional<context::SemanticVersion> parsed;
  } cases[] = {
      {"2.0.36", context::SemanticVersion{2, 0, 36, "", ""}},
      {"10.20.30-beta.1+build.7", context::SemanticVersion{10, 20, 30, "beta.1", "build.7"}},
      {"0.0.0", context::SemanticVersion{}},
      {"2.0", std::nullopt},
      {"2.0.36.1", std::nullopt},
      {"02.0.36", std::nullopt},
      {"2.x.36", std::nullopt},
      {"2.0.36-", std::nullopt},
      {"2.0.36+", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = context::parse_semantic_version(c.text);
    EXPECT_EQ(got.has_value(), c.parsed.has_value()) << c.text;
    if (got && c.parsed) {
      EXPECT_EQ(*got, *c.parsed) << c.text;
    }
  }
}

}  // namespace
