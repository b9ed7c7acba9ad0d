/*
 * Answers page requests from the asset table. A request path becomes a key, the key a short list
 * of candidates, and the first candidate the table can deliver is the response. HTML responses
 * also carry the policy with script hashes added; the form with only the global hashes is built
 * once in the constructor and reused.
 */
#include "context/asset_server.h"

#include <algorithm>
#include <utility>

#include "framework/simple_assets.h"
#include "util/percent_encoding.h"

namespace context {
namespace {

constexpr std::string_view kEntryPage = "/index.html";
constexpr std::string_view kBuiltAssets = "/assets/";

}  // namespace

std::string asset_key(std::string_view request_path) {
  // Cut before decoding, so an escaped "%3F" stays part of the name: "/a%3Fb?x" gives "/a?b".
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  std::string key = util::percent_decode(request_path);
  if (key.ends_with('/')) key.pop_back();
  if (key.empty()) key = "index.html";
  if (!key.starts_with('/')) key.insert(key.begin(), '/');
  return key;
}

std::string policy_with_hashes(std::string_view policy,
                               const std::vector<std::string_view>& hashes) {
  std::string out;
  bool found = false;
  std::size_t at = 0;
  // The bound includes the end, so a policy closing with ";" yields one last empty directive and
  // keeps its semicolon.
  while (at <= policy.size()) {
    std::size_t end = policy.find(';', at);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(at, end - at);
    out.append(directive);
    std::string_view trimmed =
        directive.substr(std::min(directive.find_first_not_of(' '), directive.size()));
    // Only the first script-src receives the hashes. The space in the test keeps out longer names
    // such as "script-src-elem".
    if (!found && (trimmed == "script-src" || trimmed.starts_with("script-src "))) {
      found = true;
      for (std::string_view hash : hashes) {
        out.push_back(' ');
        out.append(hash);
      }
    }
    if (end == policy.size()) break;
    out.push_back(';');
    at = end + 1;
  }
  return out;
}

AssetServer::AssetServer(AssetTable table, std::string policy)
    : table_(std::move(table)), policy_(std::move(policy)) {
  auto globals = table_.script_hashes({});
  global_hash_count_ = globals.size();
  default_page_policy_ = policy_with_hashes(policy_, globals);
}

std::string AssetServer::page_policy(std::string_view page_key) const {
  auto hashes = table_.script_hashes(page_key);
  // The table lists the global hashes for every page, so an equal count means the page adds none
  // of its own.
  if (hashes.size() == global_hash_count_) return default_page_policy_;
  return policy_with_hashes(policy_, hashes);
}

framework::AssetResponse AssetServer::resolve(std::string_view path) const {
  const std::string key = asset_key(path);
  // The order decides: an exact file wins over "<key>.html", then the directory's index, then the
  // entry page.
  std::vector<std::string> candidates{key, key + ".html", key + "/index.html"};
  if (!key.starts_with(kBuiltAssets)) candidates.emplace_back(kEntryPage);

  framework::AssetResponse response;
  for (const std::string& candidate : candidates) {
    auto body = table_.get(candidate);
    if (!body) continue;
    response.status = 200;
    response.mime_type = framework::mime_type_for(candidate);
    response.body = std::move(*body);
    if (response.mime_type == "text/html")
      response.headers.set("Content-Security-Policy", page_policy(candidate));
    return response;
  }
  response.status = 404;
  response.mime_type = "text/plain";
  return response;
}

}  // namespace context
