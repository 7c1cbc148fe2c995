#!/usr/bin/env bash
# One run, every throughput target: VeltoIn, VeltoOut and VeltoLink in
# against the durable copy floor, crashmail and unzip, small areas against
# big ones. Commands take turns within each round (floor, ours, crashmail,
# ...), so a machine that slows down for a while slows all of them; each
# figure is the median of the rounds.
#
#   bench/perf_bench.sh [--rounds N] [--veltoin FILE] [--veltoout FILE] [--veltolink FILE]
#                       [--against DIR] [--report-only] [--keep] [WORKDIR]
#
# Builds VeltoIn, VeltoOut, VeltoLink and the generators (Release, in
# $VELTO_BENCH_BUILD or build-bench; $VELTO_BENCH_JOBS build jobs).
# --veltoin / --veltoout / --veltolink time other builds (an older one, for a
# figure before a change). --against DIR: DIR's programs also take their turn
# in every round, on every run of ours (which of the two goes first
# alternates), and the ratios to them are printed. --report-only prints the
# table and exits 0 whatever it says (to take figures). Rounds default to 5.
#
#   import:  50,000 messages over 50 areas of 1,000 old messages (99 MB);
#            floor = cp of the packet, then sync of the copy;
#            crashmail TOSSFILE of it into empty JAM areas, and into JAM
#            areas seeded with the same old messages, dupes checked;
#            the same with typed text (paragraphs, empty lines, quotes in
#            the quarter that are replies: 69 MB) against its own floor;
#   history: 10,000 messages over 10 areas, and a daily packet of 200 over
#            the same 10 areas, into areas of 1,000 and of 200,000 old
#            messages with a link record for each;
#   export:  10,000 new messages from an area of 10,000 and from one of
#            1,000,000; crashmail SCAN of the same 10,000 as *.msg;
#   bundle:  VeltoLink in of the import packet zipped, against unzip of it.
# Every run is checked (all messages imported / exported, every link record
# kept, every packet unpacked whole) and the peak resident set is taken from
# /usr/bin/time. Exit 1 when a target is missed (unless --report-only).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTO_BENCH_BUILD:-$src/build-bench}
. "$src/bench/lib.sh"
rounds=5
keep=0
report_only=0
work=""
vi_other=""
vo_other=""
vl_other=""
against=""
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --veltoin) vi_other=$2; shift 2 ;;
    --veltoout) vo_other=$2; shift 2 ;;
    --veltolink) vl_other=$2; shift 2 ;;
    --against) against=$(cd "$2" && pwd); shift 2 ;;
    --report-only) report_only=1; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) work=$1; shift ;;
  esac
done
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }

bench_build VeltoIn VeltoOut VeltoLink gen_packet gen_msgbase
veltoin=$build/VeltoIn
veltoout=$build/VeltoOut
veltolink=$build/VeltoLink
[ -n "$vi_other" ] && veltoin=$(absolute "$vi_other")
[ -n "$vo_other" ] && veltoout=$(absolute "$vo_other")
[ -n "$vl_other" ] && veltolink=$(absolute "$vl_other")
if [ -n "$against" ]; then
  for p in VeltoIn VeltoOut; do
    [ -x "$against/$p" ] || { echo "--against $against: no $p there" >&2; exit 2; }
  done
  [ -x "$against/VeltoLink" ] || echo "   --against $against has no VeltoLink: the bundle runs only this build"
fi
bench_gen_packet
genmb=$build/bench/gen_msgbase
for tool in crashmail zip unzip; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (Debian package $tool)" >&2; exit 1; }
done
timer=/usr/bin/time
[ -x "$timer" ] || { echo "/usr/bin/time is not installed (Debian package time)" >&2; exit 1; }

bench_workdir perf "$work"

