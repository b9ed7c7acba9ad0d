// Test-only commands for the end-to-end tests, called by plain name; an application adds them
// (in front of its own invoke handler) only when its test switch is on:
//   "e2e_echo"               answers what reached the native side: command, headers, and the
//                            JSON body or the raw body as base64
//   "e2e_echo_bytes"         answers bytes: the raw body, or the UTF-8 bytes of `text`
//   "e2e_request_close"      the window manager's close request for `label` (default: the
//                            caller); answers whether the window still exists
//   "e2e_widget_allocations" where the caller's widgets are laid out
#pragma once
#include "framework/framework.h"

namespace framework::components {

// True when `call` was one of these commands (it is then answered).
bool handle_e2e_command(const AppHandle& app, Invoke& call);

}  // namespace framework::components
