#include "framework/ipc_guard.h"

#include "util/crypto.h"
#include "util/random.h"

namespace framework::ipc_guard {

bool accepts(const Request& request, std::string_view app_origin, std::string_view secret) {
  if (secret.empty() || app_origin.empty()) return false;
  if (request.method != "POST") return false;
  // The page itself, not merely a page whose address begins like ours ("<origin>.evil/").
  if (request.page_url.size() <= app_origin.size() || !request.page_url.starts_with(app_origin) ||
      request.page_url[app_origin.size()] != '/')
    return false;
  if (!request.origin || *request.origin != app_origin) return false;
  if (!request.key) return false;
  return util::constant_time_equal(*request.key, secret);
}

std::string make_secret() {
  auto hex = util::random_hex(32);
  return hex ? *hex : std::string();
}

}  // namespace framework::ipc_guard
