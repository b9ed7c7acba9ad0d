// The access authority of the application's pages: which window may call which component
// command. The components' command lists and the per-window grants are declared once
// (permissions_*.cpp); the manifests and the resolved tables are derived from them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/framework.h"

namespace context {

// A wildcard pattern over window and web-view labels: "*" any run of characters, "?" one
// character, "[...]" a class ("[!...]" negated, "a-z" ranges); everything else matches itself.
class WildcardPattern {
 public:
  static std::expected<WildcardPattern, std::string> parse(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum Kind { Literal, AnyOne, AnyRun, Class } kind = Literal;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;
  };
  std::string text_;
  std::vector<Token> tokens_;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // local identifiers, or "<manifest>:<set>" of another
};

struct Manifest {
  std::map<std::string, Permission> permissions;
  PermissionSet default_set;
};

struct Grant {
  bool local = true;  // valid for the application's own pages only
  std::vector<WildcardPattern> windows;
  std::vector<WildcardPattern> webviews;
  std::optional<std::uint64_t> scope;
};

struct CommandScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct AccessTables {
  std::map<std::string, Manifest> manifests;
  std::map<std::string, std::vector<Grant>> allowed;  // by command key
  std::map<std::string, std::vector<Grant>> denied;
  std::map<std::uint64_t, CommandScope> scopes;
  std::map<std::string, CommandScope> global_scopes;  // by component short name
  bool app_has_manifest = false;
};

// ---- declarations ---------------------------------------------------------------------------

// One component's commands, declared once: every command gets "allow-<cmd>" and "deny-<cmd>"
// (underscores written as hyphens); an alias adds "allow-<alias>"/"deny-<alias>" for `command`.
struct ComponentDecl {
  std::string_view manifest;  // "core:window", "dialog"
  std::vector<std::string_view> commands;
  std::vector<std::string> default_set;  // permission identifiers, stored order
  struct Alias {
    std::string_view alias, command;
  };
  std::vector<Alias> aliases = {};
};

// Permissions given to the windows matching `windows`. A reference is "<manifest>:<name>",
// the name being a permission or a set of that manifest; `scope_allow` gives the grants it
// produces a command scope of their own.
struct GrantDecl {
  std::vector<std::string_view> windows;
  struct Ref {
    std::string_view id;
    std::vector<nlohmann::json> scope_allow = {};
  };
  std::vector<Ref> permissions;
};

// The core manifest: no component of its own, a default set gathering the core components'.
struct CoreDecl {
  std::string_view manifest;
  std::vector<std::string_view> default_set;
};

// Builds the manifests and resolves the grants; fails on an unknown reference or a pattern
// that does not parse.
std::expected<AccessTables, std::string> resolve_access_tables(
    const std::vector<ComponentDecl>& components, const CoreDecl& core,
    const std::vector<GrantDecl>& grants);

// The "allow-"/"deny-" identifier of a command or alias name.
std::string permission_id(std::string_view prefix, std::string_view name);
// The allow permissions of all `commands`, in their order: a default set that grants everything.
std::vector<std::string> allow_all(const std::vector<std::string_view>& commands);

// ---- judging --------------------------------------------------------------------------------

class Authority final : public framework::AccessAuthority {
 public:
  explicit Authority(AccessTables tables) : tables_(std::move(tables)) {}
  std::expected<framework::CommandScopes, std::string> judge(std::string_view key,
                                                             std::string_view window_label,
                                                             std::string_view webview_label,
                                                             bool local) const override;
  const AccessTables& tables() const { return tables_; }

 private:
  AccessTables tables_;
};

std::string refusal_text(std::string_view key);

// This application's data (permissions_*.cpp): the core components, the components the
// builder adds, the core manifest and the grants of each window.
std::vector<ComponentDecl> core_components();
std::vector<ComponentDecl> added_components();
std::vector<ComponentDecl> component_declarations();
CoreDecl core_declaration();
std::vector<GrantDecl> window_grants();

std::expected<AccessTables, std::string> build_access_tables();
std::expected<std::shared_ptr<const framework::AccessAuthority>, std::string>
build_access_authority();

}  // namespace context
