/*
 * Checks the names a build uses to ask for its updates, and the free-space query. Of the system
 * and machine pairs tried, three have an endpoint key, with macos spelled darwin in it.
 */
#include "platform/update_target.h"

#include <gtest/gtest.h>

namespace ut = platform::update_target;

TEST(UpdateTarget, EndpointKeysAndFreeSpace) {
  EXPECT_EQ(ut::endpoint_key("linux", "x86_64"), "linux/x86_64");
  EXPECT_EQ(ut::endpoint_key("macos", "aarch64"), "darwin/aarch64");
  EXPECT_EQ(ut::endpoint_key("windows", "x86_64"), "windows/x86_64");
  for (auto [os, arch] :
       {std::pair{"macos", "x86_64"}, {"linux", "aarch64"}, {"windows", "aarch64"}, {"", ""}})
    EXPECT_FALSE(ut::endpoint_key(os, arch)) << os << "/" << arch;
  auto free = ut::available_bytes("/tmp");
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  // Comparing two error codes also compares their category, so the error has to be in the generic
  // one.
  EXPECT_EQ(ut::available_bytes("/no/such/dir").error(),
            std::make_error_code(std::errc::no_such_file_or_directory));
}

// The names of one build agree with each other: an aarch64 build asks for aarch64 packages.
TEST(UpdateTarget, BuildNamesComeFromOneTarget) {
  namespace ht = platform::host_target;
  EXPECT_TRUE(ht::kTriple.starts_with(ht::kMachine)) << ht::kTriple;
  EXPECT_EQ(ut::kComponentTarget, std::string(ht::kPlatform) + "-" + std::string(ht::kMachine));
  EXPECT_EQ(ut::kArch, ht::kMachine);
  EXPECT_EQ(ht::kArch, ht::kMachine == "x86_64" ? "x64" : "arm64");
  // linux/aarch64 has no key, so an aarch64 Linux build finds no endpoint.
  EXPECT_EQ(ut::endpoint_key(ut::kOs, ut::kArch).has_value(), ht::kMachine == "x86_64");
}
