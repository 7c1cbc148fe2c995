#!/usr/bin/env bash
# Builds and runs every test: unit, end-to-end and interop, first in the normal
# build, then under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")"

jobs=$(nproc 2>/dev/null || echo 2)

# Tools the build and the interop tests need. Installed when we can (root with
# apt); otherwise the interop tests that need a missing peer say they skip.
need_pkgs=()
command -v cmake >/dev/null || need_pkgs+=(cmake)
command -v g++ >/dev/null || need_pkgs+=(g++)
[ -e /usr/include/gtest/gtest.h ] || need_pkgs+=(libgtest-dev libgmock-dev)
# VeltoLink's bundles; zip and unzip only for the tests and the benchmark.
[ -e /usr/include/archive.h ] || need_pkgs+=(libarchive-dev)
# velto-nntpd's password hash.
[ -e /usr/include/crypt.h ] || need_pkgs+=(libcrypt-dev)
# velto-nntpd's newsreaders in the tests: Python's nntplib, suck's rpost.
/usr/bin/python3 -c 'import nntplib' 2>/dev/null || need_pkgs+=(python3)
command -v rpost >/dev/null || need_pkgs+=(suck)
command -v zip >/dev/null || need_pkgs+=(zip)
command -v unzip >/dev/null || need_pkgs+=(unzip)
# Bundles of other archivers, unpacked by the sysop's Unpacker lines.
command -v arj >/dev/null || need_pkgs+=(arj)
command -v arc >/dev/null || need_pkgs+=(arc)
[ -e /usr/include/benchmark/benchmark.h ] || need_pkgs+=(libbenchmark-dev)
command -v crashmail >/dev/null || need_pkgs+=(crashmail)
command -v binkd >/dev/null || need_pkgs+=(binkd)
command -v crashwrite >/dev/null || need_pkgs+=(crashmail)
# ifmail's ifunpack reads our packets in the interop tests; Debian ships it in ifgate.
[ -x /usr/lib/ifmail/ifunpack ] || need_pkgs+=(ifgate)
command -v clang++ >/dev/null || need_pkgs+=(clang)
command -v dpkg-deb >/dev/null || need_pkgs+=(dpkg-dev)
# The package test: Debian's checker of packages, and the dpkg-shlibdeps it uses.
command -v lintian >/dev/null || need_pkgs+=(lintian)
command -v dpkg-shlibdeps >/dev/null || need_pkgs+=(dpkg-dev)
command -v logrotate >/dev/null || need_pkgs+=(logrotate)
if [ ${#need_pkgs[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "== installing: ${need_pkgs[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null 2>&1 || true
    for p in $(printf '%s\n' "${need_pkgs[@]}" | sort -u); do
      timeout 900 apt-get install -y -qq "$p" >/dev/null 2>&1 || echo "   could not install $p"
    done
  else
    echo "== not root: not installing ${need_pkgs[*]}; tests that need them will skip"
  fi
fi

for preset in default asan; do
  echo "== build ($preset)"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== test ($preset)"
  ctest --preset "$preset" -j "$jobs" --timeout 600
done

if [ -x fuzz/smoke.sh ]; then
  echo "== fuzz smoke"
  fuzz/smoke.sh
fi
echo "== all tests passed"
