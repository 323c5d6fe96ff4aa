#!/bin/sh
# stop.sh [BUILD_DIR]: stops what ./tools/run.sh started for that build
# folder (build-release by default): the service manager and the agent it
# started, the desktop program and the ssh-agent; removes the runtime folder
# run.sh made. Each process is signalled by the pid run.sh recorded, and only
# while that pid still runs the program run.sh started (a pid may be reused).
# Safe to run again: what is not running is skipped. Exit status 1 when a
# process had to be killed (it did not end on SIGTERM within 10 s).
set -eu
status=0
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-${BUILD_DIR:-$ROOT/build-release}}
[ -d "$BUILD" ] || exit 0
BUILD=$(cd "$BUILD" && pwd)

# runs PID PROGRAM: whether PID is alive and executes PROGRAM (or the copy
# of it that a rebuild has since replaced).
runs() {
  [ -n "$1" ] || return 1
  exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
  [ "${exe% (deleted)}" = "$(readlink -f "$2" 2>/dev/null)" ]
}
pid_in() { cat "$1" 2>/dev/null || true; }
# wait_gone NAME PID: up to 10 s for PID to end, then SIGKILL.
wait_gone() {
  waited=0
  while [ -d "/proc/$2" ] && [ "$waited" -lt 200 ]; do
    sleep 0.05
    waited=$((waited + 1))
  done
  if [ -d "/proc/$2" ]; then
    echo "stop.sh: $1 (pid $2) did not end on SIGTERM; killing it" >&2
    kill -KILL "$2" 2>/dev/null || true
    status=1
  else
    echo "stopped $1 (pid $2)"
  fi
}
# stop NAME PID: SIGTERM, then wait_gone.
stop() {
  kill "$2" 2>/dev/null || true
  wait_gone "$1" "$2"
}

AGENT="$BUILD/Tavio Files Companion.app/Contents/MacOS/Tavio Files Companion"
MANAGER="$BUILD/companion-service-manager"

# The manager ends its agent on SIGTERM; the agent's pid is asked first so
# that it is waited for too.
manager=$(pid_in "$BUILD/service-manager.pid")
if runs "$manager" "$MANAGER"; then
  agent=""
  if [ -f "$BUILD/agent.env" ]; then
    # shellcheck disable=SC1091
    agent=$(. "$BUILD/agent.env" && "$BUILD/launchctl" print "gui/$(id -u)/es.quillorbit.tavio.companion" 2>/dev/null |
      sed -n 's/^[[:space:]]*pid = \([0-9]*\)$/\1/p')
  fi
  runs "$agent" "$AGENT" || agent=""
  stop "service manager" "$manager"
  [ -z "$agent" ] || wait_gone agent "$agent"
fi
rm -f "$BUILD/service-manager.pid"
# An agent started by hand (an earlier run.sh started it so).
agent=$(pid_in "$BUILD/agent.pid")
if runs "$agent" "$AGENT"; then stop agent "$agent"; fi
rm -f "$BUILD/agent.pid"

desktop=$(pid_in "$BUILD/desktop.pid")
if runs "$desktop" "$BUILD/companion-desktop"; then stop "desktop program" "$desktop"; fi
rm -f "$BUILD/desktop.pid"

ssh_agent=$(pid_in "$BUILD/ssh-agent.pid")
if [ -n "$ssh_agent" ] && runs "$ssh_agent" "$(command -v ssh-agent || echo /usr/bin/ssh-agent)"; then
  stop ssh-agent "$ssh_agent"
fi
rm -f "$BUILD/ssh-agent.pid" "$BUILD/ssh-agent.sock"

# The runtime folder run.sh made (when the shell had none): its sockets and
# the manager's registrations.
made=$(cat "$BUILD/runtime-dir.made" 2>/dev/null || true)
case "$made" in
  /tmp/companion-run.*) rm -rf "$made" ;;
esac
rm -f "$BUILD/runtime-dir.made"
exit "$status"
