// Meeting minutes: written as a new Markdown file (never over an existing one) named from the
// sanitised title and the date, numbered " (n)" when the name is taken; and a probe that a
// chosen folder exists and takes new files. Blocking; messages are the page's own texts.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "util/error.h"

namespace workspace::meeting_export {

inline constexpr std::size_t kMaxMarkdown = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxTitleBytes = 160;
inline constexpr int kMaxNumber = 9999;

// Control characters and < > : " / \ | ? * become "_", cut at 160 bytes, dots and blanks
// trimmed at both ends; "meeting" when nothing is left.
std::string sanitize_title(const std::string& title);
bool is_valid_date(const std::string& date);

// The written file's path (U+FFFD for bytes that are not UTF-8).
util::Result<std::string> save_markdown(const std::string& directory, const std::string& title,
                                        const std::string& date, const std::string& markdown);

// `directory` when given, else `default_directory()` (the Downloads folder joined with the
// product's name), created with its parents.
util::Result<std::string> export_minutes_to_directory(
    const std::optional<std::string>& directory,
    const std::function<util::Result<std::string>()>& default_directory, const std::string& title,
    const std::string& date, const std::string& markdown);

// Creates and removes a probe file in the directory.
util::Result<void> probe_export_directory(const std::string& directory);

}  // namespace workspace::meeting_export
