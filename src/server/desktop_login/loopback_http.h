// The loopback HTTP framing of the desktop-login listener: the few fixed answers it writes and
// the pieces of a request it reads. Only what one browser redirect and its preflight need.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server::desktop_login {

// The answer to a CORS preflight.
inline constexpr std::string_view kPreflight =
    "HTTP/1.1 204 No Content\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n\r\n";

// Decimal digits with an optional leading '+'; nothing on any other text or on overflow.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

// The value of the first query piece named exactly "state", undecoded; "" when there is none.
std::string_view query_state(std::string_view target);

// A whole response with the CORS headers, the length and "Connection: close".
std::string response_text(std::string_view status, std::string_view content_type,
                          std::string_view body);
std::string plain_response(std::string_view status, std::string_view body);

}  // namespace server::desktop_login