# ------------------------------------------------------------------ inputs
echo "== generate under $work"
"$gen" "$work/imp" --messages 50000 --areas 50 --existing 1000 >/dev/null
# The same messages with typed text, for the same board (their MSGIDs are new to it).
"$gen" "$work/typed" --messages 50000 --areas 50 --existing 1000 --typed-text --packet-only
"$gen" "$work/hs" --messages 10000 --areas 10 --existing 1000 --bare-old --no-crashmail >/dev/null
"$gen" "$work/hb" --messages 10000 --areas 10 --existing 200000 --bare-old --no-crashmail >/dev/null
# The daily packet: MSGIDs new to both boards, as the big board's packet's are.
"$gen" "$work/daily" --messages 200 --areas 10 --existing 200000 --bare-old --packet-only
# A board that has run before keeps an index beside each big link file
# (<n>.LIX, describing the file as it stands): one run of this build writes
# them, and the big board's template keeps them, so that each timed run is
# a day's run and not the first one ever.
rm -rf "$work/seed-run"
cp -a "$work/hb/board" "$work/seed-run"
cp "$work/daily/toss.pkt" "$work/seed-run/INBOUND/00000001.PKT"
(cd "$work/seed-run" && "$veltoin" >/dev/null 2>&1) || true
find "$work/seed-run" -iname '*.lix' -exec cp {} "$work/hb/board/MSGBASE/" \;
rm -rf "$work/seed-run"
pkt=$work/imp/toss.pkt
tpkt=$work/typed/toss.pkt
hpkt=$work/hb/toss.pkt
dpkt=$work/daily/toss.pkt

make_export_board() {  # dir total new
  local d=$1
  bench_export_board "$d"
  "$genmb" velto "$d" 3 "$2" "$3" >/dev/null
  cp "$d/POINTERS.IDX" "$d/POINTERS.START"
}
make_export_board "$work/eb" 1000000 10000
make_export_board "$work/es" 10000 10000

# crashmail's toss: into empty JAM areas with an empty dupe ring, and into
# areas and a ring seeded with the board's old messages.
cm=$work/imp/crashmail
mkdir -p "$cm/toss"
cp -a "$cm/jam" "$cm/jam.empty"
cp "$work/imp/seed.pkt" "$cm/toss/00000001.pkt"
(cd "$cm" && crashmail SETTINGS "$cm/crashmail.prefs" TOSSFILE "$cm/toss/00000001.pkt" NOSECURITY) \
  >"$work/crashmail-seed.out" 2>&1 || { cat "$work/crashmail-seed.out" >&2; exit 1; }
cp -a "$cm/jam" "$cm/jam.seeded"
cp "$cm/dupes" "$cm/dupes.seeded"

# crashmail's scan: *.msg areas regenerated before every run (the scan marks them sent).
cs=$work/scan
bench_scan_prefs "$cs"

# The bundle: the import packet zipped as a hub's packer does, for a new
# board's inbound.
(cd "$work/imp" && rm -f bundle.zip && zip -q -j bundle.zip toss.pkt)
bundle=$work/imp/bundle.zip
rm -rf "$work/link.board" "$work/outb"
"$veltolink" new-board "$work/link.board" --address 2:250/101 --hub 2:250/1 --sysop "Bench Sysop" \
  --binkd-outbound "$work/outb" >/dev/null

cat "$pkt" "$tpkt" "$hpkt" "$bundle" >/dev/null

