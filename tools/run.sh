#!/bin/sh
# Builds the Release bundle in build-release (its own folder: the tests build
# another type in build), signs the companion and the development client with
# a development signing root, starts the agent on its named service trusting
# that root, and calls it with the command-line client.
#
# The agent gets what the platform would give it: a system root
# (BUILD/system-root) whose fixed tools lead to this machine's (Debian keeps
# umount in /bin), and an empty ssh-agent (SSH_AUTH_SOCK) for rclone's SFTP
# logins by password.
#
# The agent runs in the background; its log is BUILD/agent.log. It ends by
# itself 60 s after its last client left, or cleanly on SIGTERM or SIGINT
# (sessions torn down, socket removed): kill "$(cat BUILD/agent.pid)".
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build-release}
"$ROOT/tools/install-deps.sh"
"$ROOT/tools/install-peers.sh"
"$ROOT/tools/build.sh" "$BUILD" -DCMAKE_BUILD_TYPE=Release
TRUST=$("$ROOT/tools/dev-sign.sh" "$BUILD" | tail -n 1)
AGENT="$BUILD/Tavio Files Companion.app/Contents/MacOS/Tavio Files Companion"
CTL="$BUILD/companionctl"

export COMPANION_TRUST_STORE="$TRUST"
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR=$(mktemp -d /tmp/companion-run.XXXXXX)
  export XDG_RUNTIME_DIR
fi
# A previous agent of this folder would hold the socket.
if [ -f "$BUILD/agent.pid" ] && kill -0 "$(cat "$BUILD/agent.pid")" 2>/dev/null; then
  kill "$(cat "$BUILD/agent.pid")" 2>/dev/null || true
  sleep 0.2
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
# What the administrator runs of the uninstaller and the launch items call.
link_tool bin/mv /bin/mv /usr/bin/mv
link_tool usr/sbin/chown /usr/sbin/chown /bin/chown /usr/bin/chown
link_tool bin/chmod /bin/chmod /usr/bin/chmod
link_tool usr/bin/find /usr/bin/find /bin/find
export COMPANION_SYSTEM_ROOT="$SYSROOT"

# The ssh-agent of an earlier run goes with its agent.
if [ -f "$BUILD/ssh-agent.pid" ]; then
  kill "$(cat "$BUILD/ssh-agent.pid")" 2>/dev/null || true
  rm -f "$BUILD/ssh-agent.pid"
fi
SSH_AUTH_SOCK="$BUILD/ssh-agent.sock"
rm -f "$SSH_AUTH_SOCK"
ssh-agent -D -a "$SSH_AUTH_SOCK" >/dev/null 2>&1 &
echo "$!" >"$BUILD/ssh-agent.pid"
export SSH_AUTH_SOCK

"$AGENT" --agent >>"$BUILD/agent.log" 2>&1 &
AGENT_PID=$!
echo "$AGENT_PID" >"$BUILD/agent.pid"
for _ in $(seq 1 100); do
  "$CTL" helloWithReply: >/dev/null 2>&1 && break
  sleep 0.05
done
echo "agent pid $AGENT_PID on $XDG_RUNTIME_DIR (trust store $TRUST; log $BUILD/agent.log)"
echo "\$ companionctl helloWithReply:"
"$CTL" helloWithReply:
echo "\$ companionctl rcloneInstalledWithReply:"
"$CTL" rcloneInstalledWithReply:
echo "\$ companionctl rcloneRemotesWithReply:"
"$CTL" rcloneRemotesWithReply:
echo "\$ companionctl --list | head -3"
"$CTL" --list | head -n 3
# What a later shell needs to call this agent: where its socket is, and the
# trust store the client checks the agent's signature against.
printf "export XDG_RUNTIME_DIR='%s'\nexport COMPANION_TRUST_STORE='%s'\n" "$XDG_RUNTIME_DIR" "$TRUST" >"$BUILD/agent.env"
echo "The agent exits about 60 s after the last client; call it again with:"
echo "  . \"$BUILD/agent.env\"; \"$CTL\" rcloneInstalledWithReply:"
echo "Stop it with: kill $AGENT_PID (and its ssh-agent: kill $(cat "$BUILD/ssh-agent.pid"))"
