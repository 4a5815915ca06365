#!/usr/bin/env bash
# The Windows build: cross-compiles the platform layer and its tests for 64-bit Windows
# with mingw-w64 and runs the tests under Wine. Installs the cross compiler and Wine
# when missing, builds in build/windows, and runs the test program in a Wine prefix and
# a HOME of the run's own, both removed at the end.
# Usage: scripts/build-windows.sh [gtest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++-mingw-w64-x86-64-posix wine64 googletest cmake ninja-build)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "build-windows: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Wine's loader and server are installed outside PATH.
wine=$(dpkg -L wine64 | grep '/wine64$' | head -n1)
wineserver=$(dpkg -L wine64 | grep '/wineserver64$' | head -n1)
gtest_source=$(dpkg -L googletest | grep '/src/googletest$' | head -n1)

build=build/windows
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DQMT_PLATFORM_ONLY=ON -DQMT_TESTS=ON -DQMT_GTEST_SOURCE="$gtest_source" "${launcher[@]}" >/dev/null
ninja -C "$build" -j "${QMT_WINDOWS_JOBS:-$(nproc)}" qmt_platform_tests qmt_test_child

run=$(mktemp -d)
cleanup() {
  # Ends this prefix's server (and nothing else's), then removes the prefix.
  WINEPREFIX="$run/prefix" "$wineserver" -k 2>/dev/null || true
  WINEPREFIX="$run/prefix" "$wineserver" -w 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT
mkdir -p "$run/home"
export WINEPREFIX="$run/prefix" HOME="$run/home" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The program's output is the tests' report; Wine's own first-start messages are not.
"$wine" wineboot --init >/dev/null 2>&1
"$wine" "$build/qmt_platform_tests.exe" --gtest_color=no "$@"
