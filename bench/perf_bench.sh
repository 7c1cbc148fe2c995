#!/usr/bin/env bash
# One run, every throughput target: VeltoIn and VeltoOut against the durable
# copy floor and against crashmail, small areas against big ones. Commands
# take turns within each round (floor, ours, crashmail, ...), so a machine
# that slows down for a while slows all of them; each figure is the median of
# the rounds.
#
#   bench/perf_bench.sh [--rounds N] [--veltoin FILE] [--veltoout FILE] [--against DIR]
#                       [--keep] [WORKDIR]
#
# Builds VeltoIn, VeltoOut and the generators (Release, in $VELTO_BENCH_BUILD
# or build-bench). --veltoin / --veltoout time other builds (an older one,
# for a figure before a change). --against DIR: DIR's VeltoIn and VeltoOut
# (another build) also take their turn in every round, on the import, both
# link history and both export boards (which of the two goes first
# alternates), and the ratios to them are printed. Rounds default to 5.
#
#   import:  50,000 messages over 50 areas of 1,000 old messages (99 MB);
#            floor = cp of the packet, then sync of the copy;
#            crashmail TOSSFILE into JAM areas seeded with the same old
#            messages, dupes checked;
#   history: 10,000 messages over 5 areas, into areas of 1,000 and of
#            200,000 old messages with a link record for each;
#   export:  10,000 new messages from an area of 10,000 and from one of
#            1,000,000; crashmail SCAN of the same 10,000 as *.msg.
# Every run is checked (all messages imported / exported) and the peak
# resident set is taken from /usr/bin/time. Exit 1 when a target is missed.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTO_BENCH_BUILD:-$src/build-bench}
. "$src/bench/lib.sh"
rounds=5
keep=0
work=""
vi_other=""
vo_other=""
against=""
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --veltoin) vi_other=$2; shift 2 ;;
    --veltoout) vo_other=$2; shift 2 ;;
    --against) against=$(cd "$2" && pwd); shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,27p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) work=$1; shift ;;
  esac
done
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }

bench_build VeltoIn VeltoOut gen_packet gen_msgbase
veltoin=$build/VeltoIn
veltoout=$build/VeltoOut
[ -n "$vi_other" ] && veltoin=$(absolute "$vi_other")
[ -n "$vo_other" ] && veltoout=$(absolute "$vo_other")
bench_gen_packet
genmb=$build/bench/gen_msgbase
command -v crashmail >/dev/null || { echo "crashmail is not installed (Debian package crashmail)" >&2; exit 1; }
timer=/usr/bin/time
[ -x "$timer" ] || { echo "/usr/bin/time is not installed (Debian package time)" >&2; exit 1; }

bench_workdir perf "$work"

# ------------------------------------------------------------------ inputs
echo "== generate under $work"
"$gen" "$work/imp" --messages 50000 --areas 50 --existing 1000 >/dev/null
"$gen" "$work/hs" --messages 10000 --areas 5 --existing 1000 --bare-old --no-crashmail >/dev/null
"$gen" "$work/hb" --messages 10000 --areas 5 --existing 200000 --bare-old --no-crashmail >/dev/null
pkt=$work/imp/toss.pkt
hpkt=$work/hb/toss.pkt

make_export_board() {  # dir total new
  local d=$1
  bench_export_board "$d"
  "$genmb" velto "$d" 3 "$2" "$3" >/dev/null
  cp "$d/POINTERS.IDX" "$d/POINTERS.START"
}
make_export_board "$work/eb" 1000000 10000
make_export_board "$work/es" 10000 10000

# crashmail's toss: its areas and dupe ring seeded with the board's old messages.
cm=$work/imp/crashmail
mkdir -p "$cm/toss"
cp "$work/imp/seed.pkt" "$cm/toss/00000001.pkt"
(cd "$cm" && crashmail SETTINGS "$cm/crashmail.prefs" TOSSFILE "$cm/toss/00000001.pkt" NOSECURITY) \
  >"$work/crashmail-seed.out" 2>&1 || { cat "$work/crashmail-seed.out" >&2; exit 1; }
cp -a "$cm/jam" "$cm/jam.seeded"
cp "$cm/dupes" "$cm/dupes.seeded"

# crashmail's scan: *.msg areas regenerated before every run (the scan marks them sent).
cs=$work/scan
bench_scan_prefs "$cs"

cat "$pkt" "$hpkt" >/dev/null

# ------------------------------------------------------------------ timing
# record NAME DIR CMD...: measure (lib.sh), and the wall time (us) appended
# to $work/NAME.us, the peak resident set (KiB) to NAME.kb.
record() {
  local rc=0
  measure "$@" || rc=$?
  echo "$last_us" >>"$work/$1.us"
  echo "$last_kb" >>"$work/$1.kb"
  return $rc
}

