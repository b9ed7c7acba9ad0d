#include "framework/ipc_guard.h"

#include "util/crypto.h"
#include "util/random.h"

namespace framework::ipc_guard {
namespace {

// The page itself, not merely a page whose address begins like ours ("<origin>.evil/").
bool is_own_page(std::string_view page_url, std::string_view app_origin) {
  return page_url.size() > app_origin.size() && page_url.starts_with(app_origin) &&
         page_url[app_origin.size()] == '/';
}

bool holds_secret(const std::optional<std::string_view>& key, std::string_view secret) {
  return key && util::constant_time_equal(*key, secret);
}

}  // namespace

bool accepts(const Request& request, std::string_view app_origin, std::string_view secret) {
  if (secret.empty() || app_origin.empty()) return false;
  if (request.method != "POST") return false;
  if (!is_own_page(request.page_url, app_origin)) return false;
  if (!request.origin || *request.origin != app_origin) return false;
  return holds_secret(request.key, secret);
}

bool accepts_message(const Message& message, std::string_view app_origin, std::string_view secret) {
  if (secret.empty() || app_origin.empty()) return false;
  return is_own_page(message.page_url, app_origin) && holds_secret(message.key, secret);
}

std::string make_secret() {
  auto hex = util::random_hex(32);
  return hex ? *hex : std::string();
}

}  // namespace framework::ipc_guard
