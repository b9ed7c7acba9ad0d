// Components this platform does not offer (menus, tray icons, images) and the self-update
// component of builds without updates: every command answers a clear error.
#include "framework/components/components.h"

namespace framework::components {

namespace {
class Unsupported final : public Component {
 public:
  Unsupported(std::string name, std::string reason)
      : name_(std::move(name)), reason_(std::move(reason)) {}
  std::string name() const override { return name_; }
  bool handle(AppHandle&, const std::string& command, Invoke& call, const CommandScopes&) override {
    call.responder.reject("plugin:" + name_ + "|" + command + " " + reason_);
    return true;
  }

 private:
  std::string name_, reason_;
};
}  // namespace

std::unique_ptr<Component> unsupported(std::string name, std::string reason) {
  if (reason.empty()) reason = "is not supported on this platform";
  return std::make_unique<Unsupported>(std::move(name), std::move(reason));
}

std::unique_ptr<Component> updater_disabled() {
  return unsupported("updater", "is not available: updates are disabled in this build");
}

std::vector<std::unique_ptr<Component>> builtin() {
  std::vector<std::unique_ptr<Component>> all;
  all.push_back(app());
  all.push_back(resources());
  all.push_back(path());
  all.push_back(window());
  all.push_back(webview());
  for (const char* name : {"menu", "tray", "image"}) all.push_back(unsupported(name));
  return all;
}

}  // namespace framework::components