imported() {  # board -> messages the area summary lines add up to
  awk '/Base#:/ { for (i = 1; i < NF; ++i) if ($i == "Messages:") n += $(i + 1) } END { print n + 0 }' "$1/VELTO.LOG"
}

check_import() {  # board expected what
  if [ -e "$1/INBOUND/00000001.PKT" ]; then
    echo "VeltoIn kept the packet ($3): the import met an error" >&2
    cat "$1/VELTO.LOG" >&2
    exit 1
  fi
  local got
  got=$(imported "$1")
  [ "$got" = "$2" ] || { echo "VeltoIn imported $got messages ($3), not $2" >&2; exit 1; }
}

run_veltoin() {  # name board-template packet expected
  rm -rf "$work/run"
  cp -a "$2" "$work/run"
  cp "$3" "$work/run/INBOUND/00000001.PKT"
  sync
  # VeltoIn ends every completed run with exit code 1.
  record "$1" "$work/run" "${5:-$veltoin}" || true
  check_import "$work/run" "$4" "$1"
}

run_veltoout() {  # name board
  local d=$2
  rm -f "$d"/OUTBOUND/* "$d"/MSGBASE/*.LNK "$d"/MSGBASE/*.MID "$d/VELTO.LOG"
  cp "$d/POINTERS.START" "$d/POINTERS.IDX"
  sync
  record "$1" "$d" "${3:-$veltoout}" || true
  grep -q "Export: *10000 Last" "$d/VELTO.LOG" || { echo "VeltoOut did not export 10,000 messages ($1)" >&2; cat "$d/VELTO.LOG" >&2; exit 1; }
}

for r in $(seq "$rounds"); do
  echo "== round $r of $rounds"
  # import floor: a durable copy of the packet
  rm -f "$work/copy.pkt"
  sync
  record floor "$work" sh -c 'cp "$1" "$2" && sync "$2"' sh "$pkt" "$work/copy.pkt"
  rm -f "$work/copy.pkt"

  # Against another build, the two take turns at going first.
  if [ -n "$against" ] && [ $((r % 2)) = 0 ]; then
    run_veltoin import_other "$work/imp/board" "$pkt" 50000 "$against/VeltoIn"
    run_veltoin import "$work/imp/board" "$pkt" 50000
  else
    run_veltoin import "$work/imp/board" "$pkt" 50000
    [ -z "$against" ] || run_veltoin import_other "$work/imp/board" "$pkt" 50000 "$against/VeltoIn"
  fi

  rm -rf "$cm/jam"
  cp -a "$cm/jam.seeded" "$cm/jam"
  cp "$cm/dupes.seeded" "$cm/dupes"
  cp "$pkt" "$cm/toss/00000002.pkt"
  sync
  record toss "$cm" crashmail SETTINGS "$cm/crashmail.prefs" TOSSFILE "$cm/toss/00000002.pkt" NOSECURITY
  got=$(awk '/Imported messages:/ { for (i = 1; i < NF; ++i) if ($i == "messages:") { print $(i + 1); exit } }' "$work/toss.out")
  [ "$got" = 50000 ] || { echo "crashmail imported ${got:-no} messages, not 50000" >&2; cat "$work/toss.out" >&2; exit 1; }

  if [ -n "$against" ] && [ $((r % 2)) = 0 ]; then
    run_veltoin hist_small_other "$work/hs/board" "$hpkt" 10000 "$against/VeltoIn"
    run_veltoin hist_big_other "$work/hb/board" "$hpkt" 10000 "$against/VeltoIn"
  fi
  # Small and big areas take turns at going first too: the run after the
  # copy of the other board pays for some of the file system's work on it.
  if [ $((r % 2)) = 0 ]; then
    run_veltoin hist_big "$work/hb/board" "$hpkt" 10000
    run_veltoin hist_small "$work/hs/board" "$hpkt" 10000
  else
    run_veltoin hist_small "$work/hs/board" "$hpkt" 10000
    run_veltoin hist_big "$work/hb/board" "$hpkt" 10000
  fi
  if [ -n "$against" ] && [ $((r % 2)) = 1 ]; then
    run_veltoin hist_small_other "$work/hs/board" "$hpkt" 10000 "$against/VeltoIn"
    run_veltoin hist_big_other "$work/hb/board" "$hpkt" 10000 "$against/VeltoIn"
  fi

  if [ -n "$against" ] && [ $((r % 2)) = 0 ]; then
    run_veltoout export_small_other "$work/es" "$against/VeltoOut"
    run_veltoout export_big_other "$work/eb" "$against/VeltoOut"
  fi
  run_veltoout export_small "$work/es"
  run_veltoout export_big "$work/eb"
  if [ -n "$against" ] && [ $((r % 2)) = 1 ]; then
    run_veltoout export_small_other "$work/es" "$against/VeltoOut"
    run_veltoout export_big_other "$work/eb" "$against/VeltoOut"
  fi

  rm -rf "$cs/msg/echo1" "$cs"/out/* "$cs"/pkt/* "$cs"/tmp/*
  "$genmb" msg "$cs/msg/echo1" 10000 >/dev/null
  sync
  record scan "$cs" crashmail SETTINGS "$cs/cm.prefs" SCAN || true
  exported=$(sed -n 's/^\([0-9][0-9]*\) messages exported.*/\1/p' "$work/scan.out")
  [ "$exported" = 10000 ] || { echo "crashmail exported '${exported:-nothing}' of 10000:" >&2; cat "$work/scan.out" >&2; exit 1; }
done

# ------------------------------------------------------------------ figures
median() { sort -n "$work/$1.us" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
peak() { sort -n "$work/$1.kb" | tail -n 1; }

echo
echo "VeltoIn:  $veltoin"
echo "VeltoOut: $veltoout"
echo "packet $(stat -c %s "$pkt") bytes; median of $rounds rounds"
echo
printf '%-44s %10s %10s\n' "run" "ms" "peak KiB"
for n in floor:"cp + sync of the packet (floor)" import:"VeltoIn, 50,000 msgs / 50 areas" \
         toss:"crashmail TOSSFILE, same packet, JAM" hist_small:"VeltoIn, 10,000 into areas of 1,000" \
         hist_big:"VeltoIn, 10,000 into areas of 200,000" export_small:"VeltoOut, 10,000 from area of 10,000" \
         export_big:"VeltoOut, 10,000 from area of 1,000,000" scan:"crashmail SCAN, 10,000 *.msg"; do
  key=${n%%:*}
  printf '%-44s %10.1f %10s\n' "${n#*:}" "$(awk -v u="$(median "$key")" 'BEGIN { print u / 1000 }')" "$(peak "$key")"
done
echo

awk -v floor="$(median floor)" -v imp="$(median import)" -v toss="$(median toss)" -v impkb="$(peak import)" \
    -v hs="$(median hist_small)" -v hb="$(median hist_big)" -v hkb="$(peak hist_big)" \
    -v es="$(median export_small)" -v eb="$(median export_big)" -v scan="$(median scan)" '
function verdict(ok) { if (!ok) missed = 1; return ok ? "met" : "NOT MET" }
BEGIN {
  slow = (es > eb) ? es : eb
  printf "%-52s %8s %8s  %s\n", "target", "ratio", "bound", ""
  printf "%-52s %8.2f %8s  %s\n", "VeltoIn / durable copy floor", imp / floor, "<= 6", verdict(imp / floor <= 6)
  printf "%-52s %8.2f %8s  %s\n", "VeltoIn rate / crashmail toss rate", toss / imp, ">= 8", verdict(toss / imp >= 8)
  printf "%-52s %8.1f %8s  %s\n", "VeltoIn peak memory, MiB (import)", impkb / 1024, "< 16", verdict(impkb < 16 * 1024)
  printf "%-52s %8.1f %8s  %s\n", "VeltoIn peak memory, MiB (areas of 200,000)", hkb / 1024, "< 16", verdict(hkb < 16 * 1024)
  printf "%-52s %8.2f %8s  %s\n", "VeltoIn areas of 200,000 / areas of 1,000", hb / hs, "<= 1.1", verdict(hb / hs <= 1.1)
  printf "%-52s %8.2f %8s  %s\n", "VeltoOut rate (slower area) / crashmail SCAN rate", scan / slow, ">= 6", verdict(scan / slow >= 6)
  printf "%-52s %8.2f %8s  %s\n", "VeltoOut area of 1,000,000 / area of 10,000", eb / es, "<= 1.1", verdict(eb / es <= 1.1)
  exit missed
}' && rc=0 || rc=$?
if [ -n "$against" ]; then
  echo
  echo "against $against (same rounds):"
  for k in import hist_small hist_big export_small export_big; do
    awk -v a="$(median "$k")" -v b="$(median "${k}_other")" -v k="$k" \
      'BEGIN { printf "  %-14s %8.1f ms, other build %8.1f ms: %.2f of its time\n", k, a / 1000, b / 1000, a / b }'
  done
  awk -v hs="$(median hist_small_other)" -v hb="$(median hist_big_other)" \
    'BEGIN { printf "  other build: areas of 200,000 / areas of 1,000 %.2f\n", hb / hs }'
fi
[ "$keep" = 1 ] && echo "kept: $work"
exit $rc
