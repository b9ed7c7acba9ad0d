/*
 * Checks what a Workbench package declares about itself: its names and paths, its size and digest,
 * and the URL it is downloaded from. Each validator returns an empty success or an error text
 * naming the broken rule, and they keep no state between calls. The URL checks build on each
 * other: a first URL and a redirect target are parsed differently but then pass through the same
 * rules, which in turn use the address classification.
 */
#include "workbench/checks.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <vector>

#include "util/ascii.h"
#include "util/crypto.h"
#include "util/hex.h"
#include "util/utf8_text.h"

namespace workbench::checks {

util::Result<void> validate_package_segment(std::string_view value, std::string_view label) {
  // The dots need their own test because '.' is an allowed character below. The length limit
  // counts bytes, and 128 itself is accepted.
  if (value.empty() || value.size() > 128 || value == "." || value == "..")
    return util::fail(std::string(label) + " is not a valid package segment");
  // Read as unsigned, bytes of non-ASCII text are 0x80 or more and match none of the ranges.
  // Separators fail too, so a valid segment is one path component.
  for (unsigned char c : value) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return util::fail(std::string(label) + " contains unsupported characters");
  }
  return {};
}

util::Result<void> validate_sync_state(std::string_view value) {
  if (value == "pending" || value == "unknown" || value == "synced" || value == "failed") return {};
  return util::fail("unsupported Workbench syncState=" + std::string(value));
}

// Splits the path into components and refuses any that is "." or "..", even where the path would
// stay inside the root: "a/../b" fails, and so does "./a". The value itself is not rewritten, so
// "a//b/" passes as it stands.
util::Result<void> validate_relative_package_path(std::string_view value, std::string_view label) {
  const std::string l(label);
  if (util::utf8_text::trim(value).empty() || value.find('\\') != std::string_view::npos)
    return util::fail(l + " must be a relative package path");
  if (value.starts_with("/")) return util::fail(l + " must not be absolute");
  // Components as the path type splits them: repeated separators are one, a trailing one is
  // ignored, and "." survives only as the first component.
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // The bound includes size() so that the last component is handled like the others. For "a/b" pos
  // goes 0, 2, 4 and the loop ends; for "a/" the round at pos 2 finds an empty part, which is
  // dropped.
  while (pos <= value.size()) {
    std::size_t next = value.find('/', pos);
    if (next == std::string_view::npos) next = value.size();
    std::string_view part = value.substr(pos, next - pos);
    if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
    pos = next + 1;
  }
  // Tested before the escape rule, so "../.." is reported as naming no file, while "../a" is
  // reported as escaping.
  bool names_file = false;
  for (auto part : parts) names_file = names_file || (part != "." && part != "..");
  if (!names_file) return util::fail(l + " must name a file");
  for (auto part : parts)
    if (part == "." || part == "..") return util::fail(l + " must not escape the package root");
  return {};
}

util::Result<void> validate_sha256_hex(std::string_view value) {
  bool ok = value.size() == 64;
  for (unsigned char c : value)
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  if (!ok) return util::fail("packageSha256 must be a 64 character hex SHA-256 digest");
  return {};
}

std::string sha256_hex(std::string_view bytes) {
  return util::hex_encode_lower(util::sha256(bytes));
}

util::Result<void> check_package_size_limit(std::uint64_t declared) {
  if (declared > kMaxPackageSizeBytes)
    return util::fail("Workbench package exceeds maximum size of " +
                      std::to_string(kMaxPackageSizeBytes) + " bytes");
  return {};
}

// The limit is tested first, so an oversized declaration is refused as such even when the received
// size matches it. A declaration exactly at the limit passes.
util::Result<void> validate_package_size(std::uint64_t received, std::uint64_t declared) {
  TRY(check_package_size_limit(declared));
  if (received != declared)
    return util::fail("Workbench package size mismatch: expected " + std::to_string(declared) +
                      ", got " + std::to_string(received));
  return {};
}

