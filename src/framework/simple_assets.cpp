/*
 * Answers asset requests from a map built once from a table, falling back to the index page for
 * unknown paths. The map holds spans rather than copies, so the table's bytes must outlive the
 * resolver.
 */
#include "framework/simple_assets.h"

namespace framework {

SimpleAssetResolver::SimpleAssetResolver(const RawAsset* table, std::string csp)
    : csp_(std::move(csp)) {
  // A null path ends the table, a null table gives an empty map, and a repeated path keeps its
  // last entry.
  for (const RawAsset* a = table; a && a->path; ++a) files_[a->path] = a->data;
}

AssetResponse SimpleAssetResolver::resolve(std::string_view path) const {
  std::string key(path);
  if (key.empty() || key == "/") key = "/index.html";
  if (!key.starts_with("/")) key.insert(0, "/");
  auto it = files_.find(key);
  if (it == files_.end()) it = files_.find("/index.html");
  AssetResponse r;
  if (it == files_.end()) {
    r.status = 404;
    r.mime_type = "text/plain";
    return r;
  }
  r.status = 200;
  // The type comes from the entry found, not the request: an unknown "/a.png" answered with the
  // index page is text/html and gets the policy header.
  r.mime_type = mime_type_for(it->first);
  r.body.assign(it->second.begin(), it->second.end());
  if (!csp_.empty() && r.mime_type == "text/html") r.headers.add("Content-Security-Policy", csp_);
  return r;
}

std::string mime_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},
      {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".webp", "image/webp"},
      {".gif", "image/gif"},         {".ico", "image/x-icon"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},          {".txt", "text/plain"},
      {".md", "text/markdown"},      {".webmanifest", "application/manifest+json"},
      {".wasm", "application/wasm"}};
  // Matching is case-sensitive, and the dot keeps ".js" from matching ".mjs".
  for (auto [ext, type] : types)
    if (path.ends_with(ext)) return std::string(type);
  return "application/octet-stream";
}

}  // namespace framework
