# Shell functions the benchmark scripts share; sourced, never run. The
# scripts set src, build and work before calling them.

# bench_build TARGET...: a Release build of the targets in $build.
bench_build() {
  echo "== build (Release) in $build"
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "${VELTO_BENCH_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target "$@" >/dev/null
}

# bench_workdir NAME [DIR]: sets work to DIR (made when missing), or to a new
# temporary directory that goes at exit unless keep=1; an absolute path.
bench_workdir() {
  if [ -z "${2:-}" ]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/velto-$1-bench.XXXXXX")
    [ "${keep:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
  else
    work=$2
    mkdir -p "$work"
  fi
  work=$(cd "$work" && pwd)
}

# bench_gen_packet: sets gen to the packet generator of $build, or stops.
bench_gen_packet() {
  gen=$build/bench/gen_packet
  [ -x "$gen" ] || { echo "gen_packet was not built (is Google Benchmark installed? bench/ needs it)" >&2; exit 1; }
}

# bench_scan_prefs DIR: crashmail's directories and settings (DIR/cm.prefs)
# for a SCAN of one *.msg echo area, DIR/msg/echo1, towards the hub.
bench_scan_prefs() {
  local d=$1
  mkdir -p "$d"/{in,out,tmp,pkt,msg/netmail,msg/bad}
  cat >"$d/cm.prefs" <<EOF
SYSOP "Bench Sysop"
LOGFILE "$d/cm.log"
LOGLEVEL 3
DUPEFILE "$d/dupes" 200
STATSFILE "$d/stats"
DEFAULTZONE 2
INBOUND "$d/in"
OUTBOUND "$d/out"
TEMPDIR "$d/tmp"
CREATEPKTDIR "$d/tmp"
PACKETDIR "$d/pkt"
AKA 2:250/6.0
DOMAIN "FidoNet"
NODE 2:250/0.0 "" ""
NETMAIL "NETMAIL" 2:250/6.0 MSG "$d/msg/netmail"
AREA "BAD" 2:250/6.0 MSG "$d/msg/bad"
AREA "ECHO1" 2:250/6.0 MSG "$d/msg/echo1"
EXPORT 2:250/0.0
EOF
}

# Sets timer to /usr/bin/time, or to nothing (no peak memory figures).
bench_timer() {
  timer=/usr/bin/time
  [ -x "$timer" ] || { timer=""; echo "   /usr/bin/time not found (Debian package time): no peak memory figures"; }
}

# measure NAME DIR CMD...: runs CMD in DIR; sets last_us (wall time) and
# last_kb (peak resident set, 0 when unknown). Output goes to $work/NAME.out.
measure() {
  local name=$1 dir=$2
  shift 2
  local t0 t1 rc=0
  t0=$(date +%s%N)
  if [ -n "$timer" ]; then
    (cd "$dir" && "$timer" -f %M -o "$work/$name.rss" "$@") >"$work/$name.out" 2>&1 || rc=$?
  else
    (cd "$dir" && "$@") >"$work/$name.out" 2>&1 || rc=$?
  fi
  t1=$(date +%s%N)
  last_us=$(( (t1 - t0) / 1000 ))
  last_kb=0
  [ -n "$timer" ] && last_kb=$(tail -n 1 "$work/$name.rss")
  return $rc
}

# best OLD NEW: the smaller, an empty OLD counts as none.
best() {
  if [ -z "$1" ] || [ "$2" -lt "$1" ]; then echo "$2"; else echo "$1"; fi
}

# bench_export_board DIR: a new board in DIR with one echo area (number 3),
# its message base still empty.
bench_export_board() {
  local d=$1
  rm -rf "$d"
  mkdir -p "$d/OUTBOUND" "$d/MAILER"
  cat >"$d/VELTO.CFG" <<CFG
LogFile = VELTO.LOG
MsgBasePath = MSGBASE
OutboundPath = OUTBOUND
MailerOutPath = MAILER
BBSAddress = 2:250/6
OriginLine = Bench Board
HUBAddress = 2:250/0
[Areas]
NETMAIL 1
TRASH 2
ECHO1 3
[Areas:END]
CFG
}
