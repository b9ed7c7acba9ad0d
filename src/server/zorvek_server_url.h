// The subset of WHATWG URL parsing that the local-server checks need: scheme, credentials,
// host (IPv4 forms normalised, IPv6 compressed), port (default dropped), path with dot
// segments resolved, and whether a query or fragment is present at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvek_server {

struct ParsedUrl {
  std::string scheme;    // lower case, without ':'
  std::string username;  // as written (not decoded)
  std::string password;
  std::optional<std::string> host;  // serialised: "127.0.0.1", "[::1]", "example.com"
  std::optional<std::uint16_t> port;  // none for an absent or default port
  std::string path;                   // serialised; "/" for an empty special path
  std::optional<std::string> query;   // present (maybe empty) when the URL holds "?"
  std::optional<std::string> fragment;
  bool special = false;  // http, https, ws, wss, ftp, file
};

// Parses an absolute URL; nothing when the text is not one. Hosts outside ASCII are refused
// rather than mapped.
std::optional<ParsedUrl> parse_url(std::string_view text);

}  // namespace zorvek_server
