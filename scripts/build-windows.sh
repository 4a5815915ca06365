#!/usr/bin/env bash
# The Windows build: cross-compiles for 64-bit Windows with mingw-w64 the libraries
# Debian has no mingw build of (scripts/windows-deps.sh, cached outside the clone), then
# qmt.exe and the test programs of the modules, runs the tests under Wine, writes
# dist/quillmate-windows-x64.zip, and runs the whole program under Wine
# (tests/win32/whole_program.mjs). Installs the cross compiler, Wine and the build tools
# when missing, builds in build/windows, and runs the test programs in a Wine prefix and a
# HOME of the run's own, both removed at the end.
# Usage: scripts/build-windows.sh [gtest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++-mingw-w64-x86-64-posix wine64 googletest cmake ninja-build
  libgcrypt-mingw-w64-dev libz-mingw-w64-dev libboost1.81-dev nlohmann-json3-dev libfmt-dev
  dpkg-dev make gcc perl python3 python3-six unicode-data tcl zip)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# The whole-program test runs on Node (the front end's, or Debian's).
command -v node >/dev/null 2>&1 || missing+=(nodejs)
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
mkdir -p "$build"
scripts/windows-deps.sh "$build/deps.txt"
deps=$(paste -sd ';' "$build/deps.txt")
# Every module, and the program.
modules="platform;core;shell;llm;attach;browser;mcp;agent;term;http;desktop"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DQMT_MODULES= -DQMT_WINDOWS_DEPS="$deps" -DQMT_TESTS=ON \
  -DQMT_GTEST_SOURCE="$gtest_source" "${launcher[@]}" >/dev/null
# The program, and the test programs of the modules with tests that run here.
targets=(qmt qmt_test_child)
tests=()
IFS=';' read -r -a names <<< "$modules"
for m in "${names[@]}"; do
  if ninja -C "$build" -t query "qmt_${m}_tests" >/dev/null 2>&1; then tests+=("qmt_${m}_tests"); fi
done
ninja -C "$build" -j "${QMT_WINDOWS_JOBS:-$(nproc)}" "${targets[@]}" "${tests[@]}"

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
status=0
for t in "${tests[@]}"; do
  echo "build-windows: $t"
  "$wine" "$build/$t.exe" --gtest_color=no "$@" || status=1
done

# The zip: qmt.exe, stripped, needs only the DLLs of Windows itself (everything else is
# linked in); a DLL outside this list would have to be shipped beside it.
system_dlls='^(advapi32|bcrypt|crypt32|iphlpapi|kernel32|msvcrt|mswsock|ole32|secur32|shell32|user32|ws2_32|userenv|gdi32|oleaut32|comdlg32|winspool|uuid)\.dll$'
foreign=$(x86_64-w64-mingw32-objdump -p "$build/qmt.exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | grep -Ev "$system_dlls" || true)
if [ -n "$foreign" ]; then
  echo "build-windows: qmt.exe needs DLLs that are not shipped: $foreign" >&2
  exit 1
fi
mkdir -p dist "$run/zip/quillmate"
x86_64-w64-mingw32-strip -o "$run/zip/quillmate/qmt.exe" "$build/qmt.exe"
cp README.md "$run/zip/quillmate/"
rm -f dist/quillmate-windows-x64.zip
(cd "$run/zip" && zip -qr -9 "$OLDPWD/dist/quillmate-windows-x64.zip" quillmate)
echo "build-windows: dist/quillmate-windows-x64.zip ($(stat -c %s dist/quillmate-windows-x64.zip) bytes)"

# The whole program under Wine, in a network namespace, prefix and home of its own.
echo "build-windows: whole program"
node tests/win32/whole_program.mjs "$wine" "$build/qmt.exe" || status=1
exit $status
