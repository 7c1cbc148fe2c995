#!/usr/bin/env bash
# Instructions, not seconds: VeltoIn and VeltoOut of this build and of
# another one (DIR with VeltoIn, VeltoOut) counted by callgrind on the same
# boards. A count does not move with the load of a shared machine, so the
# ratio of two builds says whether a change made the work heavier even where
# perf_bench.sh's times are too noisy to tell 5 % apart. It leaves out what
# a count cannot see (waits for the disk, the page cache), so it goes beside
# perf_bench.sh, not instead of it.
#
#   bench/insn_bench.sh --against DIR [--messages N] [--keep] [WORKDIR]
#
#   import:  N messages (default 20,000) over 10 areas of 1,000 old ones;
#   history: the same packet into areas of 20,000 old messages with a link
#            record each;
#   export:  10,000 new messages from an area of 10,000 and from one of 100,000.
# Prints each count and the ratio this build / DIR. Needs valgrind.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTO_BENCH_BUILD:-$src/build-bench}
. "$src/bench/lib.sh"
keep=0
work=""
against=""
messages=20000
while [ $# -gt 0 ]; do
  case "$1" in
    --against) against=$(cd "$2" && pwd); shift 2 ;;
    --messages) messages=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) work=$1; shift ;;
  esac
done
[ -n "$against" ] || { echo "--against DIR is needed (another build's VeltoIn and VeltoOut)" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind is not installed (Debian package valgrind)" >&2; exit 1; }

bench_build VeltoIn VeltoOut gen_packet gen_msgbase
bench_gen_packet
genmb=$build/bench/gen_msgbase
bench_workdir insn "$work"

echo "== generate under $work"
"$gen" "$work/imp" --messages "$messages" --areas 10 --existing 1000 --no-crashmail >/dev/null
"$gen" "$work/hist" --messages "$messages" --areas 10 --existing 20000 --bare-old --no-crashmail >/dev/null
for board in "es 10000" "eb 100000"; do
  set -- $board
  bench_export_board "$work/$1"
  "$genmb" velto "$work/$1" 3 "$2" 10000 >/dev/null
  cp "$work/$1/POINTERS.IDX" "$work/$1/POINTERS.START"
done

# count PROGRAM DIR: the instructions callgrind collected for one run in DIR.
count() {
  local out
  out=$(cd "$2" && valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" 2>&1 >/dev/null || true)
  echo "$out" | awk '/Collected :/ { print $NF }' | tail -1
}

veltoin_count() {  # program board-template
  rm -rf "$work/run"
  cp -a "$2" "$work/run"
  cp "$(dirname "$2")/toss.pkt" "$work/run/INBOUND/00000001.PKT"
  count "$1" "$work/run"
  [ ! -e "$work/run/INBOUND/00000001.PKT" ] || { echo "$1 kept the packet" >&2; cat "$work/run/VELTO.LOG" >&2; exit 1; }
}

veltoout_count() {  # program board
  local d=$2
  rm -f "$d"/OUTBOUND/* "$d"/MSGBASE/*.LNK "$d"/MSGBASE/*.MID "$d/VELTO.LOG"
  cp "$d/POINTERS.START" "$d/POINTERS.IDX"
  count "$1" "$d"
  grep -q "Export: *10000 Last" "$d/VELTO.LOG" || { echo "$1 did not export 10,000 messages" >&2; exit 1; }
}

printf '%-14s %15s %15s %7s\n' run this other ratio
row() {  # name this other
  awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%-14s %15d %15d %7.3f\n", n, a, b, a / b }'
}
row import "$(veltoin_count "$build/VeltoIn" "$work/imp/board")" "$(veltoin_count "$against/VeltoIn" "$work/imp/board")"
row history "$(veltoin_count "$build/VeltoIn" "$work/hist/board")" "$(veltoin_count "$against/VeltoIn" "$work/hist/board")"
row export_small "$(veltoout_count "$build/VeltoOut" "$work/es")" "$(veltoout_count "$against/VeltoOut" "$work/es")"
row export_big "$(veltoout_count "$build/VeltoOut" "$work/eb")" "$(veltoout_count "$against/VeltoOut" "$work/eb")"
