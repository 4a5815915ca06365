#!/usr/bin/env bash
# Installs the Debian packages Quillmate needs (only those missing), then configures
# and builds one build type. Usage: scripts/setup.sh [debug|release]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build ccache pkg-config git curl ca-certificates
  libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libssl-dev
  libre2-dev libsqlite3-dev libpq-dev libssh-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  postgresql-15 openssh-server openssh-client tinyproxy wrk sqlite3
  libwebkit2gtk-4.1-dev xvfb xauth xdotool x11-utils imagemagick dbus-x11 libx11-dev
  sox ffmpeg chromium
  clang libclang-rt-14-dev
  procps vim
  dpkg-dev iproute2 util-linux
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js and npm build the front end; a machine may carry them outside Debian's packages.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  # Package scripts must not start services (sshd, postgresql, tinyproxy) on install;
  # the tests start their own instances on loopback.
  printf '#!/bin/sh\nexit 101\n' > /tmp/qmt-policy-rc.d
  chmod +x /tmp/qmt-policy-rc.d
  $sudo cp /tmp/qmt-policy-rc.d /usr/sbin/policy-rc.d
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  $sudo rm -f /usr/sbin/policy-rc.d
fi

type=${1:-release}
case "$type" in
  debug)   dir=build/debug;   cmake_type=Debug;   tests=ON ;;
  release) dir=build/release; cmake_type=Release; tests=OFF ;;
  *) echo "setup: unknown build type $type" >&2; exit 2 ;;
esac

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$cmake_type" -DQMT_TESTS="$tests" "${launcher[@]}" >/dev/null
# The tests start MCP servers from npm (and the reference client the benchmark compares
# with); npm ci only when node_modules is missing or older than the lock file.
if [ "$tests" = ON ]; then
  lock=tests/mcp/package-lock.json
  if [ ! -f tests/mcp/node_modules/.package-lock.json ] || [ $lock -nt tests/mcp/node_modules/.package-lock.json ]; then
    npm ci --prefix tests/mcp --no-audit --no-fund --loglevel=error
  fi
fi
cmake --build "$dir"
