// The logging component: the log file in the application's log directory. Pages log through
// the application's own commands; this component offers them none.
#include "framework/log.h"
#include "framework/components/components.h"
#include "util/atomic_file.h"

namespace framework::components {

namespace {
class LogComponent final : public Component {
 public:
  std::string name() const override { return "log"; }
  bool handle(AppHandle&, const std::string&, Invoke&, const CommandScopes&) override {
    return false;
  }
};
}  // namespace

std::expected<std::unique_ptr<Component>, std::string> log(const AppHandle& app) {
  const std::string& dir = app.paths().app_log_dir;
  if (auto made = util::create_dirs(dir); !made)
    return std::unexpected("cannot create the log directory " + dir + ": " + made.error());
  auto added = framework::log::add_file_output(dir + "/" + app.config().product_name + ".log");
  if (!added) return std::unexpected(added.error());
  return std::make_unique<LogComponent>();
}

}  // namespace framework::components
