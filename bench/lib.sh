# Shell functions the benchmark scripts share; sourced, never run. The
# scripts set src, build and work before calling them.

# bench_build TARGET...: a Release build of the targets in $build.
bench_build() {
  echo "== build (Release) in $build"
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "$@" >/dev/null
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
