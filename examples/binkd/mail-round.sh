#!/bin/sh
# velto-mail-round: one mail round of a board, for cron, a systemd timer or
# binkd's exec hook:
#
#   VeltoLink in    unpack the bundles binkd received, move received files
#                   to AttachPath
#   VeltoIn         file the packets into the message base
#   VeltoOut        pack what was written on the board
#   VeltoLink out   hand the packets and stored netmail to binkd's outbound
#
# Settings (the environment wins over the file):
#   BOARD   the board's directory, the one holding VELTO.CFG
#           (default /var/spool/ftn/bbs)
#   BIN     where the programs are (default: beside this script, else $PATH)
# read from the file named by VELTO_ROUND_CONFIG, else the first of
# ~/.config/velto/mail-round.conf and /etc/velto/mail-round.conf that exists,
# lines of the form  BOARD=/var/spool/ftn/bbs  (a # starts a comment).
#
# The round runs as the board's owner: started by root, it becomes that user
# before it writes anything; started by anyone else, it refuses.
#
# Exit code 0 when every step ran and the log got no error line; 1 when a
# program is missing, a step failed, an error was logged or nothing could be
# done (the reason is printed, with what VeltoLink check finds, so cron mails
# it to you); 2 for a bad setting or argument, or the wrong user.
set -u

version='@PROJECT_VERSION@'
me=velto-mail-round

usage() {
  cat <<EOF
usage: $me [--help | --version]

Runs one mail round of a board: VeltoLink in, VeltoIn, VeltoOut, VeltoLink out.
BOARD (the board's directory) and BIN (where the programs are) come from the
environment, or from \$VELTO_ROUND_CONFIG, ~/.config/velto/mail-round.conf or
/etc/velto/mail-round.conf. Prints nothing and exits 0 when all went well.
See velto-mail-round(1).
EOF
}
if [ $# -gt 0 ]; then
  case $1 in
    --help|-h) [ $# -eq 1 ] && { usage; exit 0; } ;;
    --version) [ $# -eq 1 ] && { echo "$me (Velto) $version"; exit 0; } ;;
  esac
  echo "$me: unknown argument: $*" >&2
  usage >&2
  exit 2
fi

env_board=${BOARD-}
env_bin=${BIN-}
BOARD=/var/spool/ftn/bbs
BIN=

conf=${VELTO_ROUND_CONFIG-}
if [ -z "$conf" ]; then
  for c in "${HOME:-/nonexistent}/.config/velto/mail-round.conf" /etc/velto/mail-round.conf; do
    if [ -f "$c" ]; then conf=$c; break; fi
  done
fi
if [ -n "$conf" ]; then
  if [ ! -r "$conf" ]; then
    echo "$me: cannot read the settings file $conf" >&2
    exit 2
  fi
  # Only the two keys are taken; the file is read, never run.
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%%#*}
    case $line in
      *[![:space:]]*) ;;
      *) continue ;;
    esac
    key=$(printf '%s' "$line" | sed 's/^[[:space:]]*\([A-Za-z_]*\)[[:space:]]*=.*/\1/')
    value=$(printf '%s' "$line" | sed 's/^[^=]*=[[:space:]]*//; s/[[:space:]]*$//; s/^"\(.*\)"$/\1/')
    case $key in
      BOARD) BOARD=$value ;;
      BIN) BIN=$value ;;
      *) echo "$me: $conf: unknown setting: $line" >&2; exit 2 ;;
    esac
  done < "$conf"
fi
[ -n "$env_board" ] && BOARD=$env_board
[ -n "$env_bin" ] && BIN=$env_bin

