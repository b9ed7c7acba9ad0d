#include "util/percent_encoding.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// A call's command name used to be decoded by GLib: the strict decoder must agree with it on
// every name, so that a refused or odd name keeps reading as it did.
TEST(PercentDecodeStrict, AgreesWithGlibOnWellAndBadlyFormedEscapes) {
  const char* cases[] = {
      "",       "plugin%3Aapp%7Cname", "plain", "%41%42", "%c3%A9",  "a+b", "100%",
      "%4",     "%zz",                 "%4g",   "%00",    "a%00b",   "%25", "%2525",
      "%%41",   "%FF",                 "%0a",   "x%",     "%e2%82%ac",
  };
  for (const char* text : cases) {
    char* glib = g_uri_unescape_string(text, nullptr);
    const std::optional<std::string> expected =
        glib ? std::optional<std::string>(glib) : std::nullopt;
    g_free(glib);
    EXPECT_EQ(util::percent_decode_strict(text), expected) << text;
  }
}

}  // namespace
