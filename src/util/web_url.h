// URL parsing as browsers do it (the WHATWG rules), for absolute URLs without a base: the
// subset the shell checks links and gateway addresses with. Hosts come out normalised (lower
// case, internationalised names in their ASCII form, IPv4 and IPv6 in canonical form), default
// ports dropped, paths with dot segments resolved and everything percent-encoded as serialised.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace util::web_url {

struct Url {
  std::string scheme;  // lower case, without the ":"
  std::string username, password;
  std::optional<std::string> host;    // none for URLs without an authority
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // serialised: "/a/b" (or the opaque text of "mailto:x")
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"; "" when the URL ends in a bare "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  // The explicit port, else the scheme's default, else none.
  std::optional<std::uint16_t> effective_port() const;
  std::string serialize() const;
};

// The port of a special scheme ("http" 80, "https" 443, ...), none for others.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses `input`; the error text says what was wrong.
std::expected<Url, std::string> parse(std::string_view input);
// Parses `input` as a URL reference resolved against `base` (a redirect's Location): an
// absolute URL stands alone; "//host..", "/path", "?query", "#fragment" and relative paths
// take the rest from `base`.
std::expected<Url, std::string> parse(std::string_view input, const Url& base);

}  // namespace util::web_url
