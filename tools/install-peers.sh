#!/bin/sh
# Installs the real peers the tests run against: rclone (and its FUSE
# mount), an sshd and ssh client on loopback, ps, killall (psmisc), git
# (repository status), an S3 server from the npm registry; for the updater's
# tests, a session bus, the certificate tool of the HTTPS update server and
# squashfs images for its disk images. Safe to run again: apt-get skips what
# is already there, and npm runs only when the pinned server is not in place.
#
# The S3 server goes to a fixed prefix that the tests look in:
# ${COMPANION_PEERS_PREFIX:-/opt/companion-peers}/s3rver.
set -eu
HERE=$(dirname "$0")
"$HERE/apt-install.sh" rclone fuse3 openssh-server openssh-client procps git psmisc \
  dbus-daemon openssl squashfs-tools mount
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
