#include "platform/update_target.h"

#include <gtest/gtest.h>

namespace ut = platform::update_target;

TEST(UpdateTarget, EndpointKeysAndFreeSpace) {
  EXPECT_EQ(ut::endpoint_key(ut::kOs, ut::kArch), std::string(ut::kEndpointKey));
  EXPECT_EQ(ut::endpoint_key("macos", "aarch64"), "darwin/aarch64");
  EXPECT_EQ(ut::endpoint_key("windows", "x86_64"), "windows/x86_64");
  for (auto [os, arch] :
       {std::pair{"macos", "x86_64"}, {"linux", "aarch64"}, {"windows", "aarch64"}, {"", ""}})
    EXPECT_FALSE(ut::endpoint_key(os, arch)) << os << "/" << arch;
  auto free = ut::available_bytes("/tmp");
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  EXPECT_EQ(ut::available_bytes("/no/such/dir").error(),
            std::make_error_code(std::errc::no_such_file_or_directory));
}
