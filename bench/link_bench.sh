#!/usr/bin/env bash
# Bundle benchmark: `VeltoLink in` and unzip on the same ZIP bundle of a hub
# packet.
#
#   bench/link_bench.sh [--runs N] [--messages N] [--keep] [WORKDIR]
#
# Builds VeltoLink and the packet generator (Release, in $VELTO_BENCH_BUILD
# or build-bench), makes the import benchmark's packet (50,000 echomail
# messages by default), zips it into the bundle 00fa0001.su0 (zip -j, as a
# hub's packer does) and then, best of N runs each (default 3):
#   - VeltoLink in unpacks the bundle in a new board's inbound (every packet
#     written in its work directory, synced, named; the bundle deleted);
#   - unzip -o -q unpacks the same bundle into a directory.
# Dirty pages are written out (sync) before each timed run. Prints wall
# time, peak memory (from /usr/bin/time) and the ratio; exits 1 when
# VeltoLink takes more than 1.5 times unzip's time or 16 MiB or more.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTO_BENCH_BUILD:-$src/build-bench}
. "$src/bench/lib.sh"
runs=3
messages=50000
keep=0
work=""
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --messages) messages=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) work=$1; shift ;;
  esac
done
for tool in zip unzip; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (apt-get install zip unzip)" >&2; exit 1; }
done

bench_build VeltoLink gen_packet
link=$build/VeltoLink
bench_gen_packet
bench_workdir link "$work"

echo "== generate under $work"
"$gen" "$work/gen" --messages "$messages" --areas 50 --existing 1 --no-crashmail >/dev/null
pkt=$work/gen/toss.pkt
(cd "$work/gen" && rm -f bundle.zip && zip -q -j bundle.zip toss.pkt)
bundle=$work/gen/bundle.zip
psize=$(stat -c %s "$pkt")
bsize=$(stat -c %s "$bundle")
"$link" new-board "$work/board.new" --address 2:250/101 --hub 2:250/1 --sysop "Bench Sysop" \
  --binkd-outbound "$work/outb" >/dev/null

bench_timer

cat "$bundle" >/dev/null

# --- unzip
uz_us=""
uz_kb=0
for _ in $(seq "$runs"); do
  rm -rf "$work/unzipped"
  mkdir -p "$work/unzipped"
  sync
  measure unzip "$work/unzipped" unzip -o -q "$bundle"
  cmp -s "$pkt" "$work/unzipped/toss.pkt" || { echo "unzip did not give the packet back" >&2; exit 1; }
  uz_us=$(best "$uz_us" "$last_us")
  [ "$last_kb" -gt "$uz_kb" ] && uz_kb=$last_kb
done

# --- VeltoLink in
vl_us=""
vl_kb=0
for _ in $(seq "$runs"); do
  rm -rf "$work/board"
  cp -a "$work/board.new" "$work/board"
  cp "$bundle" "$work/board/INBOUND/00fa0001.su0"
  # Received a while ago, as binkd leaves a bundle before the round's
  # VeltoLink in: a file changed in the last two seconds is looked at again
  # after a one-second wait (once per round), which is not unpacking time.
  touch -d '1 minute ago' "$work/board/INBOUND/00fa0001.su0"
  sync
  measure veltolink "$work/board" "$link" in || { cat "$work/board/VELTO.LOG" >&2; exit 1; }
  out=$(ls "$work/board/INBOUND")
  case $out in
    *.PKT|*.pkt) cmp -s "$pkt" "$work/board/INBOUND/$out" || { echo "VeltoLink in did not give the packet back" >&2; exit 1; } ;;
    *) echo "VeltoLink in left: $out" >&2; cat "$work/board/VELTO.LOG" >&2; exit 1 ;;
  esac
  vl_us=$(best "$vl_us" "$last_us")
  [ "$last_kb" -gt "$vl_kb" ] && vl_kb=$last_kb
done

ratio=$(awk -v a="$vl_us" -v b="$uz_us" 'BEGIN { printf "%.2f", a / b }')
echo
echo "bundle of $messages messages: $bsize bytes, packet $psize bytes; best of $runs runs"
printf '%-16s %10s %12s\n' "run" "ms" "peak KiB"
printf '%-16s %10.1f %12s\n' "unzip" "$(awk -v u="$uz_us" 'BEGIN { print u / 1000 }')" "$uz_kb"
printf '%-16s %10.1f %12s\n' "VeltoLink in" "$(awk -v u="$vl_us" 'BEGIN { print u / 1000 }')" "$vl_kb"
echo "VeltoLink in / unzip: $ratio"

status=0
if awk -v r="$ratio" 'BEGIN { exit !(r > 1.5) }'; then
  echo "VeltoLink in takes more than 1.5 times unzip's time" >&2
  status=1
fi
if [ -n "$timer" ] && [ "$vl_kb" -ge 16384 ]; then
  echo "VeltoLink in peaks at $vl_kb KiB, not under 16 MiB" >&2
  status=1
fi
exit $status