util::Result<void> validate_package_sha256(std::string_view bytes, std::string_view declared) {
  // The computed digest is lower case, so ignoring case lets a declared digest in capitals match.
  // A declared value of the wrong length is refused without hashing the bytes.
  if (declared.size() != 64 || !util::ascii::iequals(sha256_hex(bytes), declared))
    return util::fail("Workbench package SHA-256 mismatch");
  return {};
}

namespace {
bool private_ipv4(const std::array<std::uint8_t, 4>& a) {
  const std::uint32_t v =
      (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
  auto in = [&](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
  return v == 0 || v == 0xFFFFFFFFu || in(0x0A000000u, 8) || in(0x7F000000u, 8) ||
         in(0xA9FE0000u, 16) || in(0xAC100000u, 12) || in(0xC0A80000u, 16) || in(0x64400000u, 10);
}
}  // namespace

// Judges address literals only: text that parses as neither IPv4 nor IPv6, such as a host name,
// gives false. IPv6 text must come without brackets.
bool is_local_or_private_ip(std::string_view address) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string text(address);
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return private_ipv4(v4);
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return false;
  const std::array<std::uint8_t, 16> zero{};
  bool first15_zero = std::memcmp(v6.data(), zero.data(), 15) == 0;
  if (first15_zero && (v6[15] == 0 || v6[15] == 1)) return true;  // :: and ::1
  if (v6[0] == 0xFF) return true;                                 // ff00::/8
  if ((v6[0] & 0xFE) == 0xFC) return true;                        // fc00::/7
  if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) return true;       // fe80::/10
  const bool mapped =
      std::memcmp(v6.data(), zero.data(), 10) == 0 && v6[10] == 0xFF && v6[11] == 0xFF;
  if (mapped) return private_ipv4({v6[12], v6[13], v6[14], v6[15]});
  return false;
}

util::Result<void> validate_package_url_rules(const util::web_url::Url& url) {
  if (url.scheme != "https") return util::fail("Workbench package URL must use https");
  if (!url.username.empty() || !url.password.empty())
    return util::fail("Workbench package URL must not contain credentials");
  if (!url.host || url.host->empty())
    return util::fail("Workbench package URL must include a host");
  // A copy is reduced for the comparisons and the URL keeps its host. Trailing dots go first, so
  // that "localhost." is caught by the name test below.
  std::string host = *url.host;
  while (host.ends_with(".")) host.pop_back();
  host = util::ascii::lower(host);
  if (host == "localhost" || host.ends_with(".localhost"))
    return util::fail("Workbench package URL must not target localhost");
  // IPv6 hosts may stand in brackets, which inet_pton does not accept: "[::1]" has to become "::1"
  // to be recognised.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (is_local_or_private_ip(host))
    return util::fail("Workbench package URL must not target local or private network addresses");
  return {};
}

util::Result<util::web_url::Url> validate_package_url(std::string_view text) {
  auto url = util::web_url::parse(text);
  if (!url) return util::fail("Workbench package URL is invalid: " + url.error());
  TRY(validate_package_url_rules(*url));
  return *url;
}

util::Result<util::web_url::Url> resolve_package_redirect_url(const util::web_url::Url& current,
                                                              const std::string* location) {
  // A null pointer stands for an absent header; an empty Location goes on to the parser.
  if (location == nullptr)
    return util::fail("Workbench package redirect is missing a Location header");
  // Only tab and the bytes 0x20 to 0x7E get through to the parser; any other byte is refused here.
  for (unsigned char c : *location)
    if (c != '\t' && (c < 0x20 || c > 0x7E))
      return util::fail("Workbench package redirect Location is not valid UTF-8");
  // A relative Location takes its missing parts from the current URL, so "/b.zip" keeps its scheme
  // and host. The rules then run on the resolved result, which means a redirect to plain http is
  // refused like a first URL would be.
  auto url = util::web_url::parse(*location, current);
  if (!url) return util::fail("Workbench package redirect URL is invalid: " + url.error());
  TRY(validate_package_url_rules(*url));
  return *url;
}

}  // namespace workbench::checks
