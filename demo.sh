#!/usr/bin/env bash
# A whole mail round on a copy of the sample board (examples/board):
#   GAZER on the hub's packets, VeltoIn, its log, what landed in each area,
#   VeltoOut, GAZER on the packet for the hub.
# Builds first (CMake preset "default", in build/); as root, installs what the
# build lacks.
set -euo pipefail
cd "$(dirname "$0")"
src=$(pwd)

# What the build needs. Installed when we can (root with apt), as test.sh
# does; otherwise say what is missing instead of failing halfway.
find_missing() {
  missing=()
  command -v cmake >/dev/null || missing+=("cmake")
  command -v c++ >/dev/null || command -v g++ >/dev/null || missing+=("g++")
  [ -e /usr/include/archive.h ] || [ -e /usr/local/include/archive.h ] || missing+=("libarchive-dev")
}
find_missing
if [ ${#missing[@]} -gt 0 ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  echo "demo.sh: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null 2>&1 || true
  apt-get install -y -qq "${missing[@]}" >/dev/null 2>&1 || true
  find_missing
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "demo.sh: missing: ${missing[*]}"
  echo "         on Debian: apt-get install ${missing[*]}   (run ./demo.sh as root to install them)"
  exit 2
fi

jobs=$(nproc 2>/dev/null || echo 2)
if [ -t 1 ] && [ -z "${NO_COLOR:-}" ]; then
  step() { printf '\n\033[1m==== %s\033[0m\n' "$*"; }
else
  step() { printf '\n==== %s\n' "$*"; }
fi

step "Building (cmake --preset default, build/)"
buildlog=$(mktemp "${TMPDIR:-/tmp}/velto-demo-build.XXXXXX")
if ! { cmake --preset default &&
       cmake --build --preset default -j "$jobs" --target VeltoOut VeltoIn GAZER velto-dump; } >"$buildlog" 2>&1; then
  tail -n 40 "$buildlog"
  echo "demo.sh: the build failed (whole output: $buildlog)"
  exit 1
fi
rm -f "$buildlog"
echo "built: build/VeltoOut build/VeltoIn build/GAZER build/tools/velto-dump"
bin="$src/build"
dump="$bin/tools/velto-dump"
[ -x "$dump" ] || dump=$(find "$bin" -name velto-dump -type f -perm -u+x | head -n 1)

# The programs exit with 1 after a normal run; anything else is worth a word.
run() {
  local rc=0
  "$@" || rc=$?
  if [ "$rc" -ne 1 ]; then echo "(exit code $rc: see the log)"; fi
}

work=$(mktemp -d "${TMPDIR:-/tmp}/velto-demo.XXXXXX")
board="$work/board"
cp -r "$src/examples/board" "$board"
cd "$board"

step "The board: Lighthouse BBS 2:250/101, hub 2:250/1 (a copy of examples/board)"
ls -l INBOUND
# Area numbers and tags from the [Areas] section.
areas=$(awk 'tolower($1)=="[areas]"{on=1;next} tolower($1)=="[areas:end]"{on=0} on && $2+0>0 {print $2":"$1}' VELTO.CFG)
declare -A before
for a in $areas; do
  n=${a%%:*}
  before[$n]=$(( $(stat -c %s "MSGBASE/$n.MES") / 256 ))
  printf 'area %-2s %-12s %3s messages\n' "$n" "${a#*:}" "${before[$n]}"
done

step "GAZER INBOUND/*.PKT: the packets the mailer received from the hub"
"$bin/GAZER" 'INBOUND/*.PKT'

step "VeltoIn: file the hub's packets into the message base"
run "$bin/VeltoIn"

step "VELTO.LOG after VeltoIn"
cat VELTO.LOG

step "What is left in INBOUND (packets for other systems stay)"
ls -l INBOUND

step "What landed in each area (velto-dump area MSGBASE <n> <first new>- --lines 3)"
for a in $areas; do
  n=${a%%:*}
  echo
  echo "---------------- ${a#*:} (area $n)"
  # Only the messages VeltoIn added: those after the ones there before.
  "$dump" area MSGBASE "$n" "$(( before[$n] + 1 ))-" --lines 3 | awk '
    /^Area / { print; next }
    /^#[0-9]+ / { shown++ }
    { print }
    END { if (!shown) print "(nothing new)" }' || true
done

step "VeltoOut: pack the board's new local messages for the hub"
run "$bin/VeltoOut"

step "The packet for the hub: GAZER OUTBOUND/*.PKT"
"$bin/GAZER" 'OUTBOUND/*.PKT'

step "Stored netmail for the mailer (MAILER/*.MSG)"
ls -l MAILER
for f in MAILER/*.MSG; do
  [ -e "$f" ] || continue
  printf '%s: ' "$f"
  # The header's names and subject: enough to see who it is for.
  "$dump" msg "$f" | sed -n 's/^From: *\(.*\)/from \1;/p; s/^To: *\(.*\)/to \1;/p; s/^Subject: *\(.*\)/subject "\1"/p' | paste -sd' '
done

step "Done"
cat <<EOF
The board is in $board
  VELTO.CFG            the settings (every key commented)
  VELTO.LOG            the log of both runs
  MSGBASE/             the message base;  $dump area $board/MSGBASE 3 --lines 5
  OUTBOUND/            the packet for the hub;  $bin/GAZER '$board/OUTBOUND/*.PKT'
  MAILER/              stored netmail for the mailer
  INBOUND/             what VeltoIn left (a packet for another board)
Run the programs again from inside it (cd $board; $bin/VeltoOut) to see a
round with nothing to do. Remove it with: rm -r $work
EOF
