// The app component: what a page may read about the application.
#include "framework/components/command_table.h"
#include "framework/components/components.h"

namespace framework::components {

namespace {
class AppComponent final : public TableComponent {
 public:
  AppComponent() : TableComponent("app") {
    on("name", [](AppHandle& app, const Invoke&, const Args&) -> Result {
      return app.config().product_name;
    });
    on("version",
       [](AppHandle& app, const Invoke&, const Args&) -> Result { return app.config().version; });
    on("identifier", [](AppHandle& app, const Invoke&, const Args&) -> Result {
      return app.config().identifier;
    });
    on("framework_version",
       [](AppHandle&, const Invoke&, const Args&) -> Result { return kFrameworkVersion; });
    // Not installed from a package format the framework knows.
    on("bundle_type", [](AppHandle&, const Invoke&, const Args&) -> Result { return nullptr; });
    on("supports_multiple_windows",
       [](AppHandle&, const Invoke&, const Args&) -> Result { return true; });
    // This platform raises no application-level events, so listeners are accepted and never
    // called.
    on("register_listener", [](AppHandle&, const Invoke&, const Args& args) -> Result {
      if (auto event = args.string("event"); !event) return std::unexpected(event.error());
      if (auto handler = args.string("handler"); !handler) return std::unexpected(handler.error());
      return nullptr;
    });
    on("remove_listener", [](AppHandle&, const Invoke&, const Args& args) -> Result {
      if (auto event = args.string("event"); !event) return std::unexpected(event.error());
      return nullptr;
    });
  }
};
}  // namespace

std::unique_ptr<Component> app() { return std::make_unique<AppComponent>(); }

}  // namespace framework::components
