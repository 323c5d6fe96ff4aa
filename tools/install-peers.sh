#!/bin/sh
# Installs the Debian packages of the real peers the remote-storage tests run
# against: rclone (and its FUSE mount), an sshd and ssh client on loopback,
# and ps; for the updater's tests, a session bus, the certificate tool of
# the HTTPS update server and squashfs images for its disk images. Safe to
# run again: apt-get skips what is already there.
set -eu
exec "$(dirname "$0")/apt-install.sh" rclone fuse3 openssh-server openssh-client procps \
  dbus-daemon openssl squashfs-tools mount
