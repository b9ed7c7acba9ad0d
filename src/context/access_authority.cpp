/*
 * Turns the declared components and window grants into lookup tables, then judges each command
 * call against them. Resolution runs in two stages: all manifests are built and stored first, then
 * every grant's references are expanded through them into per-command Grant lists keyed
 * "plugin:<component>|<command>". Authority owns the finished tables and only reads them; for a
 * call it consults the denied list before the allowed one and gathers the scopes of the grants
 * that admit the caller. Errors in the declarations stop the build with a text, so an Authority
 * from build_access_authority has fully resolved tables.
 */
#include "context/access_authority.h"

#include <set>

namespace context {

// ---- patterns -------------------------------------------------------------------------------

std::expected<WildcardPattern, std::string> WildcardPattern::parse(std::string_view text) {
  WildcardPattern pattern;
  // The source text is kept beside the tokens for text(); matching uses the tokens alone.
  pattern.text_ = std::string(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    Token token;
    if (c == '*') {
      token.kind = Token::AnyRun;
    } else if (c == '?') {
      token.kind = Token::AnyOne;
    } else if (c == '[') {
      token.kind = Token::Class;
      std::size_t j = i + 1;
      if (j < text.size() && text[j] == '!') {
        token.negated = true;
        ++j;
      }
      // A "]" right after the opening bracket is a member, not the end.
      bool first = true;
      while (j < text.size() && (text[j] != ']' || first)) {
        char lo = text[j], hi = lo;
        // A "-" forms a range only with a character on both sides before the closing bracket. In
        // "[a-]" the "-" is followed by "]", so the class holds "a" and "-" as two single members.
        if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
          hi = text[j + 2];
          if (hi < lo)
            return std::unexpected("invalid range `" + std::string(text.substr(j, 3)) +
                                   "` in pattern `" + std::string(text) + "`");
          j += 2;
        }
        // A single member is stored as a range with equal ends, so matching has one case to test.
        token.ranges.emplace_back(lo, hi);
        ++j;
        first = false;
      }
      if (j >= text.size())
        return std::unexpected("unclosed character class in pattern `" + std::string(text) + "`");
      // Leaves i on the closing bracket; the loop's own step then moves past it.
      i = j;
    } else {
      token.literal = c;
    }
    pattern.tokens_.push_back(std::move(token));
  }
  return pattern;
}

bool WildcardPattern::matches(std::string_view label) const {
  // Tests one token against one char, so "?" and a class take a single byte; a character of
  // several UTF-8 bytes needs several of them. AnyRun is handled by the loop below and never
  // counts as a match here.
  auto one = [](const Token& t, char c) {
    switch (t.kind) {
      case Token::Literal:
        return t.literal == c;
      case Token::AnyOne:
        return true;
      case Token::Class: {
        bool in = false;
        for (auto [lo, hi] : t.ranges) in = in || (c >= lo && c <= hi);
        return in != t.negated;
      }
      case Token::AnyRun:
        break;
    }
    return false;
  };
  // Iterative matching with one back-track point for the last "*": linear for these patterns.
  std::size_t p = 0, s = 0;
  // star_p is the last "*" seen and star_s the label position where its run currently ends. On a
  // mismatch the run grows by one and matching restarts after the star. With "*ab" on "aab", the
  // first try fails at the second "a"; the run then takes one character and "ab" matches the rest.
  std::optional<std::size_t> star_p, star_s;
  while (s < label.size()) {
    if (p < tokens_.size() && tokens_[p].kind == Token::AnyRun) {
      star_p = p++;
      star_s = s;
    } else if (p < tokens_.size() && one(tokens_[p], label[s])) {
      ++p;
      ++s;
    } else if (star_p) {
      p = *star_p + 1;
      s = ++*star_s;
    } else {
      return false;
    }
  }
  while (p < tokens_.size() && tokens_[p].kind == Token::AnyRun) ++p;
  // The label is used up here, and trailing stars have matched empty runs. Another token left over
  // means the label is too short: "a?" does not match "a".
  return p == tokens_.size();
}

