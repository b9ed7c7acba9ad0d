/*
 * Decides whether a host skips the proxy, by comparing it with the entries of a comma-separated
 * list. Both rules share the splitter and the domain comparison, and differ in how they trim,
 * treat "*" and normalise the host.
 */
#include "util/no_proxy.h"

#include <string>

#include "util/ascii.h"
#include "util/utf8_text.h"

namespace util::no_proxy {
namespace {

std::string_view spaces_and_tabs(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// The dot test keeps matches on label borders: for entry "example.com", "a.example.com" has a dot
// at index 1 and matches, while "notexample.com" has "t" at index 2 and does not.
bool same_or_sub_domain(std::string_view name, std::string_view entry) {
  return name == entry || (name.size() > entry.size() && name.ends_with(entry) &&
                           name[name.size() - entry.size() - 1] == '.');
}

}  // namespace

std::vector<std::string_view> split(std::string_view list,
                                    std::string_view (*trim)(std::string_view)) {
  // The entries are views into list; an empty list gives one empty entry, which both rules skip.
  std::vector<std::string_view> out;
  for (;;) {
    const auto comma = list.find(',');
    out.push_back(trim(list.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

bool bypasses_by_gateway_rule(std::string_view host, std::string_view list) {
  for (std::string_view entry : split(list, util::utf8_text::trim)) {
    if (entry == "*") return true;
    while (entry.starts_with('.')) entry.remove_prefix(1);
    if (!entry.empty() && same_or_sub_domain(host, util::ascii::lower(entry))) return true;
  }
  return false;
}

bool bypasses_by_proxy_test_rule(std::string_view host, std::string_view list) {
  // Must come before the loop, where a "*" entry is cut to nothing and skipped.
  if (spaces_and_tabs(list) == "*") return true;
  std::string name = util::ascii::lower(without_brackets(host));
  if (name.ends_with('.')) name.pop_back();
  if (list.empty()) return false;
  for (std::string_view raw : split(list, spaces_and_tabs)) {
    std::string entry = util::ascii::lower(without_brackets(raw));
    // The star goes before the dot, so "*.example.com" becomes "example.com".
    if (entry.starts_with('*')) entry.erase(0, 1);
    if (entry.starts_with('.')) entry.erase(0, 1);
    if (!entry.empty() && same_or_sub_domain(name, entry)) return true;
  }
  return false;
}

}  // namespace util::no_proxy
