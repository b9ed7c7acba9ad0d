#!/usr/bin/env bash
# Starts the shell; without a display it runs under a virtual one (Xvfb).
set -euo pipefail
shell="$1"; shift
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "$0" "$shell" "$@"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting the shell under Xvfb (a virtual display)."
  exec xvfb-run -a -s "-screen 0 1920x1200x24" "$shell" "$@"
fi
exec "$shell" "$@"