# ------------------------------------------------------------------ timing
# record NAME DIR CMD...: measure (lib.sh), and the wall time (us) appended
# to $work/NAME.us, the peak resident set (KiB) to NAME.kb.
rm -f "$work"/*.us "$work"/*.kb
record() {
  local rc=0
  measure "$@" || rc=$?
  echo "$last_us" >>"$work/$1.us"
  echo "$last_kb" >>"$work/$1.kb"
  return $rc
}

# prog PROGRAM RUN: the program that RUN times: --against's for a RUN_other.
prog() {
  case $2 in
    *_other) echo "$against/$1" ;;
    *) case $1 in
         VeltoIn) echo "$veltoin" ;;
         VeltoOut) echo "$veltoout" ;;
         VeltoLink) echo "$veltolink" ;;
       esac ;;
  esac
}

# pair NAME PROGRAM FN ARGS...: FN NAME ARGS..., and with --against (when
# DIR has PROGRAM) FN NAME_other ARGS... too; the two take turns at going
# first from round to round, so that the order favours neither.
pair() {
  local name=$1 program=$2 fn=$3
  shift 3
  if [ -z "$against" ] || [ ! -x "$against/$program" ]; then
    "$fn" "$name" "$@"
  elif [ $((r % 2)) = 0 ]; then
    "$fn" "${name}_other" "$@"
    "$fn" "$name" "$@"
  else
    "$fn" "$name" "$@"
    "$fn" "${name}_other" "$@"
  fi
}

imported() {  # board -> messages the area summary lines add up to
  awk '/Base#:/ { for (i = 1; i < NF; ++i) if ($i == "Messages:") n += $(i + 1) } END { print n + 0 }' "$1/VELTO.LOG"
}

lnk_bytes() {  # board -> total size of its link files
  find "$1/MSGBASE" -maxdepth 1 -iname '*.lnk' -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }'
}

check_import() {  # board template expected what
  if [ -e "$1/INBOUND/00000001.PKT" ]; then
    echo "VeltoIn kept the packet ($4): the import met an error" >&2
    cat "$1/VELTO.LOG" >&2
    exit 1
  fi
  local got before after
  got=$(imported "$1")
  [ "$got" = "$3" ] || { echo "VeltoIn imported $got messages ($4), not $3" >&2; exit 1; }
  # A link record for every message, none of the old ones cut.
  before=$(lnk_bytes "$2")
  after=$(lnk_bytes "$1")
  [ "$after" = $((before + $3 * 18)) ] ||
    { echo "VeltoIn ($4): the link files went from $before to $after bytes, not $((before + $3 * 18))" >&2; exit 1; }
}

run_veltoin() {  # name board-template packet expected
  rm -rf "$work/run"
  cp -a "$2" "$work/run"
  cp "$3" "$work/run/INBOUND/00000001.PKT"
  sync
  # VeltoIn ends every completed run with exit code 1.
  record "$1" "$work/run" "$(prog VeltoIn "$1")" || true
  check_import "$work/run" "$2" "$4" "$1"
}

run_veltoout() {  # name board
  local d=$2
  rm -f "$d"/OUTBOUND/* "$d"/MSGBASE/*.LNK "$d"/MSGBASE/*.MID "$d/VELTO.LOG"
  cp "$d/POINTERS.START" "$d/POINTERS.IDX"
  sync
  record "$1" "$d" "$(prog VeltoOut "$1")" || true
  grep -q "Export: *10000 Last" "$d/VELTO.LOG" || { echo "VeltoOut did not export 10,000 messages ($1)" >&2; cat "$d/VELTO.LOG" >&2; exit 1; }
}

run_toss() {  # name jam-template [dupes-template]
  rm -rf "$cm/jam" "$cm/dupes" "$cm"/toss/*
  cp -a "$2" "$cm/jam"
  [ -z "${3:-}" ] || cp "$3" "$cm/dupes"
  cp "$pkt" "$cm/toss/00000002.pkt"
  sync
  record "$1" "$cm" crashmail SETTINGS "$cm/crashmail.prefs" TOSSFILE "$cm/toss/00000002.pkt" NOSECURITY
  local got
  got=$(awk '/Imported messages:/ { for (i = 1; i < NF; ++i) if ($i == "messages:") { print $(i + 1); exit } }' "$work/$1.out")
  [ "$got" = 50000 ] || { echo "crashmail imported ${got:-no} messages ($1), not 50000" >&2; cat "$work/$1.out" >&2; exit 1; }
}

run_floor() {  # name packet
  rm -f "$work/copy.pkt"
  sync
  record "$1" "$work" sh -c 'cp "$1" "$2" && sync "$2"' sh "$2" "$work/copy.pkt"
  rm -f "$work/copy.pkt"
}

run_unzip() {
  rm -rf "$work/unzipped"
  mkdir -p "$work/unzipped"
  sync
  record unzip "$work/unzipped" unzip -o -q "$bundle"
  cmp -s "$pkt" "$work/unzipped/toss.pkt" || { echo "unzip did not give the packet back" >&2; exit 1; }
}

run_link() {  # name
  local b=$work/lrun f n=0
  rm -rf "$b"
  cp -a "$work/link.board" "$b"
  cp "$bundle" "$b/INBOUND/00fa0001.su0"
  # Received a while ago, as binkd leaves a bundle before the round's
  # VeltoLink in: a file changed in the last two seconds is looked at again
  # after a one-second wait, which is not unpacking time.
  touch -d '1 minute ago' "$b/INBOUND/00fa0001.su0"
  sync
  record "$1" "$b" "$(prog VeltoLink "$1")" in || { echo "VeltoLink in failed ($1)" >&2; cat "$b/VELTO.LOG" >&2; exit 1; }
  # The bundle gone, each of its packets in the inbound whole, nothing else.
  for f in "$b"/INBOUND/*; do
    case $f in
      *.PKT|*.pkt) cmp -s "$pkt" "$f" || { echo "VeltoLink in ($1) did not give the packet back: $f" >&2; exit 1; } ;;
      *) echo "VeltoLink in ($1) left $f in the inbound" >&2; cat "$b/VELTO.LOG" >&2; exit 1 ;;
    esac
    n=$((n + 1))
  done
  [ "$n" = "$(unzip -Z1 "$bundle" | wc -l)" ] || { echo "VeltoLink in ($1) unpacked $n packets" >&2; exit 1; }
}

for r in $(seq "$rounds"); do
  echo "== round $r of $rounds"
  run_floor floor "$pkt"
  pair import VeltoIn run_veltoin "$work/imp/board" "$pkt" 50000
  run_toss toss_empty "$cm/jam.empty"
  run_toss toss "$cm/jam.seeded" "$cm/dupes.seeded"

  run_floor floor_typed "$tpkt"
  pair import_typed VeltoIn run_veltoin "$work/imp/board" "$tpkt" 50000

  # Small and big areas take turns at going first too: the run after the
  # copy of the other board pays for some of the file system's work on it.
  for run in hist:"$hpkt":10000 daily:"$dpkt":200; do
    IFS=: read -r key packet count <<<"$run"
    if [ $((r % 2)) = 0 ]; then
      pair "${key}_big" VeltoIn run_veltoin "$work/hb/board" "$packet" "$count"
      pair "${key}_small" VeltoIn run_veltoin "$work/hs/board" "$packet" "$count"
    else
      pair "${key}_small" VeltoIn run_veltoin "$work/hs/board" "$packet" "$count"
      pair "${key}_big" VeltoIn run_veltoin "$work/hb/board" "$packet" "$count"
    fi
  done

  pair export_small VeltoOut run_veltoout "$work/es"
  pair export_big VeltoOut run_veltoout "$work/eb"

  rm -rf "$cs/msg/echo1" "$cs"/out/* "$cs"/pkt/* "$cs"/tmp/*
  "$genmb" msg "$cs/msg/echo1" 10000 >/dev/null
  sync
  record scan "$cs" crashmail SETTINGS "$cs/cm.prefs" SCAN || true
  exported=$(sed -n 's/^\([0-9][0-9]*\) messages exported.*/\1/p' "$work/scan.out")
  [ "$exported" = 10000 ] || { echo "crashmail exported '${exported:-nothing}' of 10000:" >&2; cat "$work/scan.out" >&2; exit 1; }

  run_unzip
  pair link VeltoLink run_link
