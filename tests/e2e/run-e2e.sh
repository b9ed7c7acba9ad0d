#!/usr/bin/env bash
# Runs a program (by default the end-to-end test binary) under a private Xvfb display and a
# private session bus, and exits with the program's status.
#   tests/e2e/run-e2e.sh PROGRAM [ARGS...]
# The display is our own even when DISPLAY is set, so tests never touch a real desktop.
set -u

if [ $# -lt 1 ]; then
  echo "usage: $0 PROGRAM [ARGS...]" >&2
  exit 2
fi

for tool in Xvfb dbus-run-session; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run-e2e: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

xvfb_pid=""
xvfb_log="$(mktemp /tmp/tevaro-xvfb-XXXXXX.log)"

stop_xvfb() {
  # Only ever the positive pid of the Xvfb we started, through the shell's builtin.
  if [ -n "$xvfb_pid" ] && [ "$xvfb_pid" -gt 1 ]; then
    builtin kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  xvfb_pid=""
  rm -f "$xvfb_log"
}
trap stop_xvfb EXIT
trap 'exit 143' INT TERM

display_taken() {
  [ -e "/tmp/.X11-unix/X$1" ] || [ -e "/tmp/.X$1-lock" ]
}

# A free display number: skip those with a socket or lock file; if another run takes the same
# number first, our Xvfb exits and the next number is tried.
started=""
n=${TEVARO_E2E_FIRST_DISPLAY:-90}
last=$((n + 60))
while [ "$n" -le "$last" ]; do
  if display_taken "$n"; then
    n=$((n + 1))
    continue
  fi
  Xvfb ":$n" -screen 0 1920x1200x24 -nolisten tcp >"$xvfb_log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 100); do
    if ! builtin kill -0 "$xvfb_pid" 2>/dev/null; then
      break
    fi
    if [ -S "/tmp/.X11-unix/X$n" ]; then
      started=":$n"
      break
    fi
    sleep 0.05
  done
  if [ -n "$started" ]; then
    break
  fi
  if builtin kill -0 "$xvfb_pid" 2>/dev/null; then
    builtin kill "$xvfb_pid" 2>/dev/null
  fi
  wait "$xvfb_pid" 2>/dev/null
  xvfb_pid=""
  n=$((n + 1))
done

if [ -z "$started" ]; then
  echo "run-e2e: could not start Xvfb" >&2
  cat "$xvfb_log" >&2 2>/dev/null
  exit 1
fi

export DISPLAY="$started"
unset WAYLAND_DISPLAY
export GDK_BACKEND=x11

# In the background so that a signal to this script is handled at once (bash runs traps only
# between foreground commands): it is passed on to the program, then Xvfb is stopped.
dbus-run-session -- "$@" &
child=$!
trap 'builtin kill -TERM "$child" 2>/dev/null; wait "$child"; exit 143' INT TERM
wait "$child"
exit $?
