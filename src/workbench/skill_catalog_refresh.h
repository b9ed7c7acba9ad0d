// After Skills were published, asks the local runtime (over loopback, with a runtime ticket
// when its endpoint asks for one) to reload its Skill catalog. Best effort: the outcome is a
// result record, never a failure of the install or ensure that asked.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "workbench/sidecar_reports.h"

namespace workbench::skill_catalog_refresh {

inline constexpr std::chrono::milliseconds kRefreshTimeout{10000};

// None when no Skill was published (nothing read, nothing sent). Blocking.
std::optional<sidecar_reports::SkillCatalogRefreshResult> refresh_runtime_skill_catalog(
    const std::filesystem::path& store_root, bool skills_published, std::string_view display_name,
    std::chrono::milliseconds timeout = kRefreshTimeout);

}  // namespace workbench::skill_catalog_refresh
