#!/bin/sh
# Installs the Debian packages of the real peers the remote-storage tests run
# against: rclone (and its FUSE mount), an sshd and ssh client on loopback,
# and ps. Safe to run again: apt-get skips what is already there.
set -eu
PACKAGES="rclone fuse3 openssh-server openssh-client procps"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update -qq
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