// ---- resolution -----------------------------------------------------------------------------

std::string permission_id(std::string_view prefix, std::string_view name) {
  // For example, "allow" and "set_title" give "allow-set-title". Names that differ only in "_" and
  // "-" give the same identifier, which build_manifest reports as declared twice.
  std::string id(prefix);
  id += '-';
  for (char c : name) id += c == '_' ? '-' : c;
  return id;
}

std::vector<std::string> allow_all(const std::vector<std::string_view>& commands) {
  std::vector<std::string> ids;
  for (auto command : commands) ids.push_back(permission_id("allow", command));
  return ids;
}

std::vector<ComponentDecl> component_declarations() {
  auto all = core_components();
  // The loop keeps the returned vector alive, so its elements can be moved out instead of copied.
  for (auto& decl : added_components()) all.push_back(std::move(decl));
  return all;
}

namespace {

constexpr std::string_view kCorePrefix = "core:";

std::string short_name(std::string_view manifest) {
  // "core:window" becomes "window", so command keys carry the component name without the core
  // prefix.
  if (manifest.starts_with(kCorePrefix)) manifest.remove_prefix(kCorePrefix.size());
  return std::string(manifest);
}

// Commands come first, then aliases, then the default set, because each later step is checked
// against what the earlier ones put in place.
std::expected<Manifest, std::string> build_manifest(const ComponentDecl& decl) {
  Manifest manifest;
  // Adds the allow and deny permission for one name. For an alias, the identifier is formed from
  // the alias while the listed command is the real one, so granting "allow-<alias>" opens the key
  // of the command itself.
  auto add = [&](std::string_view name,
                 std::string_view command) -> std::expected<void, std::string> {
    for (std::string_view prefix : {"allow", "deny"}) {
      Permission p{permission_id(prefix, name), {}, {}};
      (prefix == "allow" ? p.allow : p.deny).emplace_back(command);
      // Copied before p is moved into the map; the error text below needs it as well.
      std::string id = p.identifier;
      if (!manifest.permissions.emplace(id, std::move(p)).second)
        return std::unexpected("permission `" + id + "` declared twice in `" +
                               std::string(decl.manifest) + "`");
    }
    return {};
  };
  for (auto command : decl.commands)
    if (auto ok = add(command, command); !ok) return std::unexpected(ok.error());
  std::set<std::string_view> commands(decl.commands.begin(), decl.commands.end());
  for (const auto& alias : decl.aliases) {
    if (!commands.contains(alias.command))
      return std::unexpected("alias `" + std::string(alias.alias) + "` names no command of `" +
                             std::string(decl.manifest) + "`");
    if (auto ok = add(alias.alias, alias.command); !ok) return std::unexpected(ok.error());
  }
  manifest.default_set.identifier = "default";
  for (auto member : decl.default_set) {
    // Members are looked up in this manifest only, so a component's default set can't name a set
    // of another manifest. The core manifest is not built here and can.
    if (!manifest.permissions.contains(std::string(member)))
      return std::unexpected("default set of `" + std::string(decl.manifest) +
                             "` names unknown permission `" + std::string(member) + "`");
    manifest.default_set.members.emplace_back(member);
  }
  return manifest;
}

// The pointer refers into the manifest map. Map nodes stay where they are, but the permission must
// not be erased while a Resolved is in use.
struct Resolved {
  std::string manifest;
  const Permission* permission;
};

// Expands a reference "<manifest>:<permission or set>" into its permissions, in set order.
std::expected<void, std::string> expand(const std::map<std::string, Manifest>& manifests,
                                        std::string_view ref, int depth,
                                        std::vector<Resolved>& out) {
  // Ends the recursion when default sets refer to each other in a circle. The reference in a grant
  // has depth 0, and depth 8 is the last one accepted.
  if (depth > 8)
    return std::unexpected("permission sets nest too deeply at `" + std::string(ref) + "`");
  // The last colon divides the reference, since manifest names may hold one:
  // "core:window:allow-close" gives manifest "core:window" and name "allow-close".
  auto colon = ref.rfind(':');
  if (colon == std::string_view::npos)
    return std::unexpected("permission reference `" + std::string(ref) + "` names no manifest");
  std::string manifest_id(ref.substr(0, colon));
  std::string name(ref.substr(colon + 1));
  auto m = manifests.find(manifest_id);
  if (m == manifests.end())
    return std::unexpected("permission reference `" + std::string(ref) +
                           "` names unknown manifest");
  const Manifest& manifest = m->second;
  if (name == manifest.default_set.identifier) {
    for (const auto& member : manifest.default_set.members) {
      // A member without a colon belongs to the manifest being expanded and gets its name in
      // front; one with a colon is already a full reference.
      std::string qualified =
          member.find(':') == std::string::npos ? manifest_id + ":" + member : member;
      if (auto ok = expand(manifests, qualified, depth + 1, out); !ok) return ok;
    }
    return {};
  }
  auto p = manifest.permissions.find(name);
  if (p == manifest.permissions.end())
    return std::unexpected("unknown permission `" + std::string(ref) + "`");
  out.push_back({manifest_id, &p->second});
  return {};
}

}  // namespace

