// What each window of the application may call: "main", the login window and the meeting
// windows. Everything is for the application's own pages.
#include "context/access_authority.h"

namespace context {

std::vector<GrantDecl> window_grants() {
  // The one shell form the main page may run: `sh -c <one word>`.
  nlohmann::json exec_sh = {{"name", "exec-sh"},
                            {"cmd", "sh"},
                            {"args", {"-c", {{"validator", "\\S+"}}}},
                            {"sidecar", false}};
  return {
      {{"main"},
       {{"core:default"},
        {"core:window:allow-show"},
        {"core:window:allow-unminimize"},
        {"core:window:allow-set-focus"},
        {"core:window:allow-destroy"},
        {"core:window:allow-start-dragging"},
        {"core:webview:allow-create-webview-window"},
        {"core:webview:allow-webview-close"},
        {"dialog:allow-open"},
        {"shell:allow-open"},
        {"shell:allow-kill"},
        {"shell:allow-execute", {exec_sh}},
        {"store:default"},
        {"store:allow-load"},
        {"updater:default"}}},
      {{"desktop-login"}, {{"core:default"}, {"store:default"}, {"store:allow-load"}}},
      {{"meeting-*"},
       {{"core:default"},
        {"core:window:allow-destroy"},
        {"core:window:allow-start-dragging"},
        {"core:window:allow-close"},
        {"core:window:allow-set-position"},
        {"core:window:allow-set-size"},
        {"core:window:allow-set-title"},
        {"dialog:allow-open"},
        {"store:allow-load"},
        {"store:allow-get"},
        {"store:allow-get-store"}}},
      {{"desktop-login", "main", "meeting-*"},
       {{"core:window:allow-set-background-color"}, {"core:window:allow-set-theme"}}},
  };
}

}  // namespace context
