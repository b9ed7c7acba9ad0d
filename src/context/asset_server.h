// Serves the embedded asset table on the application's own scheme: forms the key from the
// request path, falls back for the interface's routes, and gives HTML pages their content
// security policy with the table's script hashes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "context/asset_table.h"
#include "framework/framework.h"

namespace context {

// The key a request path names before any fallback: query and fragment dropped, escapes
// decoded, one trailing "/" dropped, "/" put in front; the empty path is "/index.html".
std::string asset_key(std::string_view request_path);

// `policy` with `hashes` appended to its "script-src" directive (unchanged without one).
std::string policy_with_hashes(std::string_view policy,
                               const std::vector<std::string_view>& hashes);

class AssetServer : public framework::AssetResolver {
 public:
  AssetServer(AssetTable table, std::string policy);

  // 200 with the file; 404 when neither the key nor a fallback decompresses. A path under
  // "/assets/" never falls back to the entry page: a missing script must fail as missing.
  framework::AssetResponse resolve(std::string_view path) const override;

  // The policy an HTML page is served with.
  std::string page_policy(std::string_view page_key) const;

  const AssetTable& table() const { return table_; }

 private:
  AssetTable table_;
  std::string policy_;
  std::string default_page_policy_;  // with the global hashes only
  std::size_t global_hash_count_ = 0;
};

}  // namespace context
