// Path strings as the path component works on them: POSIX rules, no file-system access.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.h"

namespace framework::components::path_text {

// Drops empty and "." parts and folds ".." (never above the root); "" becomes ".".
std::string normalize(std::string_view path);
std::string join(const std::vector<std::string>& parts);
// From `cwd`, each absolute part starting afresh: always absolute.
std::string resolve(const std::vector<std::string>& parts, const std::string& cwd);
std::string dirname(std::string_view path);
// The last part; `ext` ("txt" or ".txt") is cut from its end when it is not the whole name.
std::string basename(std::string_view path, std::string_view ext = {});
// The extension of the last part without its dot; "" when it has none.
std::string extname(std::string_view path);
bool is_absolute(std::string_view path);
// A well-known directory by name ("appData", "home", "download", ...).
std::expected<std::string, std::string> directory(const Paths& paths, std::string_view name);

}  // namespace framework::components::path_text
