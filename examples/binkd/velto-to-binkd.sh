#!/bin/sh
# Hands VeltoOut's packet(s) to binkd: the batch step between VeltoOut and
# the mailer.
#
#   velto-to-binkd.sh OUTBOUND_PATH BINKD_OUTBOUND HUB_ADDRESS
#
#   OUTBOUND_PATH   the board's OutboundPath (where VeltoOut wrote *.PKT)
#   BINKD_OUTBOUND  binkd's outbound directory for the hub's zone (the path of
#                   binkd's "domain" line for the default zone, or its
#                   ".zzz" sibling for another zone)
#   HUB_ADDRESS     the hub, zone:net/node[.point] (HUBAddress of VELTO.CFG)
#
# binkd sends what a flow file of the node lists. Each packet is moved out of
# OUTBOUND_PATH into BINKD_OUTBOUND/velto/ under a fresh name of eight hex
# digits (so the next VeltoOut run starts a new packet and names never
# collide), and a line "^<path>" is appended to the hub's flow file
# (NNNNnnnn.flo, net and node in hex; for a point NNNNnnnn.pnt/0000pppp.flo):
# binkd sends the file and deletes it once the hub has it.
#
# While binkd is in a session with the hub (its .bsy file exists) nothing is
# moved: the packet stays in OUTBOUND_PATH, the next VeltoOut run appends to
# it, and the next run of this step hands it over. Exit code 0 when every
# packet was handed over or there was none, 1 when one was left, 2 for a
# usage error.
set -eu

if [ $# -ne 3 ]; then
  echo "usage: velto-to-binkd.sh OUTBOUND_PATH BINKD_OUTBOUND HUB_ADDRESS" >&2
  exit 2
fi
outbound=$1
bso=$2
hub=$3

# zone:net/node[.point]
case $hub in
  *:*/*) ;;
  *) echo "velto-to-binkd: bad hub address: $hub" >&2; exit 2 ;;
esac
rest=${hub#*:}
net=${rest%%/*}
node=${rest#*/}
point=0
case $node in *.*) point=${node#*.}; node=${node%%.*} ;; esac
for n in "$net" "$node" "$point"; do
  case $n in ''|*[!0-9]*) echo "velto-to-binkd: bad hub address: $hub" >&2; exit 2 ;; esac
done

base=$(printf '%04x%04x' "$net" "$node")
if [ "$point" -ne 0 ]; then
  flowdir="$bso/$base.pnt"
  name=$(printf '0000%04x' "$point")
else
  flowdir="$bso"
  name=$base
fi
flo="$flowdir/$name.flo"
bsy="$flowdir/$name.bsy"
spool="$bso/velto"
mkdir -p "$flowdir" "$spool"
spool=$(cd "$spool" && pwd)

left=0
for pkt in "$outbound"/*; do
  [ -f "$pkt" ] || continue
  case $pkt in *.[Pp][Kk][Tt]) ;; *) continue ;; esac
  # Take binkd's busy flag for the node, as every BSO tool does; when binkd
  # holds it, leave the packet for the next round.
  if ! (set -C; echo $$ > "$bsy") 2>/dev/null; then
    echo "velto-to-binkd: $hub is busy ($bsy); $pkt stays for the next round" >&2
    left=1
    continue
  fi
  n=$(date +%s)
  while :; do
    fresh="$spool/$(printf '%08x' "$n").pkt"
    [ -e "$fresh" ] || break
    n=$((n + 1))
  done
  # Never lose a packet: one that cannot be moved stays where it is, one
  # that cannot be listed goes back.
  if ! mv "$pkt" "$fresh"; then
    echo "velto-to-binkd: cannot move $pkt to $fresh; it stays for the next round" >&2
    left=1
  elif ! echo "^$fresh" >> "$flo"; then
    echo "velto-to-binkd: cannot write $flo; $pkt stays for the next round" >&2
    mv "$fresh" "$pkt" || echo "velto-to-binkd: $pkt is now $fresh, not listed in $flo" >&2
    left=1
  else
    echo "velto-to-binkd: $pkt -> $fresh, listed in $flo"
  fi
  rm -f "$bsy"
done
exit $left
