// UTF-8 text helpers for input read off the wire: strict validation, code-point decoding,
// splitting and trimming at Unicode white space, and lossy conversion of raw bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util::utf8_text {

// The code point at `pos` and its length in bytes; -1 (length 1) for a byte that starts no
// valid sequence (overlong forms, surrogates and values past U+10FFFF are invalid).
std::pair<long, std::size_t> decode(std::string_view text, std::size_t pos);

bool is_valid(std::string_view text);

// Unicode White_Space.
bool is_space(long code_point);

// Without white space at both ends.
std::string_view trim(std::string_view text);

// The runs between stretches of white space.
std::vector<std::string_view> split_words(std::string_view text);

// The text with each invalid sequence replaced by U+FFFD (one per maximal invalid prefix),
// for bytes that must be shown or stored as text (paths, process names).
std::string lossy(std::string_view bytes);

}  // namespace util::utf8_text
