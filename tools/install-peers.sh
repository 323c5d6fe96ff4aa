#!/bin/sh
# Installs the Debian packages of the real peers the remote-storage tests run
# against: rclone (and its FUSE mount), an sshd and ssh client on loopback,
# ps, killall (psmisc), and git (repository status). Safe to run again: apt-get skips what is
# already there.
set -eu
exec "$(dirname "$0")/apt-install.sh" rclone fuse3 openssh-server openssh-client procps git psmisc
