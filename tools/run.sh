#!/bin/sh
# Builds the product alone (Release, no tests: no test framework needed) in
# build-release, signs the companion and the development client with a
# development signing root, registers the agent with the service manager
# (BUILD/companion-service-manager, which also answers as launchctl) and
# calls it with the command-line client: the manager holds the agent's
# socket and starts the agent on a client's connection, as the platform
# does, so a call after the agent's idle exit starts it again.
#
# The agent gets what the platform would give it: a system root
# (BUILD/system-root) whose fixed tools lead to this machine's (Debian keeps
# umount in /bin), and an empty ssh-agent (SSH_AUTH_SOCK) for rclone's SFTP
# logins by password. The companion's rclone file gets the README's example
# remote, `disk` (type local), unless it has one.
#
# The desktop is the desktop program (COMPANION_DESKTOP=BUILD/desktop.sock)
# with the example scene of tools/desktop: an editor, pid 501, showing a Save
# sheet, and a Finder, pid 502, with two windows; the agent is trusted.
#
# What an earlier run started is stopped first; tools/stop.sh stops it all.
# The agent's log (and the manager's) is BUILD/agent.log.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build-release}
"$ROOT/tools/install-deps.sh" product
"$ROOT/tools/install-peers.sh" product
"$ROOT/tools/build.sh" "$BUILD" -DCMAKE_BUILD_TYPE=Release -DCOMPANION_TESTS=OFF
BUILD=$(cd "$BUILD" && pwd)
"$ROOT/tools/stop.sh" "$BUILD"
TRUST=$("$ROOT/tools/dev-sign.sh" "$BUILD" | tail -n 1)
APP="$BUILD/Tavio Files Companion.app"
CTL="$BUILD/companionctl"
LAUNCHCTL="$BUILD/launchctl"
LABEL=es.quillorbit.tavio.companion

export COMPANION_TRUST_STORE="$TRUST"
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR=$(mktemp -d /tmp/companion-run.XXXXXX)
  export XDG_RUNTIME_DIR
  echo "$XDG_RUNTIME_DIR" >"$BUILD/runtime-dir.made"
fi

SYSROOT="$BUILD/system-root"
# link_tool PATH-UNDER-ROOT CANDIDATE...: the first candidate that exists.
link_tool() {
  under=$1
  shift
  for candidate in "$@"; do
    if [ -x "$candidate" ]; then
      mkdir -p "$SYSROOT/$(dirname "$under")"
      ln -sfn "$candidate" "$SYSROOT/$under"
      return 0
    fi
  done
  echo "run.sh: no $under on this machine (tried $*)" >&2
}
link_tool sbin/umount /sbin/umount /bin/umount /usr/bin/umount
link_tool bin/ps /bin/ps /usr/bin/ps
link_tool usr/bin/ssh /usr/bin/ssh
link_tool usr/bin/rclone /usr/bin/rclone
# Restarting the recent-items service (and the name-cache flush) signal by name.
link_tool usr/bin/killall /usr/bin/killall /bin/killall
# What the administrator runs of the uninstaller and the launch items call.
link_tool bin/mv /bin/mv /usr/bin/mv
link_tool usr/sbin/chown /usr/sbin/chown /bin/chown /usr/bin/chown
link_tool bin/chmod /bin/chmod /usr/bin/chmod
link_tool usr/bin/find /usr/bin/find /bin/find
# git where the agent looks for an installed one.
link_tool usr/local/bin/git /usr/bin/git
export COMPANION_SYSTEM_ROOT="$SYSROOT"

sed -e "s|@AGENT@|$APP/Contents/MacOS/Tavio Files Companion|" -e "s|@HOME@|$HOME|" \
  "$ROOT/tools/desktop/example-scene.json" >"$BUILD/desktop-scene.json"
# Its output goes to a file: a program that kept run.sh's standard output
# would hold a pipe it writes to (./tools/run.sh | tee) open after it ends.
"$BUILD/companion-desktop" "$BUILD/desktop.sock" "$BUILD/desktop-scene.json" >"$BUILD/desktop.log" 2>&1 &
echo "$!" >"$BUILD/desktop.pid"
export COMPANION_DESKTOP="$BUILD/desktop.sock"
for _ in $(seq 1 100); do
  [ -S "$COMPANION_DESKTOP" ] && break
  sleep 0.05
