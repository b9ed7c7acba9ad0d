// Recipe files: recipe text saved as Markdown and recipe bundles (ZIP bytes the page built)
// saved where the user chose in the save dialog. The chosen file is replaced atomically: a
// write that fails part-way leaves the old file as it was, and an existing symbolic link keeps
// pointing where it did while its target is replaced. Saved files get 0666 less the umask.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace workspace::recipe_files {

// Control characters (below U+0020, U+007F to U+009F) and < > : " / \ | ? * become "_".
std::string sanitize_filename(const std::string& utf8);

// The body's bytes; none for a request whose body is not raw bytes.
util::Result<std::string> recipe_bundle_content(const std::vector<std::uint8_t>* raw_body);
// The dialog's default name from the "x-zorvek-recipe-bundle-filename" header, if any.
std::string recipe_bundle_filename(const std::optional<std::string>& header);

// Replaces the file at `path` (or the target of the link there) with `bytes`.
util::Result<void> replace_file(const std::string& path, const std::string& bytes);

}  // namespace workspace::recipe_files
