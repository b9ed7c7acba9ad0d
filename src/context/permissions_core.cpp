// Commands of the framework's built-in components, and the core manifest that gathers their
// default sets.
#include "context/access_authority.h"

namespace context {

namespace {
// A component whose default set allows every command, in the order listed.
ComponentDecl allowing_all(std::string_view manifest, std::vector<std::string_view> commands) {
  // Built before the next line moves `commands` away; after that move the vector could no longer
  // supply the names for the default set.
  auto set = allow_all(commands);
  // The three parts are the manifest name, the commands that exist and the default set. Use this
  // helper only where a new command should be open to each window holding the default set, because
  // whatever is added to the list is allowed at once.
  return {manifest, std::move(commands), std::move(set)};
}
}  // namespace

// Builds one declaration per built-in component. A command in the second part but not in the third
// exists, yet needs a grant of its own: "show" is outside the default set of "core:window", so
// `window_grants` gives "main" the extra "core:window:allow-show".
std::vector<ComponentDecl> core_components() {
  std::vector<ComponentDecl> all;
  // Fifteen commands, of which the first eight are allowed by default. The two lists are written
  // out separately, so a command added to the first stays outside the default set until it is
  // added to the second as well. Hiding or showing the application, its theme, the dock and the
  // data stores are left out in this way.
  all.push_back({"core:app",
                 {"version", "name", "framework_version", "identifier", "bundle_type",
                  "register_listener", "remove_listener", "supports_multiple_windows",
                  "default_window_icon", "app_hide", "app_show", "set_app_theme",
                  "set_dock_visibility", "fetch_data_store_identifiers", "remove_data_store"},
                 allow_all({"version", "name", "framework_version", "identifier", "bundle_type",
                            "register_listener", "remove_listener", "supports_multiple_windows"})});
  // Listening and emitting are both in the default set, so a window that holds it needs no further
  // grant for events.
  all.push_back(allowing_all("core:event", {"listen", "unlisten", "emit", "emit_to"}));
  all.push_back(allowing_all("core:resources", {"close"}));
  all.push_back(allowing_all("core:image", {"new", "from_bytes", "from_path", "rgba", "size"}));
  // The whole menu interface is allowed by default, including the commands that replace the
  // application or window menu.
  all.push_back(allowing_all("core:menu", {"new",
                                           "append",
                                           "prepend",
                                           "insert",
                                           "remove",
                                           "remove_at",
                                           "items",
                                           "get",
                                           "popup",
                                           "create_default",
                                           "set_as_app_menu",
                                           "set_as_window_menu",
                                           "text",
                                           "set_text",
                                           "is_enabled",
                                           "set_enabled",
                                           "set_accelerator",
                                           "set_as_windows_menu_for_nsapp",
                                           "set_as_help_menu_for_nsapp",
                                           "is_checked",
                                           "set_checked",
                                           "set_icon"}));
  // As with the menu, the commands that change or remove a tray icon are in the default set along
  // with those that look one up.
  all.push_back(allowing_all(
      "core:tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                    "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
                    "set_icon_with_as_template", "set_show_menu_on_left_click"}));
  all.push_back(allowing_all("core:path", {"resolve_directory", "resolve", "normalize", "join",
                                           "dirname", "extname", "basename", "is_absolute"}));

  // This list decides what the default set allows. It is not purely queries:
  // "internal_toggle_devtools" is in it too.
  std::vector<std::string_view> webview_reads = {"get_all_webviews", "webview_position",
                                                 "webview_size", "internal_toggle_devtools"};
  // The list is copied into the declaration and the default set is computed from it here, while it
  // still holds only these four names.
  ComponentDecl webview{"core:webview", webview_reads, allow_all(webview_reads)};
  // Appended to the commands alone, after the default set was made, so these fourteen need
  // explicit grants. "main" gets two of them in `window_grants`:
  // "core:webview:allow-create-webview-window" and "core:webview:allow-webview-close".
  for (std::string_view c :
       {"create_webview", "create_webview_window", "set_webview_position", "set_webview_size",
        "set_webview_focus", "set_webview_zoom", "set_webview_background_color",
        "set_webview_auto_resize", "webview_show", "webview_hide", "webview_close", "reparent",
        "print", "clear_all_browsing_data"})
    webview.commands.push_back(c);
  all.push_back(std::move(webview));

  // The same split as for the webview: these 28 names form the default set. Moving a name from
  // here to the loop below takes it away from windows that hold only the default set, and
  // "internal_toggle_maximize" is here although it changes the window.
  std::vector<std::string_view> window_reads = {"get_all_windows",    "scale_factor",
                                                "inner_position",     "outer_position",
                                                "inner_size",         "outer_size",
                                                "is_fullscreen",      "is_minimized",
                                                "is_maximized",       "is_focused",
                                                "is_decorated",       "is_resizable",
                                                "is_maximizable",     "is_minimizable",
                                                "is_closable",        "is_visible",
                                                "is_enabled",         "title",
                                                "current_monitor",    "primary_monitor",
                                                "monitor_from_point", "available_monitors",
                                                "cursor_position",    "theme",
                                                "is_always_on_top",   "activity_name",
                                                "scene_identifier",   "internal_toggle_maximize"};
  // The default set is fixed at this point; the loop below extends only `window.commands`.
  ComponentDecl window{"core:window", window_reads, allow_all(window_reads)};
  // Commands that act on a window, each usable only through its own grant. "set_theme", for
  // example, reaches the windows through "core:window:allow-set-theme" in the last entry of
  // `window_grants`.
  for (std::string_view c : {"center",
                             "close",
                             "create",
                             "destroy",
                             "hide",
                             "maximize",
                             "minimize",
                             "request_user_attention",
                             "set_always_on_bottom",
                             "set_always_on_top",
                             "set_background_color",
                             "set_badge_count",
                             "set_badge_label",
                             "set_closable",
                             "set_content_protected",
                             "set_cursor_grab",
                             "set_cursor_icon",
                             "set_cursor_position",
                             "set_cursor_visible",
                             "set_decorations",
                             "set_effects",
                             "set_enabled",
                             "set_focus",
                             "set_focusable",
                             "set_fullscreen",
                             "set_icon",
                             "set_ignore_cursor_events",
                             "set_max_size",
                             "set_maximizable",
                             "set_min_size",
                             "set_minimizable",
                             "set_overlay_icon",
                             "set_position",
                             "set_progress_bar",
                             "set_resizable",
                             "set_shadow",
                             "set_simple_fullscreen",
                             "set_size",
                             "set_size_constraints",
                             "set_skip_taskbar",
                             "set_theme",
                             "set_title",
                             "set_title_bar_style",
                             "set_visible_on_all_workspaces",
                             "show",
                             "start_dragging",
                             "start_resize_dragging",
                             "toggle_maximize",
                             "unmaximize",
                             "unminimize"})
    window.commands.push_back(c);
  all.push_back(std::move(window));
  return all;
}

// Each entry is a manifest name from `core_components` followed by ":default", and the nine
// entries match the nine components built there. A component added there stays outside this set
// until it is named here too. `window_grants` gives "core:default" to "main", "desktop-login" and
// "meeting-*" alike, so widening a default set widens what all three may call.
CoreDecl core_declaration() {
  return {"core",
          {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
           "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
           "core:tray:default"}};
}

}  // namespace context
