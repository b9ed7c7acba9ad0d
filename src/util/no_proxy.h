// NO_PROXY lists: one splitter, and the two matching rules the shell follows, side by side
// because its callers really ask for different ones. Neither touches the environment.
#pragma once
#include <string_view>
#include <vector>

namespace util::no_proxy {

// The comma-separated entries of `list`, each passed through `trim`; empty entries are kept.
std::vector<std::string_view> split(std::string_view list,
                                    std::string_view (*trim)(std::string_view));

// The gateway client's rule: entries trimmed of Unicode white space; an entry "*" anywhere
// bypasses every host; leading dots are dropped; an entry matches the host itself or any
// sub-domain, entries compared lower-cased. `host` as the URL parser gives it (lower-case),
// without brackets.
bool bypasses_by_gateway_rule(std::string_view host, std::string_view list);

// The proxy test's rule: the whole list "*" (spaces and tabs around it) bypasses every host,
// a "*" entry among others matches nothing; entries trimmed of spaces and tabs, brackets and
// one leading "*" and then "." dropped; the host lower-cased, without brackets and one
// trailing dot; an entry matches the host itself or any sub-domain.
bool bypasses_by_proxy_test_rule(std::string_view host, std::string_view list);

}  // namespace util::no_proxy
