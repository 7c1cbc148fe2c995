#!/usr/bin/env bash
# Builds every libFuzzer target with clang in build-fuzz and runs each for a
# fixed number of inputs (and at most a few seconds) from its seed corpus,
# with its dictionary (fuzz/<target>.dict). Exits non-zero when a target does
# not build or a fuzzer finds a crash, a leak or a hang. Without clang it
# says so and succeeds.
#
# The seeds are made by velto_fuzz_seeds (fuzz/make_seeds.cpp) from values;
# the message base and VELTO.CFG seeds below are written here. A longer run of
# one target starts from the same seeds:
#   build-fuzz/fuzz/velto_fuzz_seeds /tmp/seeds
#   build-fuzz/fuzz/progress_fuzz -dict=fuzz/progress_fuzz.dict -artifact_prefix=/tmp/ /tmp/seeds/progress_fuzz
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

runs=${VELTO_FUZZ_RUNS:-2000}
seconds=${VELTO_FUZZ_SECONDS:-10}
build=build-fuzz

if ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz smoke: clang is not installed; skipped"
  exit 0
fi

shopt -s nullglob
targets=()
for src in fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$src" .cpp)")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz smoke: no fuzz targets"
  exit 0
fi

# The fuzz preset (build-fuzz) gives the libraries coverage instrumentation
# too, so the fuzzers can find their way into them; the sanitizers catch what
# goes wrong there.
cmake --preset fuzz >"${TMPDIR:-/tmp}/velto-fuzz-configure.log" 2>&1 || {
  echo "fuzz smoke: configure failed:"
  tail -n 20 "${TMPDIR:-/tmp}/velto-fuzz-configure.log"
  exit 1
}

jobs=$(nproc 2>/dev/null || echo 2)
if ! cmake --build "$build" -j "$jobs" --target "${targets[@]}" velto_fuzz_seeds; then
  echo "fuzz smoke: build failed"
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/velto-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/fuzz/velto_fuzz_seeds" "$work/seeds" || { echo "fuzz smoke: the seeds could not be made"; exit 1; }

# Seed: one area of two messages (blocks 1-2 and 3), its link record and
# POINTERS.IDX, in the framing of msgbase_reader_fuzz: flags, the lengths of
# .MES, .TX and .LNK, the three parts, the pointers.
seed_msgbase() {
  record() {  # first last number
    head -c 103 /dev/zero
    printf "\\x$(printf %02x "$1")\\0\\0\\0\\x$(printf %02x "$2")\\0\\0\\0"
    head -c 75 /dev/zero
    printf "Y\\x$(printf %02x "$3")\\0\\0\\0"
    head -c 65 /dev/zero
  }
  block() {  # text
    printf "\\x$(printf %02x ${#1})%s" "$1"
    head -c $((127 - ${#1})) /dev/zero
  }
  printf '\0\0\x02\x80\x01\x12\0'
  record 1 2 1; record 3 3 2
  block "Hello"; block $'\x01Two\x01lines'; block "--- Old 1.0"
  printf '\x02\0\xfa\0\x01\0\0\0\xcd\xab\0\0\x01\0\0\0\xff\xff'
  printf '\x10\x20\x30\x40'; head -c 12 /dev/zero
}

# Seed: a VELTO.CFG with keys in their "Key = value" form, comments, a
# quoted value, a password, an origin line longer than its field, and an
# [Areas] table out of order with a duplicate and a number out of range.
seed_config() {
  printf 'BBSAddress = 2:250/101\nHUBAddress=2:250/1 ; the hub\nLogFile = VELTO.LOG\r\nMsgBasePath = MSG\\\n'
  printf 'InboundPath = IN\\\nOutboundPath = OUT\\\nSysopName = "Joe Sysop"\nPktPassword = SECRET\n'
  printf 'OriginLine = A board with a name far too long to fit the origin line field of a packet\n'
  printf '[Areas]\nTRASH 3\nNETMAIL 1\nFIDO.TEST 2\nfido.test 4\n  BAD 40000\n[Areas:END]\nAFTER 9\n'
}

status=0
for t in "${targets[@]}"; do
  corpus="$work/$t"
  mkdir -p "$corpus"
  if [ -d "$work/seeds/$t" ]; then cp "$work/seeds/$t"/* "$corpus/"; fi
  case "$t" in
    msgbase*) seed_msgbase >"$corpus/seed.base" ;;
    *config*) seed_config >"$corpus/seed.cfg" ;;
  esac
  opts=()
  if [ -f "fuzz/$t.dict" ]; then opts+=("-dict=$root/fuzz/$t.dict"); fi
  # Packets of many messages and long lines: the import takes them whole.
  case "$t" in
    packet_import*|packet_reader*) opts+=("-max_len=131072") ;;
    *) opts+=("-max_len=8192") ;;
  esac
  echo "== fuzz $t ($runs runs)"
  # The fuzzer runs in its own directory: targets that touch files stay there.
  if (cd "$work" && "$root/$build/fuzz/$t" -runs="$runs" -timeout=10 -max_total_time="$seconds" "${opts[@]}" \
        -artifact_prefix="$work/$t-" "$corpus" >"$work/$t.log" 2>&1); then
    tail -n 1 "$work/$t.log"
  else
    echo "fuzz smoke: $t failed; its log:"
    tail -n 40 "$work/$t.log"
    for a in "$work/$t"-*; do
      mkdir -p "$build/artifacts"
      cp "$a" "$build/artifacts/" && echo "   input kept: $build/artifacts/$(basename "$a")"
    done
    status=1
  fi
done
exit $status
