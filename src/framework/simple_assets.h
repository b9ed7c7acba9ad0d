// A plain table of uncompressed files, for tests and tools that need no compression.
#pragma once
#include <map>
#include <string>
#include "framework/framework.h"

namespace framework {
class SimpleAssetResolver : public AssetResolver {
 public:
  explicit SimpleAssetResolver(const RawAsset* table, std::string csp = {});
  AssetResponse resolve(std::string_view path) const override;

 private:
  std::map<std::string, std::span<const unsigned char>, std::less<>> files_;
  std::string csp_;
};
std::string mime_type_for(std::string_view path);
}  // namespace framework
