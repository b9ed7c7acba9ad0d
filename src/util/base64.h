// Strict base64 (RFC 4648): standard alphabet with padding, and the URL-safe alphabet.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util {
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Strict: only the standard alphabet, padding required to a multiple of 4, no whitespace,
// and the unused bits of the last symbol must be zero. Nothing for anything else.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// URL-safe alphabet ('-', '_'); `pad` chooses whether '=' padding is written.
std::string base64url_encode(std::span<const std::uint8_t> bytes, bool pad = false);
std::string base64url_encode(std::string_view bytes, bool pad = false);
// Strict URL-safe decode; padding is accepted only when complete, never required.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);
}  // namespace util
