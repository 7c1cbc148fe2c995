#!/bin/sh
# One mail round of a board, for cron or binkd's exec hook:
#
#   VeltoLink in    unpack the bundles binkd received, move received files
#                   to AttachPath
#   VeltoIn         file the packets into the message base
#   VeltoOut        pack what was written on the board
#   VeltoLink out   hand the packets and stored netmail to binkd's outbound
#
# Settings (the environment wins over the file):
#   BOARD   the board's directory, the one holding VELTO.CFG (default /srv/bbs)
#   BIN     where the programs are (default: beside this script, else $PATH)
# read from the file named by VELTO_ROUND_CONFIG, else the first of
# ~/.config/velto/mail-round.conf and /etc/velto/mail-round.conf that exists,
# lines of the form  BOARD=/srv/bbs  (a # starts a comment).
#
# Exit code 0 when every step ran and the log got no error line; 1 when a
# program is missing, a step failed or an error was logged (the lines are
# printed, so cron mails them to you); 2 for a bad setting.
set -u

env_board=${BOARD-}
env_bin=${BIN-}
BOARD=/srv/bbs
BIN=

conf=${VELTO_ROUND_CONFIG-}
if [ -z "$conf" ]; then
  for c in "${HOME:-/nonexistent}/.config/velto/mail-round.conf" /etc/velto/mail-round.conf; do
    if [ -f "$c" ]; then conf=$c; break; fi
  done
fi
if [ -n "$conf" ]; then
  if [ ! -r "$conf" ]; then
    echo "mail-round: cannot read the settings file $conf" >&2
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
      *) echo "mail-round: $conf: unknown setting: $line" >&2; exit 2 ;;
    esac
  done < "$conf"
fi
[ -n "$env_board" ] && BOARD=$env_board
[ -n "$env_bin" ] && BIN=$env_bin

# The programs: in BIN when it is set, else beside this script (installed
# together), else wherever $PATH has them.
here=$(cd "$(dirname "$0")" && pwd)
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
    echo "mail-round: $p not found${BIN:+ in BIN=$BIN} (installed? see README, Install)" >&2
    exit 1
  fi
  eval "prog_$p=\$path"
done

if [ ! -f "$BOARD/VELTO.CFG" ]; then
  echo "mail-round: no VELTO.CFG in BOARD=$BOARD" >&2
  exit 2
fi
cd "$BOARD" || exit 2

# One round at a time; a round that finds another one running skips.
if command -v flock >/dev/null 2>&1; then
  exec 9>>"$BOARD/mail-round.lock"
  if ! flock -n 9; then
    echo "mail-round: another round is running in $BOARD; skipped"
    exit 0
  fi
fi

# The log file (LogFile of VELTO.CFG), as it is named on disk.
log=$(sed -n 's/^[[:space:]]*[Ll][Oo][Gg][Ff][Ii][Ll][Ee][[:space:]]*=[[:space:]]*\([^;]*[^;[:space:]]\).*/\1/p' VELTO.CFG |
      head -n 1 | tr '\\' /)
find_log() {
  [ -n "$log" ] || return 1
  for f in "$log" "$(dirname "$log")/$(basename "$log" | tr 'A-Z' 'a-z')"; do
    [ -f "$f" ] && { echo "$f"; return 0; }
  done
  return 1
}
before=0
if f=$(find_log); then before=$(wc -l < "$f"); fi

failed=0
# A step's console output is kept only when it failed.
step() {
  want=$1; shift
  out=$("$@" 2>&1)
  rc=$?
  if [ "$rc" -ne "$want" ]; then
    echo "mail-round: $(basename "$1") ${2:-} failed (exit code $rc)" >&2
    printf '%s\n' "$out" | grep -v '^[[:space:]]*$' | tail -n 5 >&2
    failed=1
  fi
}
# VeltoIn and VeltoOut end a normal run with exit code 1, VeltoLink with 0.
step 0 "$prog_VeltoLink" in
step 1 "$prog_VeltoIn"
step 1 "$prog_VeltoOut"
step 0 "$prog_VeltoLink" out

# Lines tagged !!! are errors: a kept packet, a damaged bundle, an area that
# could not be opened, mail left for the next round.
if f=$(find_log); then
  if tail -n +"$((before + 1))" "$f" | grep '^ !!! '; then
    failed=1
  fi
fi
exit $failed