done
rm -rf "$work/run" "$work/lrun" "$work/unzipped"

# ------------------------------------------------------------------ figures
median() { sort -n "$work/$1.us" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
peak() { sort -n "$work/$1.kb" | tail -n 1; }

echo
echo "VeltoIn:   $veltoin"
echo "VeltoOut:  $veltoout"
echo "VeltoLink: $veltolink"
echo "packet $(stat -c %s "$pkt") bytes, typed-text packet $(stat -c %s "$tpkt") bytes, bundle $(stat -c %s "$bundle") bytes"
echo "median of $rounds rounds; peak memory the largest of them"
echo
printf '%-50s %10s %10s\n' "run" "ms" "peak KiB"
for n in floor:"cp + sync of the packet (floor)" \
         import:"VeltoIn, 50,000 msgs / 50 areas of 1,000" \
         toss_empty:"crashmail TOSSFILE, same packet, empty JAM" \
         toss:"crashmail TOSSFILE, same packet, JAM of 1,000" \
         floor_typed:"cp + sync of the typed-text packet (floor)" \
         import_typed:"VeltoIn, typed-text packet" \
         hist_small:"VeltoIn, 10,000 / 10 areas of 1,000" \
         hist_big:"VeltoIn, 10,000 / 10 areas of 200,000" \
         daily_small:"VeltoIn, 200 / 10 areas of 1,000" \
         daily_big:"VeltoIn, 200 / 10 areas of 200,000" \
         export_small:"VeltoOut, 10,000 from area of 10,000" \
         export_big:"VeltoOut, 10,000 from area of 1,000,000" \
         scan:"crashmail SCAN, 10,000 *.msg" \
         unzip:"unzip of the bundle" \
         link:"VeltoLink in, the bundle"; do
  key=${n%%:*}
  printf '%-50s %10.1f %10s\n' "${n#*:}" "$(awk -v u="$(median "$key")" 'BEGIN { print u / 1000 }')" "$(peak "$key")"
done
echo

awk -v floor="$(median floor)" -v imp="$(median import)" -v impkb="$(peak import)" \
    -v tfloor="$(median floor_typed)" -v timp="$(median import_typed)" -v timpkb="$(peak import_typed)" \
    -v toss_e="$(median toss_empty)" -v toss="$(median toss)" \
    -v hs="$(median hist_small)" -v hb="$(median hist_big)" -v hskb="$(peak hist_small)" -v hbkb="$(peak hist_big)" \
    -v ds="$(median daily_small)" -v db="$(median daily_big)" -v dskb="$(peak daily_small)" -v dbkb="$(peak daily_big)" \
    -v es="$(median export_small)" -v eb="$(median export_big)" -v scan="$(median scan)" \
    -v uz="$(median unzip)" -v vl="$(median link)" -v vlkb="$(peak link)" '
function row(what, fig, fmt, bound, ok) {
  if (!ok) missed = 1
  printf "%-56s " fmt " %8s  %s\n", what, fig, bound, ok ? "met" : "NOT MET"
}
function max(a, b) { return a > b ? a : b }
function abs(a) { return a < 0 ? -a : a }
BEGIN {
  slow = max(es, eb)
  printf "%-56s %8s %8s\n", "target", "figure", "bound"
  row("VeltoIn / durable copy floor", imp / floor, "%8.2f", "<= 4", imp / floor <= 4)
  row("VeltoIn / durable copy floor, typed-text packet", timp / tfloor, "%8.2f", "<= 4", timp / tfloor <= 4)
  row("VeltoIn rate / crashmail toss rate, empty JAM", toss_e / imp, "%8.2f", ">= 8", toss_e / imp >= 8)
  row("VeltoIn peak memory, MiB (import, both packets)", max(impkb, timpkb) / 1024, "%8.1f", "< 16", max(impkb, timpkb) < 16 * 1024)
  row("VeltoIn 10,000: areas of 200,000 / areas of 1,000", hb / hs, "%8.2f", "<= 1.1", hb / hs <= 1.1)
  row("VeltoIn 10,000: peak memory, big - small areas, MiB", (hbkb - hskb) / 1024, "%+8.1f", "+-1", abs(hbkb - hskb) <= 1024)
  row("VeltoIn 10,000: peak memory, MiB (areas of 200,000)", hbkb / 1024, "%8.1f", "< 16", hbkb < 16 * 1024)
  row("VeltoIn 200: areas of 200,000 / areas of 1,000", db / ds, "%8.2f", "<= 1.1", db / ds <= 1.1)
  row("VeltoIn 200: peak memory, big - small areas, MiB", (dbkb - dskb) / 1024, "%+8.1f", "+-1", abs(dbkb - dskb) <= 1024)
  row("VeltoOut rate (slower area) / crashmail SCAN rate", scan / slow, "%8.2f", ">= 6", scan / slow >= 6)
  row("VeltoOut area of 1,000,000 / area of 10,000", eb / es, "%8.2f", "<= 1.1", eb / es <= 1.1)
  row("VeltoLink in / unzip, the bundle", vl / uz, "%8.2f", "<= 1.5", vl / uz <= 1.5)
  row("VeltoLink in peak memory, MiB", vlkb / 1024, "%8.1f", "< 16", vlkb < 16 * 1024)
  printf "\n%-56s %8.2f\n", "(no bound) VeltoIn rate / crashmail toss rate, JAM of 1,000", toss / imp
  exit missed
}' && rc=0 || rc=$?
if [ -n "$against" ]; then
  echo
  echo "against $against (same rounds):"
  for k in import import_typed hist_small hist_big daily_small daily_big export_small export_big link; do
    [ -s "$work/${k}_other.us" ] || continue
    awk -v a="$(median "$k")" -v b="$(median "${k}_other")" -v ka="$(peak "$k")" -v kb="$(peak "${k}_other")" -v k="$k" \
      'BEGIN { printf "  %-13s %9.1f ms, other build %9.1f ms: %.2f of its time; peak %6d KiB, other %6d KiB\n", k, a / 1000, b / 1000, a / b, ka, kb }'
  done
  for k in hist daily; do
    awk -v hs="$(median "${k}_small_other")" -v hb="$(median "${k}_big_other")" \
        -v skb="$(peak "${k}_small_other")" -v bkb="$(peak "${k}_big_other")" -v k="$k" \
      'BEGIN { printf "  other build, %-5s: areas of 200,000 / areas of 1,000 %.2f, peak memory big - small %+.1f MiB\n", k, hb / hs, (bkb - skb) / 1024 }'
  done
fi
[ "$keep" = 1 ] && echo "kept: $work"
if [ "$report_only" = 1 ]; then
  [ "$rc" = 0 ] || echo "(--report-only: a target is not met, exit 0 all the same)"
  exit 0
fi
exit $rc