std::expected<AccessTables, std::string> resolve_access_tables(
    const std::vector<ComponentDecl>& components, const CoreDecl& core,
    const std::vector<GrantDecl>& grants) {
  AccessTables tables;
  // All manifests must be in the map before the first grant is expanded, as a default set may lead
  // to any of them.
  for (const auto& decl : components) {
    auto manifest = build_manifest(decl);
    if (!manifest) return std::unexpected(manifest.error());
    if (!tables.manifests.emplace(std::string(decl.manifest), std::move(*manifest)).second)
      return std::unexpected("manifest `" + std::string(decl.manifest) + "` declared twice");
  }
  // The core manifest has no permissions of its own, only references. They are not checked here,
  // so a wrong one shows up as an error when a grant expands this set.
  Manifest core_manifest;
  core_manifest.default_set.identifier = "default";
  core_manifest.default_set.members.assign(core.default_set.begin(), core.default_set.end());
  if (!tables.manifests.emplace(std::string(core.manifest), std::move(core_manifest)).second)
    return std::unexpected("manifest `" + std::string(core.manifest) + "` declared twice");

  std::uint64_t next_scope = 1;
  for (const auto& decl : grants) {
    for (const auto& ref : decl.permissions) {
      std::vector<Resolved> resolved;
      if (auto ok = expand(tables.manifests, ref.id, 0, resolved); !ok)
        return std::unexpected(ok.error());
      // One scope id serves every permission the reference expands to. Without scope_allow the
      // grants carry no id, and judge adds nothing for them.
      std::optional<std::uint64_t> scope;
      if (!ref.scope_allow.empty()) {
        scope = next_scope++;
        tables.scopes[*scope] = CommandScope{ref.scope_allow, {}};
      }
      for (const auto& [manifest, permission] : resolved) {
        // Adds one Grant per command to the given table. Only windows and scope are filled in:
        // webviews stays empty and local keeps its default of true, so these grants admit by
        // window label and only for local calls.
        auto place = [&](const std::vector<std::string>& commands,
                         std::map<std::string, std::vector<Grant>>& table)
            -> std::expected<void, std::string> {
          for (const auto& command : commands) {
            Grant grant;
            grant.scope = scope;
            // The patterns are parsed anew for every command because each Grant owns its own. A
            // bad pattern is therefore found only once the reference yields a command.
            for (auto text : decl.windows) {
              auto pattern = WildcardPattern::parse(text);
              if (!pattern) return std::unexpected(pattern.error());
              grant.windows.push_back(std::move(*pattern));
            }
            // Manifest "core:window" with command "close" gives the key "plugin:window|close", the
            // form judge looks up. Grants from several declarations collect under one key.
            table["plugin:" + short_name(manifest) + "|" + command].push_back(std::move(grant));
          }
          return {};
        };
        if (auto ok = place(permission->allow, tables.allowed); !ok)
          return std::unexpected(ok.error());
        if (auto ok = place(permission->deny, tables.denied); !ok)
          return std::unexpected(ok.error());
      }
    }
  }
  return tables;
}

