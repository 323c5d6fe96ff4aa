#!/bin/sh
# Builds everything, signs the companion and the development client with a
# development signing root, starts the agent on its named service trusting
# that root, and calls it with the command-line client.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
"$ROOT/tools/install-deps.sh"
"$ROOT/tools/build.sh" "$BUILD" -DCMAKE_BUILD_TYPE=Release
TRUST=$("$ROOT/tools/dev-sign.sh" "$BUILD" | tail -n 1)
AGENT="$BUILD/Tavio Files Companion.app/Contents/MacOS/Tavio Files Companion"
CTL="$BUILD/Tavio Files Dev.app/Contents/MacOS/companionctl"

export COMPANION_TRUST_STORE="$TRUST"
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR=$(mktemp -d /tmp/companion-run.XXXXXX)
  export XDG_RUNTIME_DIR
fi
# The agent quits by itself 60 seconds after its last client left.
"$AGENT" --agent &
AGENT_PID=$!
for _ in $(seq 1 100); do
  "$CTL" helloWithReply: >/dev/null 2>&1 && break
  sleep 0.05
done
echo "agent pid $AGENT_PID on $XDG_RUNTIME_DIR (trust store $TRUST)"
echo "\$ companionctl helloWithReply:"
"$CTL" helloWithReply:
echo "\$ companionctl --list | head -3"
"$CTL" --list | head -n 3
echo "The agent exits about 60 s after the last client; call it again with:"
echo "  XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR COMPANION_TRUST_STORE=$TRUST \"$CTL\" helloWithReply:"