# The programs: in BIN when it is set, else beside this script (installed
# together), else wherever $PATH has them.
here=$(cd "$(dirname "$0")" && pwd)
self=$here/$(basename "$0")
find_program() {
  if [ -n "$BIN" ]; then
    [ -x "$BIN/$1" ] && { echo "$BIN/$1"; return 0; }
    return 1
  fi
  [ -x "$here/$1" ] && { echo "$here/$1"; return 0; }
  command -v "$1" 2>/dev/null
}
for p in VeltoLink VeltoIn VeltoOut; do
  if ! path=$(find_program "$p"); then
    echo "$me: $p not found${BIN:+ in BIN=$BIN} (installed? see velto-mail-round(1))" >&2
    exit 1
  fi
  eval "prog_$p=\$path"
done

if [ ! -f "$BOARD/VELTO.CFG" ]; then
  echo "$me: no VELTO.CFG in BOARD=$BOARD" >&2
  exit 2
fi
BOARD=$(cd "$BOARD" && pwd -P) || exit 2

# The round runs as the board's owner, or files it writes would stop every
# later round of that user. Root becomes the owner; anyone else is refused.
# Nothing is written before this point.
my_uid=$(id -u)
owner_uid=$(stat -c %u "$BOARD")
if [ "$my_uid" != "$owner_uid" ]; then
  owner=$(stat -c %U "$BOARD")
  if [ "$my_uid" = 0 ] && command -v setpriv >/dev/null 2>&1 && pw=$(getent passwd "$owner_uid"); then
    name=$(printf '%s' "$pw" | cut -d: -f1)
    gid=$(printf '%s' "$pw" | cut -d: -f4)
    home=$(printf '%s' "$pw" | cut -d: -f6)
    cd / || exit 2
    # The settings are passed on as found here: the owner may not be able to
    # read root's files.
    exec env HOME="$home" USER="$name" LOGNAME="$name" BOARD="$BOARD" BIN="$BIN" VELTO_ROUND_CONFIG=/dev/null \
      setpriv --reuid="$owner_uid" --regid="$gid" --init-groups -- /bin/sh "$self"
  fi
  echo "$me: the board $BOARD belongs to $owner, and this round runs as $(id -un):" \
       "run it as $owner (sudo -u $owner $me), or give the board to $(id -un) (chown -R)" >&2
  exit 2
fi
cd "$BOARD" || exit 2

