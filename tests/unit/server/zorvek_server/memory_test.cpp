/*
 * Checks the two steps that turn memory service settings into a usable address: decoding the
 * configuration text and reducing a URL to a bare origin. Both functions return either a value or
 * an error, and the tables pair accepted inputs with near misses. The tests need no server and
 * share no state.
 */
#include <gtest/gtest.h>

#include "server/zorvek_server/memory.h"

using namespace server::zorvek_server;

TEST(MemoryOrigin, AcceptsBareOriginsAsWritten) {
  struct Case {
    const char* url;
    const char* origin;  // null: refused
  };
  const Case cases[] = {
      {"https://memory.example.com", "https://memory.example.com"},
      {"https://memory.example.com/", "https://memory.example.com"},
      {"https://memory.example.com:443/", "https://memory.example.com:443"},
      {"https://memory.example.com:8443", "https://memory.example.com:8443"},
      {"HTTPS://Memory.Example.com/", "HTTPS://Memory.Example.com"},
      {"http://localhost:7000/", "http://localhost:7000"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://[::1]:9/", "http://[::1]:9"},
      {"http://192.168.1.5/", nullptr},
      {"http://example.com/", nullptr},
      {"ftp://memory.example.com/", nullptr},
      {"https://memory.example.com/api", nullptr},
      {"https://memory.example.com/?", nullptr},
      {"https://memory.example.com/#", nullptr},
      {"https://user@memory.example.com/", nullptr},
      {"https://:pw@memory.example.com/", nullptr},
      {"memory.example.com", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto origin = validated_memory_origin(c.url);
    // A wrongly refused URL shows up as the text "refused", which no row expects, so the failure
    // message still names the URL. Refusals share one error code whatever the cause.
    if (c.origin)
      EXPECT_EQ(origin.value_or("refused"), c.origin) << c.url;
    else
      EXPECT_EQ(origin ? *origin : origin.error(), "memory_configuration_invalid") << c.url;
  }
}

TEST(MemoryConfiguration, DecodesObjectAndArrayForms) {
  // The unknown member "x" is ignored, and a null URL decodes as an absent one.
  auto a =
      decode_memory_service_configuration(R"({"status":"ready","memory_base_url":null,"x":1})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->status, "ready");
  EXPECT_FALSE(a->memory_base_url);
  // The array form goes by position: status first, then the URL.
  auto b = decode_memory_service_configuration(R"(["ready","https://m.example"])");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->memory_base_url, "https://m.example");
  // In order: no status, an array one element short, a repeated key, a status that is not a
  // string, and text after the object.
  for (const char* bad :
       {R"({"memory_base_url":"https://m"})", R"(["ready"])", R"({"status":"a","status":"b"})",
        R"({"status":1})", R"({"status":"ready"} x)"})
    EXPECT_FALSE(decode_memory_service_configuration(bad)) << bad;
}
