#!/usr/bin/env bash
# velto-nntpd benchmark: GROUP and OVER of the last 100 articles of an area of
# 1,000,000 messages against an area of 10,000, each with a link file as a
# board keeps one (LinkHistory records at most: 250,000 and 10,000), then 50
# readers at once doing the same.
#
#   bench/nntp_bench.sh [--reps N] [--keep]
#
# Builds a Release tree (in $VELTO_BENCH_BUILD or build-bench), generates the
# boards in a temporary directory (BENCH_DIR to choose it) and times, with
# Python's nntplib, N sessions (default 20) of connect, GROUP, OVER and QUIT
# on each area; the figure is the median session. Warm cache, as a sysop's
# reader sees it. Exit code 1 when the big area's median is more than 1.2
# times the small one's, or when a reader of the 50 fails.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
. "$src/bench/lib.sh"

reps=20
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --reps) reps=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--reps N] [--keep]" >&2; exit 2 ;;
  esac
done
build=${VELTO_BENCH_BUILD:-$src/build-bench}
bench_build velto-nntpd gen_msgbase
bench_workdir nntp "${BENCH_DIR:-}"

# board DIR AREA TOTAL LINKS: an area of TOTAL messages and a link file of its
# last LINKS messages.
board() {
  local d=$1 area=$2 total=$3 links=$4
  mkdir -p "$d/MSGBASE"
  "$build/bench/gen_msgbase" velto "$d" "$area" "$total" 0 >/dev/null
  cat >"$d/VELTO.CFG" <<CFG
MsgBasePath = MSGBASE
BBSAddress = 2:250/101
SysopName = Bench Sysop
[Areas]
BIG.ECHO $area
CFG
  python3 - "$d/MSGBASE/$area.LNK" "$total" "$links" <<'PY'
import struct, sys
path, total, links = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(path, 'wb') as f:
    # Ascending by serial, as the programs write them.
    f.write(b''.join(struct.pack('<4hIIH', 2, 250, 7 + n % 50, 0, 0x10000000 + n, n, 0)
                     for n in range(total - links + 1, total + 1)))
PY
}

echo "== generating boards in $work"
board "$work/big" 3 1000000 250000
board "$work/small" 3 10000 10000

# serve DIR: velto-nntpd on a free port of the board; sets pid and port.
serve() {
  (cd "$1" && exec "$build/velto-nntpd" --listen 127.0.0.1:0 --max-sessions 100 2>"$1/nntpd.err") &
  pid=$!
  for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$1/nntpd.err")
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "velto-nntpd did not start: $(cat "$1/nntpd.err")" >&2
  exit 1
}

client='
import nntplib, sys, time, threading, statistics, warnings
warnings.simplefilter("ignore")
port, reps, readers = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def session():
    t = time.perf_counter()
    s = nntplib.NNTP("127.0.0.1", port)
    _, count, first, last, _ = s.group("big.echo")
    _, ov = s.over((last - 99, last))
    assert len(ov) == 100, len(ov)
    s.quit()
    return time.perf_counter() - t
if readers == 1:
    session()
    times = [session() for _ in range(reps)]
    print("%.6f" % statistics.median(times))
else:
    errors = []
    def one():
        try:
            session()
        except Exception as e:
            errors.append(repr(e))
    t = time.perf_counter()
    ts = [threading.Thread(target=one) for _ in range(readers)]
    for x in ts: x.start()
    for x in ts: x.join()
    print("%.6f %d" % (time.perf_counter() - t, len(errors)))
'

serve "$work/big"
big=$(python3 -c "$client" "$port" "$reps" 1)
many=$(python3 -c "$client" "$port" 1 50)
kill "$pid"; wait "$pid" 2>/dev/null || true
serve "$work/small"
small=$(python3 -c "$client" "$port" "$reps" 1)
kill "$pid"; wait "$pid" 2>/dev/null || true

ratio=$(python3 -c "print('%.2f' % ($big / $small))")
read -r many_time many_errors <<<"$many"
printf '%-52s %10s\n' "GROUP + OVER of the last 100, area of 1,000,000" "${big}s"
printf '%-52s %10s\n' "GROUP + OVER of the last 100, area of 10,000" "${small}s"
printf '%-52s %10s\n' "ratio (big / small)" "$ratio"
printf '%-52s %10s\n' "50 readers at once on the big area, all done in" "${many_time}s"
printf '%-52s %10s\n' "readers that failed" "$many_errors"
python3 -c "import sys; sys.exit(0 if $big <= 1.2 * $small and $many_errors == 0 else 1)"