# A value of VELTO.CFG (the first of equal keys, any case, without comment
# and quotes).
cfg_value() {
  awk -v key="$1" '
    { line = $0; sub(/\r$/, "", line); sub(/;.*/, "", line)
      eq = index(line, "="); if (eq == 0) next
      k = substr(line, 1, eq - 1); gsub(/[ \t]/, "", k)
      if (tolower(k) != tolower(key)) next
      v = substr(line, eq + 1); gsub(/^[ \t]+|[ \t]+$/, "", v); gsub(/^"|"$/, "", v)
      print v; exit }' VELTO.CFG
}
# A DOS-shaped path of VELTO.CFG as it is on disk: drive letters through
# VELTO_DRIVE_<letter>, relative to the board, every part found whatever its
# case. Fails when a part is not there.
host_path() {
  p=$(printf '%s' "$1" | tr '\\' /)
  case $p in
    [A-Za-z]:*)
      d=$(printf '%s' "$p" | cut -c1 | tr 'a-z' 'A-Z')
      eval "root=\${VELTO_DRIVE_$d-}"
      [ -n "$root" ] || return 1
      p=$root/${p#??} ;;
    /*) ;;
    *) p=$BOARD/$p ;;
  esac
  out=
  old_ifs=$IFS; IFS=/; set -f
  for c in $p; do
    [ -n "$c" ] || continue
    if [ ! -e "$out/$c" ]; then
      m=$(ls -a "$out/" 2>/dev/null | grep -ixF -- "$c" | head -n 1)
      [ -n "$m" ] || { IFS=$old_ifs; set +f; return 1; }
      c=$m
    fi
    out=$out/$c
  done
  IFS=$old_ifs; set +f
  echo "${out:-/}"
}

logname=$(cfg_value LogFile)
log=
[ -n "$logname" ] && log=$(host_path "$logname")

# Files of the board that another user's run left behind stop the programs
# with a bare "cannot create": name them and their owner instead.
blocked=
for f in "$BOARD" VELTO.LCK POINTERS.IDX mail-round.lock ${log:+"$log"}; do
  [ -e "$f" ] && [ ! -w "$f" ] && blocked="$blocked $f ($(stat -c %U "$f"))"
done
if [ -n "$blocked" ]; then
  echo "$me: $(id -un) cannot write$blocked in $BOARD; a run as another user left them:" \
       "give them back (chown $(id -un)) and run the round as $(id -un)" >&2
  exit 1
fi

# One round at a time; a round that finds another one running skips.
if command -v flock >/dev/null 2>&1; then
  exec 9>>"$BOARD/mail-round.lock"
  if ! flock -n 9; then
    echo "$me: another round is running in $BOARD; skipped"
    exit 0
  fi
fi

before=0
[ -n "$log" ] && [ -f "$log" ] && before=$(wc -l < "$log")

failed=0
busy=0
# A step's console output is kept only when it failed. A program that gave up
# waiting for the board lock ends like a normal run: that is said too, and
# the later steps, which would only wait as long, are left to the next round.
step() {
  [ "$busy" -eq 0 ] || return
  want=$1; shift
  name="$(basename "$1")${2:+ $2}"
  out=$("$@" 2>&1)
  rc=$?
  case $out in
    *"Another run is using this board"*)
      echo "$me: $name did nothing: another program held the board lock (VELTO.LCK) for 30 seconds;" \
           "the rest of the round waits for the next one" >&2
      failed=1
      busy=1
      return ;;
    *"cannot create the board's lock file"*)
      echo "$me: $name did nothing:" >&2
      printf '%s\n' "$out" | grep "cannot create the board's lock file" >&2
      failed=1
      busy=1
      return ;;
  esac
  if [ "$rc" -ne "$want" ]; then
    why=
    [ "$rc" -eq 3 ] && why=": an address of VELTO.CFG is not zone:net/node"
    echo "$me: $name failed (exit code $rc)$why" >&2
    printf '%s\n' "$out" | tr '\r' '\n' | grep -v '^[[:space:]]*$' |
      grep -v '^[[:space:]]*Velto[A-Za-z]* v[0-9.]*$' | grep -v 'Network delay' | tail -n 5 >&2
    failed=1
  fi
}
# VeltoIn and VeltoOut end a normal run with exit code 1, VeltoLink with 0.
step 0 "$prog_VeltoLink" in
step 1 "$prog_VeltoIn"
step 1 "$prog_VeltoOut"
step 0 "$prog_VeltoLink" out

# A missing inbound leaves nothing to do, silently: say so.
inbound=$(cfg_value InboundPath)
if ! inbound_dir=$(host_path "${inbound:-.}") || [ ! -d "$inbound_dir" ]; then
  echo "$me: InboundPath $inbound is not a directory: nothing was received or imported" >&2
  failed=1
fi

# Lines tagged !!! are errors: a kept packet, a damaged bundle, an area that
# could not be opened, mail left for the next round.
[ -z "$log" ] && [ -n "$logname" ] && log=$(host_path "$logname")
if [ -n "$log" ] && [ -f "$log" ]; then
  if tail -n +"$((before + 1))" "$log" | grep '^ !!! '; then
    failed=1
  fi
fi

# The programs' own messages name the symptom; the checker names the cause.
if [ "$failed" -ne 0 ]; then
  found=$("$prog_VeltoLink" check 2>&1 | grep -v '^[[:space:]]*$' | grep -v '^[[:space:]]*VeltoLink v[0-9.]*$')
  if [ -n "$found" ]; then
    echo "$me: VeltoLink check in $BOARD:" >&2
    printf '%s\n' "$found" >&2
  fi
fi
exit $failed
