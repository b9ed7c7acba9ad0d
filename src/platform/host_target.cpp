/*
 * Hands out the host constants chosen at compile time through plain functions.
 */
#include "platform/host_target.h"

namespace platform::host_target {

std::string_view platform() { return kPlatform; }
std::string_view arch() { return kArch; }
std::string_view triple() { return kTriple; }

}  // namespace platform::host_target
