#!/bin/sh
# install-peers.sh [product|all]: installs the real peers the agent works
# with: rclone (and its FUSE mount), the ssh client, ps, killall (psmisc),
# git (repository status), umount (mount); `all` (the default) also those
# the tests run against: an sshd on loopback, an S3 server from the npm
# registry, and for the updater's tests a session bus, the certificate tool
# of the HTTPS update server and squashfs images for its disk images.
# Safe to run again: apt-get skips what is already there, and npm runs only
# when the pinned server is not in place.
#
# The S3 server goes to a fixed prefix that the tests look in:
# ${COMPANION_PEERS_PREFIX:-/opt/companion-peers}/s3rver.
set -eu
HERE=$(dirname "$0")
what=${1:-all}
case "$what" in
  product | all) ;;
  *)
    echo "usage: install-peers.sh [product|all]" >&2
    exit 2
    ;;
esac
"$HERE/apt-install.sh" rclone fuse3 openssh-client procps git psmisc mount
[ "$what" = product ] && exit 0

"$HERE/apt-install.sh" openssh-server dbus-daemon openssl squashfs-tools
# A node that came with its own npm (not Debian's) would clash with
# Debian's npm package: take Debian's pair only when either is missing.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  "$HERE/apt-install.sh" nodejs npm
fi

S3RVER_VERSION=3.7.1
PREFIX="${COMPANION_PEERS_PREFIX:-/opt/companion-peers}/s3rver"
installed=$(node -p 'require(process.argv[1]).version' "$PREFIX/node_modules/s3rver/package.json" 2>/dev/null || true)
if [ "$installed" != "$S3RVER_VERSION" ]; then
  SUDO=""
  if ! mkdir -p "$PREFIX" 2>/dev/null || [ ! -w "$PREFIX" ]; then
    SUDO="sudo"
    $SUDO mkdir -p "$PREFIX"
  fi
  $SUDO npm install --prefix "$PREFIX" --no-audit --no-fund --save-exact "s3rver@$S3RVER_VERSION"
fi