done

SSH_AUTH_SOCK="$BUILD/ssh-agent.sock"
rm -f "$SSH_AUTH_SOCK"
ssh-agent -D -a "$SSH_AUTH_SOCK" >/dev/null 2>&1 &
echo "$!" >"$BUILD/ssh-agent.pid"
export SSH_AUTH_SOCK

# The README's example remote, in the companion's rclone file (its
# Application Support folder in the home folder the agent uses).
if [ -n "${COMPANION_RCLONE_DIR:-}" ]; then
  RCLONE_CONF="$COMPANION_RCLONE_DIR/rclone.conf"
else
  AGENT_HOME=${COMPANION_HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
  RCLONE_CONF="$AGENT_HOME/Library/Application Support/$LABEL/rclone/rclone.conf"
fi
if ! { [ -f "$RCLONE_CONF" ] && rclone listremotes --config "$RCLONE_CONF" 2>/dev/null | grep -qx 'disk:'; }; then
  (umask 077 && mkdir -p "$(dirname "$RCLONE_CONF")" && : >>"$RCLONE_CONF")
  rclone config create disk local --config "$RCLONE_CONF" >/dev/null
  echo "made the remote disk (type local) in $RCLONE_CONF"
fi

# The service manager: what it starts inherits its environment and its
# standard error. rclone's S3 client fails on any value of AWS_CA_BUNDLE
# (some machines set it for every tool), and the agent hands its
# environment to rclone.
ln -sfn companion-service-manager "$LAUNCHCTL"
env -u AWS_CA_BUNDLE "$BUILD/companion-service-manager" serve >>"$BUILD/agent.log" 2>&1 &
echo "$!" >"$BUILD/service-manager.pid"
for _ in $(seq 1 100); do
  [ -S "$XDG_RUNTIME_DIR/companion-service-manager" ] && break
  sleep 0.05
done
"$LAUNCHCTL" bootstrap "gui/$(id -u)" "$APP/Contents/Library/LaunchAgents/$LABEL.plist"

# What a later shell needs to call this agent: where its socket is, and the
# trust store the client checks the agent's signature against.
printf "export XDG_RUNTIME_DIR='%s'\nexport COMPANION_TRUST_STORE='%s'\n" "$XDG_RUNTIME_DIR" "$TRUST" >"$BUILD/agent.env"

# The first call starts the agent.
echo "\$ companionctl helloWithReply:"
"$CTL" helloWithReply:
AGENT_PID=$("$LAUNCHCTL" print "gui/$(id -u)/$LABEL" | sed -n 's/^[[:space:]]*pid = \([0-9]*\)$/\1/p')
echo "(the service manager, pid $(cat "$BUILD/service-manager.pid"), started the agent as pid $AGENT_PID" \
  "on $XDG_RUNTIME_DIR; trust store $TRUST; log $BUILD/agent.log)"
echo "\$ companionctl rcloneInstalledWithReply:"
"$CTL" rcloneInstalledWithReply:
echo "\$ companionctl rcloneRemotesWithReply:"
"$CTL" rcloneRemotesWithReply:
for call in "accessibilityWithPrompt:reply: false" "detectDialogWithPid:reply: 501" "finderFoldersWithReply:" \
  "navigateDialogWithPid:path:reply: 501 /tmp"; do
  echo "\$ companionctl $call"
  # shellcheck disable=SC2086
  "$CTL" $call
done
echo "\$ companionctl --list | head -3"
"$CTL" --list | head -n 3
STOP="$ROOT/tools/stop.sh"
[ "$BUILD" = "$ROOT/build-release" ] || STOP="$STOP '$BUILD'"
echo "The agent ends about 60 s after its last client; the next call starts it again, e.g. from another shell:"
echo "  . \"$BUILD/agent.env\"; \"$CTL\" rcloneInstalledWithReply:"
echo "Stop everything (service manager, agent, desktop program, ssh-agent) with: $STOP"
