/*
 * Decodes the memory service record and reduces its URL to an origin. The two steps are separate:
 * decoding accepts any string or no URL, so the origin check must run before the URL is used.
 */
#include "server/zorvek_server/memory.h"

#include "server/zorvek_server/records.h"
#include "util/error.h"
#include "util/web_url.h"

namespace server::zorvek_server {

std::expected<MemoryServiceConfiguration, std::string> decode_memory_service_configuration(
    std::string_view text) {
  auto json = TRY(records::parse(text));
  auto f =
      TRY(records::fields(json, {"status", "memory_base_url"}, "memory service configuration"));
  auto status = TRY(records::text(f[0], "status"));
  auto url = TRY(records::optional_text(f[1], "memory_base_url"));
  return MemoryServiceConfiguration{std::move(status), std::move(url)};
}

std::expected<std::string, std::string> validated_memory_origin(std::string_view text) {
  const auto invalid = std::unexpected(std::string("memory_configuration_invalid"));
  auto url = util::web_url::parse(text);
  if (!url) return invalid;
  if (url->scheme == "http") {
    // An absent host compares unequal to all three names and is refused too.
    if (url->host != "127.0.0.1" && url->host != "localhost" && url->host != "[::1]")
      return invalid;
  } else if (url->scheme != "https") {
    return invalid;
  }
  if (!url->host || url->host->empty() || !url->username.empty() || !url->password.empty() ||
      url->path != "/" || url->query || url->fragment)
    return invalid;
  std::string origin(text);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

}  // namespace server::zorvek_server
