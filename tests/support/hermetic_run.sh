#!/bin/sh
# Runs a command with a home of its own: a fresh folder with empty rc files and the
# XDG folders inside it, removed afterwards, and without the variables that make
# shells and tools read files from elsewhere on the machine. For test programs that
# are no gtest program (whose main does the same); npm and npx keep their logs and
# update checks in it instead of the real home.
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/qmt-home-XXXXXX")
trap 'rm -rf "$home"' EXIT
chmod 755 "$home"
: >"$home/.bashrc"
: >"$home/.profile"
mkdir -p "$home/.config" "$home/.cache" "$home/.local/share" "$home/.local/state" "$home/.run"
chmod 700 "$home/.run"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
  XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/.run"
unset BASH_ENV ENV ZDOTDIR INPUTRC HISTFILE PROMPT_COMMAND SSH_AUTH_SOCK SSH_AGENT_PID DBUS_SESSION_BUS_ADDRESS
for name in $(env | sed -n 's/^\(PYENV_[A-Za-z0-9_]*\)=.*/\1/p; s/^\(VIRTUAL_ENV[A-Za-z0-9_]*\)=.*/\1/p'); do
  unset "$name"
done
"$@"
