#!/usr/bin/env bash
# install-test.sh BUILD_DIR VERSION PROGRAM...
# Installs the build into a fresh prefix, then starts each PROGRAM --version from there
# and checks that the files the programs and the desktop need are where they belong.
set -euo pipefail
build=$1 version=$2
shift 2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

fail=0
for program in "$@"; do
  out=$(cd / && env -i PATH=/usr/bin:/bin "$prefix/bin/$program" --version 2>&1) || {
    echo "FAIL: $program --version exited with $?: $out"; fail=1; continue; }
  [[ "$out" == "$program $version" ]] || { echo "FAIL: $program --version said [$out]"; fail=1; }
done

for file in bin/kvt-scale-sim bin/kvt-counter-sim \
            share/kvt/sim/weight-table-4720.bin share/kvt/sim/live-eur.json \
            share/icons/hicolor/scalable/apps/kvt.svg lib/udev/rules.d/60-kvt-scale.rules; do
  [[ -e "$prefix/$file" ]] || { echo "FAIL: $file not installed"; fail=1; }
done
for program in "$prefix"/bin/*; do
  [[ -x "$program" ]] || { echo "FAIL: $program not executable"; fail=1; }
done
if [[ -e "$prefix/bin/kvt" ]]; then
  desktop=$prefix/share/applications/kvt.desktop
  grep -qx 'Exec=kvt' "$desktop" && grep -qx 'Icon=kvt' "$desktop" || { echo "FAIL: $desktop"; fail=1; }
fi
# Nothing of the build or the tests leaks into the installation.
if find "$prefix" -name '*test*' -o -name '*.a' | grep -q .; then
  echo "FAIL: build products installed:"; find "$prefix" -name '*test*' -o -name '*.a'; fail=1
fi
exit $fail
