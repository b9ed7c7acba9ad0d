/*
 * Hands pages numbered handles to native objects. add() files a shared object under its web view's
 * label and a fresh number, and get() and close() need the same pair, so a number used from
 * another web view finds nothing. The table itself lives in the application's state, where
 * resource_table() puts it on demand, and the "close" command lets a page drop its own entry.
 */
#include "framework/components/resources.h"

#include <limits>

#include "framework/components/command_table.h"
#include "framework/components/components.h"

namespace framework::components {

std::uint32_t ResourceTable::add(const std::string& webview, std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  std::uint32_t rid = next_++;
  items_[{webview, rid}] = std::move(resource);
  return rid;
}

std::shared_ptr<Resource> ResourceTable::get(const std::string& webview, std::uint32_t rid) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find({webview, rid});
  // The caller gets shared ownership, so a close() running meanwhile cannot free the object under
  // it.
  return it == items_.end() ? nullptr : it->second;
}

bool ResourceTable::close(const std::string& webview, std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  return items_.erase({webview, rid}) > 0;
}

ResourceTable& resource_table(const AppHandle& app) {
  if (auto* table = app.try_state<ResourceTable>()) return *table;
  app.manage(std::make_shared<ResourceTable>());  // of two first uses, one table is kept
  return app.state<ResourceTable>();
}

namespace {
class ResourcesComponent final : public TableComponent {
 public:
  ResourcesComponent() : TableComponent("resources") {
    on("close", [](AppHandle& app, const Invoke& call, const Args& args) -> Result {
      auto rid = args.integer("rid", 0, std::numeric_limits<std::uint32_t>::max());
      if (!rid) return std::unexpected(rid.error());
      if (!resource_table(app).close(call.webview_label, static_cast<std::uint32_t>(*rid)))
        return std::unexpected("resource id " + std::to_string(*rid) + " is invalid");
      return nullptr;
    });
  }
  void setup(AppHandle& app) override { resource_table(app); }
};
}  // namespace

std::unique_ptr<Component> resources() { return std::make_unique<ResourcesComponent>(); }

}  // namespace framework::components
