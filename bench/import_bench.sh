#!/usr/bin/env bash
# Import benchmark: VeltoIn and crashmail on the same hub packet, and cp of
# the packet as the floor.
#
#   bench/import_bench.sh [--runs N] [--messages N] [--areas N] [--existing N] [--keep] [WORKDIR]
#
# Builds VeltoIn and the generator (Release, in $VELTO_BENCH_BUILD or
# build-bench), makes the packet (50,000 echomail messages over 50 areas by
# default) and a board whose areas already hold messages, then, best of N
# runs each (default 3), from a fresh copy of the board every time:
#   - VeltoIn imports the packet into the board's message base;
#   - crashmail tosses the same packet into JAM areas that already hold the
#     board's old messages (its seed packet is tossed first, untimed);
#   - cp copies the packet.
# The packet is read once beforehand, so everyone reads it from memory; dirty
# pages are written out (sync) before each timed run. Prints wall time,
# messages per second, peak memory (from /usr/bin/time) and the ratios.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTO_BENCH_BUILD:-$src/build-bench}
. "$src/bench/lib.sh"
runs=3
messages=50000
areas=50
existing=1000
keep=0
work=""
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --messages) messages=$2; shift 2 ;;
    --areas) areas=$2; shift 2 ;;
    --existing) existing=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) work=$1; shift ;;
  esac
done

bench_build VeltoIn gen_packet
veltoin=$build/VeltoIn
bench_gen_packet
bench_workdir import "$work"

echo "== generate under $work"
"$gen" "$work/gen" --messages "$messages" --areas "$areas" --existing "$existing"
pkt=$work/gen/toss.pkt
size=$(stat -c %s "$pkt")

bench_timer

cat "$pkt" >/dev/null

# --- cp, the floor
cp_us=""
for _ in $(seq "$runs"); do
  rm -f "$work/copy.pkt"
  sync
  measure cp "$work" cp "$pkt" "$work/copy.pkt"
  cp_us=$(best "$cp_us" "$last_us")
done
rm -f "$work/copy.pkt"

# --- VeltoIn
vi_us=""
vi_kb=0
for _ in $(seq "$runs"); do
  rm -rf "$work/board"
  cp -a "$work/gen/board" "$work/board"
  cp "$pkt" "$work/board/INBOUND/00000001.PKT"
  sync
  # VeltoIn ends every completed run with exit code 1.
  measure veltoin "$work/board" "$veltoin" || true
  if [ -e "$work/board/INBOUND/00000001.PKT" ]; then
    echo "VeltoIn kept the packet: the import met an error" >&2
    cat "$work/board/VELTO.LOG" >&2
    exit 1
  fi
  got=$(awk '/Base#:/ { for (i = 1; i < NF; ++i) if ($i == "Messages:") n += $(i + 1) } END { print n + 0 }' \
        "$work/board/VELTO.LOG")
  if [ "$got" != "$messages" ]; then
    echo "VeltoIn imported $got messages, not $messages" >&2
    exit 1
  fi
  vi_us=$(best "$vi_us" "$last_us")
  [ "$last_kb" -gt "$vi_kb" ] && vi_kb=$last_kb
done

# --- crashmail
cm_us=""
cm_kb=0
if command -v crashmail >/dev/null; then
  cm=$work/gen/crashmail
  # The board's old messages go into the JAM areas first, as a seed; each
  # timed run starts from a copy of that state.
  mkdir -p "$cm/toss"
  cp "$work/gen/seed.pkt" "$cm/toss/00000001.pkt"
  (cd "$cm" && crashmail SETTINGS "$cm/crashmail.prefs" TOSSFILE "$cm/toss/00000001.pkt" NOSECURITY) \
    >"$work/crashmail-seed.out" 2>&1 || { cat "$work/crashmail-seed.out" >&2; exit 1; }
  rm -rf "$cm/jam.seeded" "$cm/dupes.seeded"
  cp -a "$cm/jam" "$cm/jam.seeded"
  cp "$cm/dupes" "$cm/dupes.seeded"
  for _ in $(seq "$runs"); do
    rm -rf "$cm/jam"
    cp -a "$cm/jam.seeded" "$cm/jam"
    cp "$cm/dupes.seeded" "$cm/dupes"
    cp "$pkt" "$cm/toss/00000002.pkt"
    sync
    measure crashmail "$cm" crashmail SETTINGS "$cm/crashmail.prefs" TOSSFILE "$cm/toss/00000002.pkt" NOSECURITY
    got=$(awk '/Imported messages:/ { for (i = 1; i < NF; ++i) if ($i == "messages:") { print $(i + 1); exit } }' \
          "$work/crashmail.out")
    if [ "$got" != "$messages" ]; then
      echo "crashmail imported ${got:-no} messages, not $messages" >&2
      cat "$work/crashmail.out" >&2
      exit 1
    fi
    cm_us=$(best "$cm_us" "$last_us")
    [ "$last_kb" -gt "$cm_kb" ] && cm_kb=$last_kb
  done
else
  echo "   crashmail not installed (Debian package crashmail): no comparison"
fi

# --- figures
awk -v size="$size" -v n="$messages" -v areas="$areas" -v old="$existing" -v runs="$runs" \
    -v cp="$cp_us" -v vi="$vi_us" -v vikb="$vi_kb" -v cm="$cm_us" -v cmkb="$cm_kb" '
function mb(kb) { return (kb > 0) ? sprintf("%.1f MB", kb / 1024) : "n/a" }
BEGIN {
  printf "\npacket: %d bytes, %d messages over %d areas; %d old messages per area; best of %d runs\n\n", size, n, areas, old, runs
  printf "%-12s %10s %12s %11s %9s\n", "", "time", "messages/s", "peak RSS", "x floor"
  printf "%-12s %8.3f s %12s %11s %9s\n", "cp (floor)", cp / 1e6, "", "", "1.0"
  printf "%-12s %8.3f s %12.0f %11s %9.1f\n", "VeltoIn", vi / 1e6, n / (vi / 1e6), mb(vikb), vi / cp
  if (cm != "")
    printf "%-12s %8.3f s %12.0f %11s %9.1f\n", "crashmail", cm / 1e6, n / (cm / 1e6), mb(cmkb), cm / cp
  printf "\n"
  if (cm != "")
    printf "VeltoIn / crashmail rate: %.2f   (target >= 3: %s)\n", cm / vi, ((cm / vi >= 3) ? "met" : "MISSED")
  printf "VeltoIn / copy floor:     %.1f   (target <= 10: %s)\n", vi / cp, ((vi / cp <= 10) ? "met" : "MISSED")
  if (vikb > 0)
    printf "VeltoIn peak memory:      %s (target < 16 MB: %s)\n", mb(vikb), ((vikb < 16 * 1024) ? "met" : "MISSED")
}'
[ "$keep" = 1 ] && echo "kept: $work"
exit 0