// ---- judging --------------------------------------------------------------------------------

std::string refusal_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

namespace {
// One matching window or web-view pattern is enough; a grant with neither kind admits nobody. The
// local flag must be equal, so a grant for local pages does not cover remote ones, nor the
// reverse.
bool admits(const Grant& grant, std::string_view window, std::string_view webview, bool local) {
  if (grant.local != local) return false;
  for (const auto& p : grant.windows)
    if (p.matches(window)) return true;
  for (const auto& p : grant.webviews)
    if (p.matches(webview)) return true;
  return false;
}
}  // namespace

std::expected<framework::CommandScopes, std::string> Authority::judge(
    std::string_view key, std::string_view window_label, std::string_view webview_label,
    bool local) const {
  std::string k(key);
  // Denials are judged first and win over any allowing grant, whatever order they were declared
  // in. A denial for another window does not count, so the call may still be allowed.
  if (auto d = tables_.denied.find(k); d != tables_.denied.end())
    for (const auto& grant : d->second)
      if (admits(grant, window_label, webview_label, local))
        return std::unexpected(refusal_text(key));
  auto a = tables_.allowed.find(k);
  if (a == tables_.allowed.end()) return std::unexpected(refusal_text(key));
  framework::CommandScopes scopes;
  // Kept apart from the scopes, since a grant without a scope allows the call and leaves them
  // empty.
  bool any = false;
  for (const auto& grant : a->second) {
    if (!admits(grant, window_label, webview_label, local)) continue;
    any = true;
    if (!grant.scope) continue;
    if (auto s = tables_.scopes.find(*grant.scope); s != tables_.scopes.end()) {
      // Scopes add up over all admitting grants; an entry named by two of them appears twice.
      scopes.allow.insert(scopes.allow.end(), s->second.allow.begin(), s->second.allow.end());
      scopes.deny.insert(scopes.deny.end(), s->second.deny.begin(), s->second.deny.end());
    }
  }
  if (!any) return std::unexpected(refusal_text(key));
  // "plugin:<component>|..." : the component's global scope, when it has one.
  auto bar = k.find('|');
  if (bar != std::string::npos && k.starts_with("plugin:")) {
    // Cuts out the component between "plugin:", seven characters, and the bar. In
    // "plugin:window|close" the bar is at 13, so six characters from position 7 give "window".
    auto g = tables_.global_scopes.find(k.substr(7, bar - 7));
    if (g != tables_.global_scopes.end()) {
      scopes.allow.insert(scopes.allow.end(), g->second.allow.begin(), g->second.allow.end());
      scopes.deny.insert(scopes.deny.end(), g->second.deny.begin(), g->second.deny.end());
    }
  }
  return scopes;
}

std::expected<AccessTables, std::string> build_access_tables() {
  return resolve_access_tables(component_declarations(), core_declaration(), window_grants());
}

std::expected<std::shared_ptr<const framework::AccessAuthority>, std::string>
build_access_authority() {
  auto tables = build_access_tables();
  if (!tables) return std::unexpected("access table: " + tables.error());
  // The tables are moved into an Authority held as const, so they stay unchanged for as long as it
  // is shared.
  return std::make_shared<const Authority>(std::move(*tables));
}

}  // namespace context
