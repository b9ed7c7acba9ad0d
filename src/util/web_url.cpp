#include "util/web_url.h"
#include "util/ascii.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <vector>

#include <glib.h>

#include "util/decimal.h"
#include "util/percent_encoding.h"
#include "util/utf8_text.h"

namespace util::web_url {
namespace {

enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == Set::C0) return false;
  if (c == ' ' || c == '"' || c == '<' || c == '>') return true;
  if (set == Set::Fragment) return c == '`';
  if (c == '#') return true;
  if (set == Set::Query) return false;
  if (set == Set::SpecialQuery) return c == '\'';
  if (c == '?' || c == '^' || c == '`' || c == '{' || c == '}') return true;
  if (set == Set::Path) return false;
  return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '|';
}

void encode_into(std::string& out, std::string_view text, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string encode(std::string_view text, Set set) {
  std::string out;
  encode_into(out, text, set);
  return out;
}

using util::percent_decode;

bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// ---- IPv4 ----------------------------------------------------------------------------------

std::optional<std::uint64_t> ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = util::hex_digit_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // already too large
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    parts.push_back(
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::unexpected("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected("invalid IPv4 address");
  std::uint64_t limit = 1;
  for (std::size_t i = numbers.size(); i < 5; ++i) limit *= 256;
  if (numbers.back() >= limit) return std::unexpected("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(address >> 24 & 255),
                unsigned(address >> 16 & 255), unsigned(address >> 8 & 255),
                unsigned(address & 255));
  return std::string(text);
}

// ---- IPv6 ----------------------------------------------------------------------------------

std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  const std::unexpected<std::string> fail("invalid IPv6 address");
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : -1;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail;
    if (at(p) == ':') {
      if (compress != -1) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && util::hex_digit_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + util::hex_digit_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      p -= length;
      if (piece > 6) return fail;
      int seen = 0;
      while (at(p) != -1) {
        int part = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return fail;
        }
        if (at(p) < '0' || at(p) > '9') return fail;
        while (at(p) >= '0' && at(p) <= '9') {
          int digit = at(p) - '0';
          if (part == -1)
            part = digit;
          else if (part == 0)
            return fail;
          else
            part = part * 10 + digit;
          if (part > 255) return fail;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return fail;
    } else if (at(p) != -1) {
      return fail;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  // The first longest run of two or more zero pieces is written "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char text[8];
    std::snprintf(text, sizeof text, "%x", address[i]);
    out += text;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- hosts ---------------------------------------------------------------------------------

std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::unexpected("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (unsigned char c : input)
      if (is_forbidden_host_byte(c)) return std::unexpected("forbidden character in host");
    return encode(input, Set::C0);
  }
  std::string decoded = percent_decode(input);
  std::string ascii;
  bool has_non_ascii = false;
  for (unsigned char c : decoded) has_non_ascii |= c >= 0x80;
  if (has_non_ascii) {
    if (!util::utf8_text::is_valid(decoded)) return std::unexpected("host is not valid UTF-8");
    gchar* converted = g_hostname_to_ascii(decoded.c_str());
    if (!converted) return std::unexpected("invalid internationalised host");
    ascii = util::ascii::lower(converted);
    g_free(converted);
  } else {
    ascii = util::ascii::lower(decoded);
  }
  if (ascii.empty()) return std::unexpected("empty host");
  for (unsigned char c : ascii)
    if (is_forbidden_domain_byte(c)) return std::unexpected("forbidden character in host");
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

std::expected<std::optional<std::uint16_t>, std::string> parse_port(std::string_view text,
                                                                    std::string_view scheme) {
  if (text.empty()) return std::optional<std::uint16_t>{};
  auto parsed = decimal::parse(text, decimal::kUrlPort);
  if (!parsed)
    return std::unexpected(parsed.error() == decimal::Refusal::AboveMax ? "port out of range"
                                                                        : "invalid port");
  const auto value = static_cast<std::uint32_t>(*parsed);
  if (default_port(scheme) == value) return std::optional<std::uint16_t>{};
  return std::optional<std::uint16_t>{static_cast<std::uint16_t>(value)};
}

// ---- paths ---------------------------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || util::ascii::lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  std::string l = util::ascii::lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// `text` starts with a separator or is empty.
std::string parse_path(std::string_view text, bool special) {
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  std::vector<std::string> segments;
  if (text.empty()) {
    if (special) segments.emplace_back();
  } else {
    std::string buffer;
    for (std::size_t i = is_sep(text[0]) ? 1 : 0; i <= text.size(); ++i) {
      bool end = i == text.size();
      if (end || is_sep(text[i])) {
        if (double_dot(buffer)) {
          if (!segments.empty()) segments.pop_back();
          if (end) segments.emplace_back();
        } else if (single_dot(buffer)) {
          if (end) segments.emplace_back();
        } else {
          segments.push_back(buffer);
        }
        buffer.clear();
      } else {
        encode_into(buffer, text.substr(i, 1), Set::Path);
      }
    }
  }
  std::string out;
  for (auto& s : segments) out += '/' + s;
  return out;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return default_port(scheme).has_value() || scheme == "file"; }

std::optional<std::uint16_t> Url::effective_port() const {
  return port ? port : default_port(scheme);
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.starts_with("//")) {
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::expected<Url, std::string> parse(std::string_view raw) {
  // Leading and trailing controls and spaces go, and tabs and newlines anywhere.
  std::size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string input;
  for (char c : raw.substr(begin, end - begin))
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  Url url;
  std::size_t colon = input.find(':');
  if (colon == std::string::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(input[0])))
    return std::unexpected("relative URL without a base");
  for (std::size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(input[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
      return std::unexpected("relative URL without a base");
  }
  url.scheme = util::ascii::lower(std::string_view(input).substr(0, colon));
  std::string_view rest = std::string_view(input).substr(colon + 1);
  const bool special = url.special();
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };

  // Fragment and query come off the end first; neither can hold the other's marker.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), Set::Fragment);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  bool has_authority = false;
  if (url.scheme == "file" || !special) {
    has_authority = rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1]);
    if (has_authority) rest.remove_prefix(2);
  } else {
    has_authority = true;
    while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
  }

  if (has_authority) {
    std::size_t stop = 0;
    while (stop < rest.size() && !is_sep(rest[stop])) ++stop;
    std::string_view authority = rest.substr(0, stop);
    rest = rest.substr(stop);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      if (authority.empty()) return std::unexpected("credentials without a host");
      auto split = userinfo.find(':');
      url.username = encode(userinfo.substr(0, split), Set::Userinfo);
      if (split != std::string_view::npos)
        url.password = encode(userinfo.substr(split + 1), Set::Userinfo);
      if (url.scheme == "file") return std::unexpected("file URLs carry no credentials");
    }
    std::string_view host_text = authority, port_text;
    bool port_given = false;
    std::size_t search_from = 0;
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      search_from = close == std::string_view::npos ? authority.size() : close;
    }
    if (auto c = authority.find(':', search_from); c != std::string_view::npos) {
      host_text = authority.substr(0, c);
      port_text = authority.substr(c + 1);
      port_given = true;
    }
    if (url.scheme == "file") {
      if (port_given) return std::unexpected("file URLs carry no port");
      if (host_text.empty()) {
        url.host = "";
      } else {
        auto host = parse_host(host_text, true);
        if (!host) return std::unexpected(host.error());
        url.host = *host == "localhost" ? "" : *host;
      }
    } else {
      if (host_text.empty() &&
          (special || port_given || !url.username.empty() || !url.password.empty()))
        return std::unexpected("missing host");
      auto host = host_text.empty() ? std::expected<std::string, std::string>("")
                                    : parse_host(host_text, special);
      if (!host) return std::unexpected(host.error());
      url.host = *host;
      auto port = parse_port(port_text, url.scheme);
      if (!port) return std::unexpected(port.error());
      url.port = *port;
    }
    url.path = parse_path(rest, special);
  } else if (special || (!rest.empty() && rest.front() == '/')) {
    if (url.scheme == "file") url.host = "";
    url.path = parse_path(rest, special);
  } else {
    url.opaque_path = true;
    url.path = encode(rest, Set::C0);
  }
  if (query) url.query = encode(*query, special ? Set::SpecialQuery : Set::Query);
  return url;
}

std::expected<Url, std::string> parse(std::string_view raw, const Url& base) {
  std::size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string input;
  for (char c : raw.substr(begin, end - begin))
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  const bool special = base.special();
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  // A scheme of its own makes the input absolute, except a special base's own scheme without
  // "//", which browsers read as relative ("https:foo").
  std::size_t colon = input.find(':');
  bool has_scheme =
      colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(input[0]));
  for (std::size_t i = 1; has_scheme && i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(input[i]);
    has_scheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
  }
  std::string_view rest = input;
  if (has_scheme) {
    const std::string scheme = util::ascii::lower(rest.substr(0, colon));
    if (scheme != base.scheme || !special) return parse(input);
    rest.remove_prefix(colon + 1);
    if (rest.size() >= 1 && is_sep(rest[0])) return parse(input);
  }
  if (base.opaque_path && !(rest.starts_with("#")))
    return std::unexpected("relative URL with a cannot-be-a-base base");

  Url stem = base;
  stem.fragment.reset();
  if (rest.empty()) return stem;
  if (rest.front() == '#') return parse(stem.serialize() + std::string(rest));
  stem.query.reset();
  if (rest.front() == '?') return parse(stem.serialize() + std::string(rest));

  std::string origin = base.scheme + ":";
  if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1]))
    return parse(origin + std::string(rest));
  if (base.host) {
    Url authority = base;
    authority.path.clear();
    authority.query.reset();
    authority.fragment.reset();
    origin = authority.serialize();
  }
  if (is_sep(rest.front())) return parse(origin + std::string(rest));
  // A relative path replaces the base path's last segment.
  std::string directory =
      base.path.substr(0, base.path.rfind('/') == std::string::npos ? 0 : base.path.rfind('/') + 1);
  if (directory.empty()) directory = "/";
  return parse(origin + directory + std::string(rest));
}

}  // namespace util::web_url
