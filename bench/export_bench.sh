#!/usr/bin/env bash
# Export benchmark: VeltoOut packing 10,000 new messages from an area of
# 1,000,000 messages and from an area of 10,000, beside crashmail scanning
# *.msg areas that hold the same 10,000 messages.
#
#   bench/export_bench.sh [--reps N] [--total N] [--new N] [--keep]
#
# Builds a Release tree (in $VELTO_BENCH_BUILD or build-bench), generates the
# boards in a temporary directory (BENCH_DIR to choose it), and runs each
# export N times (default 5) from the same starting state, reporting the best
# time. The files are in the page cache after generation, so the figures are
# those of a warm cache: what a board sees when its mail run follows the board
# software's writes.
# Exit code 1 when the two VeltoOut times differ by more than 20%.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
. "$src/bench/lib.sh"

reps=5
total=1000000
fresh=10000
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --reps) reps=$2; shift 2 ;;
    --total) total=$2; shift 2 ;;
    --new) fresh=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--reps N] [--total N] [--new N] [--keep]" >&2; exit 2 ;;
  esac
done

build=${VELTO_BENCH_BUILD:-$src/build-bench}
bench_build VeltoOut gen_msgbase
out_bin="$build/VeltoOut"
gen_bin="$build/bench/gen_msgbase"

bench_workdir export "${BENCH_DIR:-}"
echo "== boards in $work"

# A board with one echo area (number 3) holding the generated messages.
make_board() {  # dir total new
  local d=$1
  bench_export_board "$d"
  "$gen_bin" velto "$d" 3 "$2" "$3"
  cp "$d/POINTERS.IDX" "$d/POINTERS.START"
}

now_ns() { date +%s%N; }

# Best of $reps runs of VeltoOut on a board, each from the generated state.
time_velto() {  # dir -> prints nanoseconds
  local d=$1 best=0 t0 t1 dt i
  for ((i = 0; i < reps; i++)); do
    rm -f "$d"/OUTBOUND/* "$d"/MSGBASE/*.LNK "$d/VELTO.LOG"
    cp "$d/POINTERS.START" "$d/POINTERS.IDX"
    t0=$(now_ns)
    (cd "$d" && "$out_bin" >/dev/null) || true
    t1=$(now_ns)
    dt=$((t1 - t0))
    if [ "$best" = 0 ] || [ "$dt" -lt "$best" ]; then best=$dt; fi
  done
  echo "$best"
}

check_packet() {  # dir
  local d=$1 pkt
  pkt=$(ls "$d"/OUTBOUND/*.PKT 2>/dev/null | head -1)
  if [ -z "$pkt" ]; then echo "no packet written in $d" >&2; exit 2; fi
  if ! grep -q "Export: *$fresh Last" "$d/VELTO.LOG"; then
    echo "VeltoOut did not export all $fresh messages in $d:" >&2
    cat "$d/VELTO.LOG" >&2
    exit 2
  fi
  stat -c %s "$pkt"
}

rate() { awk -v n="$1" -v ns="$2" 'BEGIN { printf "%.0f", n / (ns / 1e9) }'; }
ms() { awk -v ns="$1" 'BEGIN { printf "%.1f", ns / 1e6 }'; }

echo "== generate: $total messages ($fresh new), and $fresh all new"
make_board "$work/big" "$total" "$fresh"
make_board "$work/small" "$fresh" "$fresh"

echo "== VeltoOut, best of $reps"
big_ns=$(time_velto "$work/big")
big_size=$(check_packet "$work/big")
small_ns=$(time_velto "$work/small")
small_size=$(check_packet "$work/small")
if [ "$big_size" != "$small_size" ]; then
  echo "packets differ in size: $big_size and $small_size bytes" >&2
  exit 2
fi

cm_ns=""
if command -v crashmail >/dev/null; then
  echo "== crashmail SCAN, best of $reps"
  cm=$work/crashmail
  rm -rf "$cm"
  bench_scan_prefs "$cm"
  best=0
  for ((i = 0; i < reps; i++)); do
    rm -rf "$cm/msg/echo1" "$cm"/out/* "$cm"/pkt/* "$cm"/tmp/*
    "$gen_bin" msg "$cm/msg/echo1" "$fresh"
    sync -f "$cm/msg" 2>/dev/null || true
    t0=$(now_ns)
    (cd "$cm" && crashmail SETTINGS "$cm/cm.prefs" SCAN >"$cm/scan.out" 2>&1) || true
    t1=$(now_ns)
    dt=$((t1 - t0))
    if [ "$best" = 0 ] || [ "$dt" -lt "$best" ]; then best=$dt; fi
  done
  exported=$(sed -n 's/^\([0-9][0-9]*\) messages exported.*/\1/p' "$cm/scan.out")
  if [ "$exported" != "$fresh" ]; then
    echo "crashmail exported '${exported:-nothing}' of $fresh messages:" >&2
    cat "$cm/scan.out" >&2
    exit 2
  fi
  cm_ns=$best
else
  echo "== crashmail not installed: no comparison"
fi

echo
echo "== export of $fresh new messages (packet $big_size bytes)"
printf '%-42s %10s %12s\n' "run" "ms" "msgs/s"
printf '%-42s %10s %12s\n' "VeltoOut, area of $total" "$(ms "$big_ns")" "$(rate "$fresh" "$big_ns")"
printf '%-42s %10s %12s\n' "VeltoOut, area of $fresh" "$(ms "$small_ns")" "$(rate "$fresh" "$small_ns")"
if [ -n "$cm_ns" ]; then
  printf '%-42s %10s %12s\n' "crashmail SCAN of $fresh *.msg" "$(ms "$cm_ns")" "$(rate "$fresh" "$cm_ns")"
  slow=$big_ns
  [ "$small_ns" -gt "$slow" ] && slow=$small_ns
  awk -v c="$cm_ns" -v v="$slow" 'BEGIN { printf "ratio VeltoOut (slower of the two) / crashmail: %.2fx (target 3x)\n", c / v }'
fi
awk -v a="$big_ns" -v b="$small_ns" 'BEGIN {
  hi = a > b ? a : b; lo = a > b ? b : a
  d = (hi - lo) / lo * 100
  printf "big area / small area: %.1f%% apart (limit 20%%)\n", d
  exit d > 20 ? 1 : 0 }'
