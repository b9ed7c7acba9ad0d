// The store component keeps JSON key-value stores as files in the application's data
// directory; a page names a store by its path relative to that directory.
#pragma once

#include <expected>
#include <string>

namespace framework::components {

// The file of the store `path`: relative, with no ".." part, inside `data_dir`. "." parts and
// repeated slashes are dropped.
std::expected<std::string, std::string> store_file_path(const std::string& data_dir,
                                                        const std::string& path);

}  // namespace framework::components
