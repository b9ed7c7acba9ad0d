/*
 * Builds whole answers as text and picks values out of request text, keeping no state between
 * calls.
 */
#include "server/desktop_login/loopback_http.h"

#include "util/decimal.h"

namespace server::desktop_login {

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  auto value = util::decimal::parse(text, util::decimal::kPlusDigits);
  if (!value) return std::nullopt;
  return *value;
}

// The result is a view into target and lives only as long as that text. For
// "/cb?a=1&state=x%20y&state=z" the first piece "a" is passed over and "x%20y" comes back; the
// later "state=z" is never reached. A bare "state" also ends the search, so "?state&state=x" gives
// "".
std::string_view query_state(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    auto eq = piece.find('=');
    if (piece.substr(0, eq) == "state")
      return eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    if (amp == std::string_view::npos) return {};
    query.remove_prefix(amp + 1);
  }
}

std::string response_text(std::string_view status, std::string_view content_type,
                          std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out +=
      "\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type\r\nContent-Type: ";
  out += content_type;
  // The length counts the bytes of the body, not its characters.
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::string plain_response(std::string_view status, std::string_view body) {
  return response_text(status, "text/plain; charset=utf-8", body);
}

}  // namespace server::desktop_login
