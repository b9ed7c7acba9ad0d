// The installed workbenches: the registry's records, or, when it holds none, the packages found
// on disk; their view for the page (with `installState`); and the sync-state mark.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json_strict.h"
#include "workbench/registry.h"
#include "workbench/requests.h"

namespace workbench::installed {

// "installed" when packageDir is a directory and manifestPath a regular file, else "broken".
std::string install_state(const registry::WorkbenchInstallRecord& record);
util::OrderedJson install_record_view(const registry::WorkbenchInstallRecord& record);

// The most recently modified valid version of each package directory, by workbenchId.
util::Result<std::vector<registry::WorkbenchInstallRecord>> discover_installed_packages(
    const std::filesystem::path& root);
// The registry's items in file order; discovery only when it holds none.
util::Result<std::vector<registry::WorkbenchInstallRecord>> startup_install_records(
    const std::filesystem::path& root);
util::Result<std::optional<registry::WorkbenchInstallRecord>> find_install_record(
    const std::filesystem::path& root, std::string_view workbench_id);

// {items, total}. Nothing is written.
util::Result<util::OrderedJson> list_install_records(const std::filesystem::path& root);
// Checks the request, then (the caller holding the store lock) sets the record's sync state
// and writes the registry; answers the changed record's view.
util::Result<util::OrderedJson> update_install_sync_state(
    const std::filesystem::path& root, const requests::WorkbenchSyncStateRequest& request);
// The request checks of update_install_sync_state alone, made before the lock is taken.
util::Result<void> check_sync_state_request(const requests::WorkbenchSyncStateRequest& request);

}  // namespace workbench::installed
