/*
 * Checks how service endpoints are written as JSON and looked up by environment name. The JSON
 * text is compared exactly, so key order and the explicit null for an absent `mcp` are part of the
 * contract. Lookup by name gives an empty result for an unknown environment, while a missing
 * production entry ends the process.
 */
#include "brand/service_environment.h"

#include <gtest/gtest.h>

namespace {

using brand::service_environment::ServiceEndpoints;

TEST(ServiceEnvironment, JsonFormHasTheThreeKeysInOrder) {
  struct Case {
    ServiceEndpoints endpoints;
    // In the raw strings a backslash is literal, so \" here is the JSON escape for the plain quote
    // in the endpoint.
    std::string_view json;
  } cases[] = {
      {{"https://api.one.test", "https://gw.one.test", std::nullopt},
       R"({"service":"https://api.one.test","llmGateway":"https://gw.one.test","mcp":null})"},
      {{"s", "g", "https://mcp.one.test/mcp?x=\"1\""},
       R"({"service":"s","llmGateway":"g","mcp":"https://mcp.one.test/mcp?x=\"1\""})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(brand::service_environment::to_json(c.endpoints).dump(), c.json);
}

TEST(ServiceEnvironment, CommandAnswersTheProductionEndpointsEveryTime) {
  const std::string expected =
      R"({"service":"https://api.tevaro.example","llmGateway":"https://gateway.tevaro.example","mcp":null})";
  // Asked twice to show that the first answer leaves nothing behind that changes the second.
  EXPECT_EQ(brand::service_environment::zorvek_server_service_endpoints().dump(), expected);
  EXPECT_EQ(brand::service_environment::zorvek_server_service_endpoints().dump(), expected);
}

TEST(ServiceEnvironment, FindCopiesTheNamedEntry) {
  brand::service_environment::Environments envs{{"prod", {"s", "g", std::nullopt}},
                                                {"dev", {"ds", "dg", "m"}}};
  auto dev = brand::service_environment::find_endpoints(envs, "dev");
  ASSERT_TRUE(dev);
  EXPECT_EQ(*dev, (ServiceEndpoints{"ds", "dg", "m"}));
  // Changing the result must leave the map as it was, which proves that the lookup returned a
  // copy.
  dev->service = "changed";
  EXPECT_EQ(envs.at("dev").service, "ds");
  EXPECT_FALSE(brand::service_environment::find_endpoints(envs, "staging"));
  // Names are matched with case: "Prod" does not find "prod".
  EXPECT_FALSE(brand::service_environment::find_endpoints(envs, "Prod"));
  EXPECT_EQ(brand::service_environment::production_endpoints(envs), envs.at("prod"));
}

TEST(ServiceEnvironmentDeathTest, MissingProductionEntryIsFatal) {
  brand::service_environment::Environments envs{{"dev", {"ds", "dg", std::nullopt}}};
  EXPECT_DEATH(brand::service_environment::production_endpoints(envs),
               "the build brand must define services for the build environment");
}

}  // namespace
