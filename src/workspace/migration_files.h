// Migration bundles: the page's bytes are checked in one streaming pass (one JSON document,
// nesting at most 128, nothing but white space after it, a top-level object whose "format" is
// this product's and whose "version" is the integer 1) without building the document, then
// saved where the user chose, atomically. Answers are codes only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace workspace::migration_files {

inline constexpr std::size_t kMaxBundle = 134217728;
inline constexpr std::size_t kMaxDepth = 128;

// The body's bytes, moved out of the request (a bundle may be 128 MiB), or
// "IMPORT_MIGRATION_INVALID" / "IMPORT_MIGRATION_TOO_LARGE".
util::Result<std::vector<std::uint8_t>> migration_bytes(std::vector<std::uint8_t>* raw_body,
                                                        std::string_view format);
// Whether the text is a bundle of `format` (the streaming check alone).
bool is_migration_bundle(std::string_view text, std::string_view format);
// Atomic replacement; "IMPORT_MIGRATION_SAVE_FAILED" on any failure.
util::Result<void> write_migration(const std::string& path, std::string_view bytes);

}  // namespace workspace::migration_files
