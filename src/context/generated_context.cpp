#include "context/generated_context.h"

#include <memory>
#include <optional>
#include <utility>

#include "brand/build_variant.h"
#include "context/access_authority.h"
#include "context/asset_server.h"
#include "context/embedded_assets.h"
#include "util/decimal.h"

namespace context {
namespace {

// The host of an absolute URL ("https://user@host:port/path" gives "host").
std::optional<std::string> url_host(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

std::optional<std::uint64_t> version_number(std::string_view text) {
  auto value = util::decimal::parse(text, util::decimal::kVersionNumber);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  auto fail = [&] {
    return std::unexpected("invalid semantic version \"" + std::string(text) + "\"");
  };
  SemanticVersion out;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    out.build = std::string(core.substr(plus + 1));
    if (out.build.empty()) return fail();
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    out.pre_release = std::string(core.substr(dash + 1));
    if (out.pre_release.empty()) return fail();
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&out.major, &out.minor, &out.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return fail();
    auto number = version_number(core.substr(0, dot));
    if (!number) return fail();
    *parts[i] = *number;
    core = i < 2 ? core.substr(dot + 1) : std::string_view{};
  }
  return out;
}

std::expected<PackageInfo, std::string> package_info() {
  auto version = parse_semantic_version(kVersion);
  if (!version) return std::unexpected(version.error());
  return PackageInfo{"Tevaro", std::move(*version), "you", "A Tevaro App", "app"};
}

// macOS-only settings of the window and what they mean under GTK:
//   titleBarStyle overlay -> overlay_titlebar: a client-side header bar is the title bar and
//                            carries the window buttons (GTK has no transparent title bar
//                            drawn over the content)
//   hiddenTitle           -> hidden_title: the header bar's title widget is empty; the window
//                            title stays set for the task switcher
//   center                -> center: placed in the middle of its monitor where the display
//                            server lets the application choose
//   preventOverflow       -> prevent_overflow: the size is kept within the monitor's work area
//   dragDropEnabled false -> drag_drop_enabled false: no GTK drop target on the window, so
//                            WebKit hands dropped files to the page
//   trafficLightPosition, acceptFirstMouse, visibleOnAllWorkspaces, contentProtected,
//   skipTaskbar, shadow, transparent, alwaysOnBottom, tabbingIdentifier, allowLinkPreview,
//   disableInputAccessoryView, dataStoreIdentifier, windowEffects, activityName and the
//   scene settings -> nothing: GTK has no such setting, or its default is the value asked for.
framework::WindowConfig main_window_config() {
  framework::WindowConfig w;
  w.label = "main";
  w.create = true;
  w.url = "index.html";
  w.title = "Tevaro";
  w.width = 1440;
  w.height = 900;
  w.min_width = 900;
  w.min_height = 640;
  w.center = true;
  w.prevent_overflow = true;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.focus = w.visible = w.decorations = true;
  w.fullscreen = w.maximized = w.always_on_top = false;
  w.overlay_titlebar = true;
  w.hidden_title = true;
  w.drag_drop_enabled = false;
  return w;
}

std::expected<std::string, std::string> content_security_policy(
    const brand::service_environment::Environments& services) {
  std::string connect = "'self' ipc: http://ipc.localhost http://127.0.0.1:* https:";
  for (std::string_view environment : {"prod", "dev"}) {
    auto endpoints = brand::service_environment::find_endpoints(services, environment);
    if (!endpoints) {
      if (environment == brand::service_environment::kBuildEnvironment)
        return std::unexpected(
            std::string("the build brand must define services for the build environment"));
      continue;
    }
    auto host = url_host(endpoints->service);
    if (!host)
      return std::unexpected("the " + std::string(environment) +
                             " product API has no host: " + endpoints->service);
    connect += " wss://" + *host;
  }
  const std::pair<std::string_view, std::string> directives[] = {
      {"default-src", "'self'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", "'self' data: blob: https:"},
      {"media-src", "'self' https:"},
      {"font-src", "'self' data:"},
      {"connect-src", connect},
      {"object-src", "'none'"},
      {"base-uri", "'self'"},
      {"frame-src", "'self' blob: https: zorvek-preview: http://zorvek-preview.localhost"},
      {"worker-src", "'self' blob:"},
  };
  std::string policy;
  for (const auto& [name, sources] : directives) {
    if (!policy.empty()) policy += "; ";
    policy.append(name).append(" ").append(sources);
  }
  return policy;
}

std::expected<framework::Context, std::string> create_generated_context(AssetTable assets) {
  const auto& brand = brand::build_variant::brand();
  framework::Context context;
  context.config.product_name = brand.display_name;
  context.config.version = std::string(kVersion);
  context.config.identifier = std::string(kIdentifier);
  context.config.scheme = std::string(kAppScheme);
  context.config.program_name = std::string(kProgramName);
  context.config.windows.push_back(main_window_config());
  auto policy = content_security_policy(brand.services);
  if (!policy) return std::unexpected(policy.error());
  context.config.csp = *policy;
  context.config.plugins = framework::Json::object();

  auto package = package_info();
  if (!package) return std::unexpected(package.error());

  auto authority = build_access_authority();
  if (!authority) return std::unexpected(authority.error());
  context.authority = std::move(*authority);

  auto icon = embedded::default_window_icon();
  if (icon.size() != std::size_t{4} * embedded::kDefaultIconWidth * embedded::kDefaultIconHeight)
    return std::unexpected(std::string("the default window icon has the wrong size"));
  context.default_window_icon = {embedded::kDefaultIconWidth, embedded::kDefaultIconHeight, icon};
  context.assets = std::make_shared<const AssetServer>(std::move(assets), std::move(*policy));
  return context;
}

}  // namespace context
