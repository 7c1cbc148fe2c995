#!/usr/bin/env bash
# Link history benchmark: the same hub packet imported by VeltoIn into areas
# that hold few old messages and into areas that hold many, with link files
# holding a record for every old message; same run, same packet.
#
#   bench/link_history_bench.sh [--runs N] [--messages N] [--areas N] [--small N] [--big N]
#                               [--veltoin FILE] [--keep] [WORKDIR]
#
# Defaults: 10,000 messages over 5 areas, areas of 1,000 and of 200,000 old
# messages (headers only, so the big board stays a few hundred MB). Builds
# VeltoIn and the generator (Release, in $VELTO_BENCH_BUILD or build-bench),
# makes both boards, imports the big board's packet into a fresh copy of
# each board (best of N runs, default 3; sync before each), checks that every
# message went in and the link files kept every record, and prints the times,
# the ratio big / small (target <= 1.25) and VeltoIn's peak memory (target
# < 16 MiB). --veltoin times another build of VeltoIn (an older one, for a
# figure before a change); a link file it cuts is then only reported.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTO_BENCH_BUILD:-$src/build-bench}
. "$src/bench/lib.sh"
runs=3
messages=10000
areas=5
small=1000
big=200000
keep=0
work=""
other=""
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --messages) messages=$2; shift 2 ;;
    --areas) areas=$2; shift 2 ;;
    --small) small=$2; shift 2 ;;
    --big) big=$2; shift 2 ;;
    --veltoin) other=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) work=$1; shift ;;
  esac
done

bench_build VeltoIn gen_packet
veltoin=$build/VeltoIn
[ -n "$other" ] && veltoin=$(cd "$(dirname "$other")" && pwd)/$(basename "$other")
bench_gen_packet
bench_workdir links "$work"

echo "== generate under $work"
"$gen" "$work/small" --messages "$messages" --areas "$areas" --existing "$small" --bare-old --no-crashmail
"$gen" "$work/big" --messages "$messages" --areas "$areas" --existing "$big" --bare-old --no-crashmail
# The big board's packet for both: its MSGIDs are new to either board.
pkt=$work/big/toss.pkt
cat "$pkt" >/dev/null

bench_timer

lnk_bytes() { # total size of the link files of a board
  find "$1/MSGBASE" -maxdepth 1 -iname '*.lnk' -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }'
}

# run NAME: imports the packet into a fresh copy of board NAME, best of $runs;
# sets best_us and peak_kb.
run() {
  local name=$1 t0 t1 us kb
  best_us=""
  peak_kb=0
  for _ in $(seq "$runs"); do
    rm -rf "$work/run"
    cp -a "$work/$name/board" "$work/run"
    cp "$pkt" "$work/run/INBOUND/00000001.PKT"
    local before
    before=$(lnk_bytes "$work/run")
    sync
    t0=$(date +%s%N)
    if [ -n "$timer" ]; then
      (cd "$work/run" && "$timer" -f %M -o "$work/$name.rss" "$veltoin") >"$work/$name.out" 2>&1 || true
    else
      (cd "$work/run" && "$veltoin") >"$work/$name.out" 2>&1 || true
    fi
    t1=$(date +%s%N)
    if [ -e "$work/run/INBOUND/00000001.PKT" ]; then
      echo "VeltoIn kept the packet on the $name board" >&2
      cat "$work/run/VELTO.LOG" >&2
      exit 1
    fi
    local got
    got=$(awk '/Base#:/ { for (i = 1; i < NF; ++i) if ($i == "Messages:") n += $(i + 1) } END { print n + 0 }' \
          "$work/run/VELTO.LOG")
    if [ "$got" != "$messages" ]; then
      echo "VeltoIn imported $got messages into the $name board, not $messages" >&2
      exit 1
    fi
    local after
    after=$(lnk_bytes "$work/run")
    if [ "$after" != $(( before + messages * 18 )) ]; then
      echo "the $name board's link files went from $before to $after bytes, not $(( before + messages * 18 ))" >&2
      [ -n "$other" ] || exit 1
    fi
    us=$(( (t1 - t0) / 1000 ))
    if [ -z "$best_us" ] || [ "$us" -lt "$best_us" ]; then best_us=$us; fi
    if [ -n "$timer" ]; then
      kb=$(tail -n 1 "$work/$name.rss")
      if [ "$kb" -gt "$peak_kb" ]; then peak_kb=$kb; fi
    fi
  done
}

run small
small_us=$best_us
small_kb=$peak_kb
run big
big_us=$best_us
big_kb=$peak_kb

awk -v n="$messages" -v areas="$areas" -v small="$small" -v big="$big" -v runs="$runs" \
    -v sus="$small_us" -v skb="$small_kb" -v bus="$big_us" -v bkb="$big_kb" '
function mb(kb) { return (kb > 0) ? sprintf("%.1f MB", kb / 1024) : "n/a" }
BEGIN {
  printf "\n%d messages over %d areas; best of %d runs\n\n", n, areas, runs
  printf "%-28s %10s %12s %11s\n", "old messages per area", "time", "messages/s", "peak RSS"
  printf "%-28d %8.3f s %12.0f %11s\n", small, sus / 1e6, n / (sus / 1e6), mb(skb)
  printf "%-28d %8.3f s %12.0f %11s\n", big, bus / 1e6, n / (bus / 1e6), mb(bkb)
  printf "\nbig / small: %.2f   (target <= 1.25: %s)\n", bus / sus, ((bus / sus <= 1.25) ? "met" : "MISSED")
  peak = (bkb > skb) ? bkb : skb
  if (peak > 0)
    printf "peak memory: %s (target < 16 MiB: %s)\n", mb(peak), ((peak < 16 * 1024) ? "met" : "MISSED")
}'
[ "$keep" = 1 ] && echo "kept: $work"
exit 0
