#!/usr/bin/env bash
# A whole mail round on a copy of the sample board (examples/board):
#   GAZER on the hub's packets, VeltoIn, its log, what landed in each area,
#   VeltoOut, GAZER on the packet for the hub.
# Builds first (CMake preset "default", in build/). Installs nothing.
set -euo pipefail
cd "$(dirname "$0")"
src=$(pwd)

# What the build needs; say what is missing instead of failing halfway.
missing=()
command -v cmake >/dev/null || missing+=("cmake")
command -v c++ >/dev/null || command -v g++ >/dev/null || missing+=("g++")
[ -e /usr/include/gtest/gtest.h ] || [ -e /usr/local/include/gtest/gtest.h ] || missing+=("libgtest-dev libgmock-dev")
if [ ${#missing[@]} -gt 0 ]; then
  echo "demo.sh: missing: ${missing[*]}"
  echo "         on Debian: apt-get install ${missing[*]}   (./test.sh installs them when run as root)"
  exit 2
fi

jobs=$(nproc 2>/dev/null || echo 2)
if [ -t 1 ] && [ -z "${NO_COLOR:-}" ]; then
  step() { printf '\n\033[1m==== %s\033[0m\n' "$*"; }
else
  step() { printf '\n==== %s\n' "$*"; }
fi

step "Building (cmake --preset default, build/)"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target VeltoOut VeltoIn GAZER velto-dump >/dev/null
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
for n in 1 2 3 4 5; do
  printf 'area %s: %s messages\n' "$n" $(( $(stat -c %s "MSGBASE/$n.MES") / 256 ))
done

step "GAZER INBOUND/*.PKT: the packets the mailer received from the hub"
"$bin/GAZER" 'INBOUND/*.PKT'

step "VeltoIn: file the hub's packets into the message base"
run "$bin/VeltoIn"

step "VELTO.LOG after VeltoIn"
cat VELTO.LOG

step "What is left in INBOUND (packets for other systems stay)"
ls -l INBOUND

step "The message areas now (velto-dump area MSGBASE <n>: number, date, from, to, subject, first lines)"
for n in 1 2 3 4 5; do
  tag=$(awk -v n="$n" 'tolower($1)=="[areas]"{on=1;next} tolower($1)=="[areas:end]"{on=0} on && $2==n {print $1}' VELTO.CFG)
  echo
  echo "---------------- $tag"
  "$dump" area MSGBASE "$n" 2 || true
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
  "$dump" msg "$f" | sed -n 's/^fromUserName: "\(.*\)".*/from "\1"/p; s/^toUserName: "\(.*\)".*/to "\1"/p; s/^subject: "\(.*\)".*/subject "\1"/p' | paste -sd' '
done

step "Done"
cat <<EOF
The board is in $board
  VELTO.CFG            the settings (every key commented)
  VELTO.LOG            the log of both runs
  MSGBASE/             the message base;  $dump area $board/MSGBASE 3
  OUTBOUND/            the packet for the hub;  $bin/GAZER '$board/OUTBOUND/*.PKT'
  MAILER/              stored netmail for the mailer
  INBOUND/             what VeltoIn left (a packet for another board)
Run the programs again from inside it (cd $board; $bin/VeltoOut) to see a
round with nothing to do. Remove it with: rm -r $work
EOF
