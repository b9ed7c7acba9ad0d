/*
 * Sends one POST to the local runtime and turns whatever happens into a result record. The
 * endpoint is read from the control store under the given root, and a ticket is issued from the
 * same store when the endpoint's scheme needs one. Failures travel as errors inside
 * request_refresh and become a logged "failed" status at the public function, so callers get no
 * error to handle.
 */
#include "workbench/skill_catalog_refresh.h"

#include "framework/log.h"
#include "server/runtime_control_store/auth.h"
#include "server/runtime_control_store/endpoint.h"
#include "server/runtime_control_store/runtime_control_store.h"
#include "util/http_client.h"
#include "workbench/sidecar_launch.h"

namespace workbench::skill_catalog_refresh {

namespace {
auto logger() { return framework::log::logger("app_lib::workbench_sidecar_installer"); }

util::Result<void> request_refresh(const std::filesystem::path& root, std::string_view display_name,
                                   std::chrono::milliseconds timeout) {
  const std::string name(display_name);
  const auto store = server::RuntimeControlStore::with_root(root);
  auto endpoint = TRY(store.read_endpoint());
  // An endpoint record may exist without a base URL, and then there is nowhere to send the
  // request.
  if (!endpoint || !endpoint->base_url)
    return util::fail(name + " Runtime endpoint is not available");
  util::HttpRequest request;
  request.method = "POST";
  request.url = sidecar_launch::join_url_path(*endpoint->base_url, "/v1/skills/refresh");
  request.timeout = timeout;
  request.proxy.clear();
  request.follow_redirects = true;
  // The body is not used, only the status, so 1 MiB (1024 * 1024 bytes) is a bound on memory
  // rather than an expected size.
  request.max_response_bytes = 1024 * 1024;
  // Other schemes send no Authorization header. A failure to load the secret or issue the ticket
  // returns before anything is sent.
  if (endpoint->auth_scheme == "runtime_ticket") {
    auto auth = TRY(store.ensure_auth());
    server::runtime_control_store::RuntimeTicketRequest ticket_request;
    ticket_request.subject = "desktop-host";
    ticket_request.secret = auth.shared_secret;
    auto ticket = TRY(server::runtime_control_store::issue_runtime_ticket(ticket_request));
    request.headers.emplace_back("Authorization", "Bearer " + ticket);
  }
  auto response = util::http_send(request);
  if (!response)
    return util::fail("failed to request " + name +
                      " Runtime Skill catalog refresh: " + response.error().message);
  if (response->status < 200 || response->status > 299) {
    std::string status = std::to_string(response->status);
    // A 404 reads as "404 Not Found"; a status without a known phrase is reported by its number
    // alone.
    if (auto reason = util::http_reason_phrase(response->status); !reason.empty())
      status += " " + std::string(reason);
    return util::fail(name + " Runtime Skill catalog refresh failed with status " + status);
  }
  return {};
}
}  // namespace

std::optional<sidecar_reports::SkillCatalogRefreshResult> refresh_runtime_skill_catalog(
    const std::filesystem::path& root, bool skills_published, std::string_view display_name,
    std::chrono::milliseconds timeout) {
  if (!skills_published) return std::nullopt;
  sidecar_reports::SkillCatalogRefreshResult result;
  // Taken before the request, so it marks when the attempt began, for both outcomes.
  result.updated_at = server::runtime_control_store::current_timestamp();
  if (auto sent = request_refresh(root, display_name, timeout); !sent) {
    logger()->warn("failed to refresh Zorvek Runtime Skill catalog after Workbench install: {}",
                   sent.error());
    result.status = "failed";
    result.error = sent.error();
  } else {
    result.status = "synced";
  }
  return result;
}

}  // namespace workbench::skill_catalog_refresh
