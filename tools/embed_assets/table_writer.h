// Builds the embedded asset table from a web dist: Brotli-compressed values, the script
// hashes of every ".js" file and of each HTML page's inline scripts, and the perfect-hash
// index. Used by the embed_assets tool and by the tests that need tables of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace embed_assets {

struct SourceFile {
  std::string key;  // "/" followed by the path inside the dist, with forward slashes
  std::vector<unsigned char> content;
};

struct TableOptions {
  int quality = 9;       // Brotli quality, 0 to 11
  unsigned threads = 0;  // 0: one per hardware thread
};

// Every regular file below `dist`, keyed and sorted by key.
std::expected<std::vector<SourceFile>, std::string> read_dist(const std::filesystem::path& dist);

// The bodies of the inline scripts (no "src" attribute) of an HTML page, in page order.
std::vector<std::string_view> inline_scripts(std::string_view html);

// "'sha256-<standard base64 of the SHA-256 digest>'".
std::string script_hash(std::string_view script);

// The table's bytes. Keys must be unique.
std::expected<std::vector<unsigned char>, std::string> build_table(std::vector<SourceFile> files,
                                                                   const TableOptions& options);

// The table's bytes from already compressed values and their hashes (the last step of
// build_table, exposed so tests can place values of their own).
struct CompressedFile {
  std::string key;
  std::vector<unsigned char> compressed;
};
struct PageHashes {
  std::string key;
  std::vector<std::string> hashes;
};
std::expected<std::vector<unsigned char>, std::string> assemble_table(
    std::vector<CompressedFile> files, std::vector<std::string> global_hashes,
    std::vector<PageHashes> pages);

}  // namespace embed_assets
