#!/bin/sh
# Runs a command under a private session bus whose Secret Service is a gnome-keyring, unlocked with
# an empty password line, in a temporary home; the home goes when the command ends.
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/velmo-keyring.XXXXXX")
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -m 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL DISPLAY WAYLAND_DISPLAY
status=0
dbus-run-session -- sh -c \
  'printf "\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' \
  keyring "$@" || status=$?
exit "$status"
