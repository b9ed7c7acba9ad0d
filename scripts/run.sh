#!/usr/bin/env bash
# Starts the shell; without a display it runs under a virtual one (Xvfb). Says which display
# it uses, where the log is, and how to stop it: closing the window only hides it, Ctrl+Q
# quits. When the shell already runs on this session bus, starting it again only raises the
# running one's window, and this says so.
set -euo pipefail
shell="$1"; shift
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "$0" "$shell" "$@"
fi

source_dir="$(cd "$(dirname "$0")/.." && pwd)"
identifier="$(sed -n 's/.*kIdentifier = "\([^"]*\)".*/\1/p' "$source_dir/src/context/generated_context.h")"
product="$(sed -n 's/.*"displayName": *"\([^"]*\)".*/\1/p' "$source_dir/src/brand/brand.json" | head -n 1)"
state_home="${XDG_STATE_HOME:-}"
case "$state_home" in /*) ;; *) state_home="${HOME:-}/.local/state" ;; esac
log="$state_home/$identifier/logs/$product.log"

if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
     org.freedesktop.DBus.NameHasOwner "string:$identifier" 2>/dev/null | grep -q 'boolean true'; then
  echo "$product already runs on this session: this only raises its window and returns."
  echo "Its log: $log"
  exec "$shell" "$@"
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  if ! command -v xvfb-run >/dev/null 2>&1; then
    echo "No display found, and xvfb-run (Debian package xvfb) is not installed to provide one." >&2
    exit 1
  fi
  echo "No display found: starting the shell under Xvfb (a virtual display; no window appears on your screen)."
  echo "Log: $log"
  echo "Stop it with Ctrl+C here."
  exec xvfb-run -a -s "-screen 0 1920x1200x24" "$shell" "$@"
fi
if [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "Starting the shell on your display (Wayland: $WAYLAND_DISPLAY)."
else
  echo "Starting the shell on your display (X11: $DISPLAY)."
fi
echo "Log: $log"
echo "Closing the window only hides it; quit with Ctrl+Q in the window, or Ctrl+C here."
exec "$shell" "$@"
