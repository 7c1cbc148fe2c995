#!/bin/sh
# One mail round of a board, for cron or binkd's after-session hook:
# file what the mailer received, pack what was written on the board, and
# hand the packet to binkd. Exit code 0 when the round logged no error,
# 1 when it did (the error lines are printed, so cron mails them to you).
#
# Adjust the four settings below. Run it as the user that owns the board.
BOARD=${BOARD:-/srv/bbs}                # the directory that holds VELTO.CFG
BSO=${BSO:-/var/spool/ftn/outb}         # binkd's outbound ("domain" line)
HUB=${HUB:-2:250/1}                     # HUBAddress of VELTO.CFG
BIN=${BIN:-/usr/bin}                    # where VeltoIn and VeltoOut are

set -u
here=$(cd "$(dirname "$0")" && pwd)
cd "$BOARD" || exit 1
# Lower-case names for what the programs create (crashmail packs only *.msg).
VELTO_CREATE_CASE=lower
export VELTO_CREATE_CASE

# One round at a time: the programs share the message base and POINTERS.IDX.
exec 9>>"$BOARD/mail-round.lock"
if ! flock -n 9; then
  echo "mail-round: another round is running; skipped"
  exit 0
fi

# The log file (LogFile of VELTO.CFG), as it is named on disk: as spelled,
# or with its name in lower case under VELTO_CREATE_CASE=lower.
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

# Both programs end with exit code 1 after a normal run, so their exit codes
# say little; the log says what happened.
"$BIN/VeltoIn" >/dev/null
"$BIN/VeltoOut" >/dev/null
"$here/velto-to-binkd.sh" OUTBOUND "$BSO" "$HUB" >/dev/null

# Lines tagged !!! are errors: a kept packet, an area that could not be
# opened, a rejected message.
if f=$(find_log); then
  if tail -n +"$((before + 1))" "$f" | grep '^ !!! '; then
    exit 1
  fi
fi
exit 0
