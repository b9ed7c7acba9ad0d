#include "context/access_authority.h"

namespace context {

namespace {
class DenyAll final : public framework::AccessAuthority {
 public:
  std::expected<framework::CommandScopes, std::string> judge(std::string_view key,
                                                             std::string_view, std::string_view,
                                                             bool) const override {
    return std::unexpected("Command " + std::string(key) + " not allowed by ACL");
  }
};
}  // namespace

std::expected<std::shared_ptr<const framework::AccessAuthority>, std::string>
build_access_authority() {
  return std::make_shared<const DenyAll>();
}

}  // namespace context
