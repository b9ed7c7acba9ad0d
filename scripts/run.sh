#!/usr/bin/env bash
# Starts the shell; without a display it runs under a virtual one (Xvfb). Says which display
# it uses and how to stop it: closing the window only hides it.
set -euo pipefail
shell="$1"; shift
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "$0" "$shell" "$@"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting the shell under Xvfb (a virtual display; no window appears on your screen)."
  echo "Stop it with Ctrl+C here."
  exec xvfb-run -a -s "-screen 0 1920x1200x24" "$shell" "$@"
fi
if [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "Starting the shell on your display (Wayland: $WAYLAND_DISPLAY)."
else
  echo "Starting the shell on your display (X11: $DISPLAY)."
fi
echo "Closing the window only hides it; stop the shell with Ctrl+C here."
exec "$shell" "$@"
