#!/usr/bin/env bash
# Builds the Debian package from the Release build and checks it as a user would meet
# it: installed with apt-get, the installed launcher started without a display as a
# fresh user with a fresh HOME, in a network namespace of its own (so nothing else on
# this machine's 127.0.0.1:7005 is touched). It must answer on 7005, write only under
# that user's data folder, serve its assets compressed with the caching headers, and
# `dpkg -r` must remove the program and leave the user's data.
# Needs root (or sudo) for apt-get, the test user and the namespace.
# Usage: scripts/package_test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

scripts/setup.sh release
(cd build/release && cpack -G DEB >/dev/null)
deb=$(ls -t "$root"/build/release/quillmate_*.deb | head -n1)
echo "package: $deb"
dpkg-deb -I "$deb" | sed -n 's/^ \(Depends\|Recommends\):/  \1:/p'

user=qmt-pkg-test-$$
work=$(mktemp -d /tmp/qmt-package-test.XXXXXX)
home=$work/home
pid_file=$work/pid
cleanup() {
  if [ -s "$pid_file" ]; then $sudo kill -KILL "$(cat "$pid_file")" 2>/dev/null || true; fi
  $sudo userdel "$user" 2>/dev/null || true
  $sudo dpkg -P quillmate >/dev/null 2>&1 || true
  $sudo rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "package test: $*" >&2
  [ -f "$work/out" ] && sed 's/^/  program: /' "$work/out" >&2
  exit 1
}

DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
[ -x /usr/bin/quillmate ] || fail "no /usr/bin/quillmate after install"
for f in /usr/share/applications/quillmate.desktop /usr/share/metainfo/app.quillmate.Quillmate.metainfo.xml \
         /usr/share/man/man1/quillmate.1.gz /usr/share/icons/hicolor/64x64/apps/quillmate.png; do
  [ -f "$f" ] || fail "missing $f"
done
/usr/lib/quillmate/qmt --version | grep -q '^Quillmate 0.0.1 (commit [0-9a-f]' || fail "--version"

chmod 755 "$work"
mkdir -p "$home"
$sudo useradd --no-create-home --home-dir "$home" --shell /bin/bash "$user"
mkdir -p "$work/run"
$sudo chown "$user" "$home" "$work/run"
touch "$work/started"

# Inside the namespace: loopback up, the launcher as the test user with nothing of this
# environment but PATH and HOME, and the checks against it.
$sudo unshare --net -- bash -s "$user" "$home" "$work" <<'CHECKS' || fail "the installed program did not pass (see above)"
set -euo pipefail
user=$1 home=$2 work=$3
ip link set lo up
# The shell's pid becomes the program's (each step execs the next), so the stop below
# reaches the program itself.
runuser -u "$user" -- sh -c 'echo $$ >"$1/run/pid"; exec env -i PATH=/usr/bin:/bin HOME="$2" quillmate' sh "$work" "$home" \
  >"$work/out" 2>&1 &
runner=$!
for _ in $(seq 1 100); do [ -s "$work/run/pid" ] && break; sleep 0.05; done
cp "$work/run/pid" "$work/pid"
for _ in $(seq 1 600); do
  curl -sf -o /dev/null http://127.0.0.1:7005/ && break
  kill -0 "$runner" 2>/dev/null || { echo "the program ended at start-up"; exit 1; }
  sleep 0.1
done
curl -sf -D "$work/index.h" -o "$work/index.html" http://127.0.0.1:7005/ || { echo "no answer on 7005"; exit 1; }
grep -qi '^cache-control: no-cache' "$work/index.h" || { echo "index.html without no-cache"; exit 1; }
script=$(grep -o '/assets/[^"]*\.js' "$work/index.html" | head -n1 || true)
[ -n "$script" ] || { echo "no script named in index.html"; exit 1; }
for coding in br gzip; do
  curl -sf -D "$work/asset.h" -o "$work/asset" -H "Accept-Encoding: $coding" "http://127.0.0.1:7005$script"
  grep -qi "^content-encoding: $coding" "$work/asset.h" || { echo "$script not sent as $coding"; exit 1; }
  grep -qi '^cache-control: public, max-age=31536000, immutable' "$work/asset.h" || { echo "$script not immutable"; exit 1; }
done
kill -TERM "$(cat "$work/pid")"
wait "$runner" || { echo "the program did not end with status 0"; exit 1; }
CHECKS
: >"$pid_file"

data=$home/.local/share/quillmate
[ -f "$data/data/config/config.json" ] || fail "no settings in $data"
[ -f "$data/html/dist/spa/index.html" ] || fail "no front-end files in $data"
# Everything the program wrote is under the data folder: nothing else in HOME, and
# nothing of the test user's anywhere else on this file system.
stray=$(find "$home" -newer "$work/started" -not -type d -not -path "$data/*" -print)
[ -z "$stray" ] || fail "written outside the data folder: $stray"
stray=$($sudo find / /tmp /var/tmp /dev/shm -xdev \( -path /proc -o -path /sys \) -prune -o \
  -user "$user" -not -path "$home" -not -path "$home/*" -not -path "$work/run" -not -path "$work/run/*" -print 2>/dev/null | head)
[ -z "$stray" ] || fail "written outside HOME: $stray"

$sudo dpkg -r quillmate >/dev/null
[ ! -e /usr/bin/quillmate ] && [ ! -e /usr/lib/quillmate/qmt ] || fail "dpkg -r left the program"
[ -f "$data/data/config/config.json" ] && [ -f "$data/data/secret.key" ] || fail "dpkg -r removed the user's data"
echo "package test: passed ($deb)"
