#!/usr/bin/env bash
# package-test.sh SOURCE_DIR [PACKAGE_DIR]
# The Debian packages as far as a machine without a test installation allows. Without
# PACKAGE_DIR it builds them with scripts/package (the release build, reused when it is
# current) and checks build-package/; with it, it checks the packages found there. Checks:
#   - the three packages and what each holds (no simulator in kvt, debug information only in
#     kvt-dbgsym, under the programs' build ids, the symbol tables kept);
#   - the download size of kvt (under 15 MB);
#   - lintian (no errors), appstreamcli and desktop-file-validate on the files as packaged;
#   - an unpacked root (dpkg -x): kvt --version, kvt-tool --version, and each manual page
#     formatted by man -l;
#   - the maintainer scripts with set -e and a udevadm that fails (a chroot, a container).
set -euo pipefail
source_dir=$1
cd "$source_dir"
packages=${2:-}
if [[ -z $packages ]]; then
  nice -n 19 scripts/package >/dev/null
  packages=build-package
fi
version=$(sed -n '1s/^kvt (\([^)]*\)).*/\1/p' resources/package/changelog)
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail=0
say_fail() { echo "FAIL: $*"; fail=1; }

declare -A deb
for package in kvt kvt-dbgsym kvt-simulators; do
  deb[$package]=$packages/${package}_${version}_${arch}.deb
  [[ -f ${deb[$package]} ]] || { say_fail "${deb[$package]} was not built"; exit 1; }
  printf '%-16s %9d bytes to download\n' "$package" "$(stat -c %s "${deb[$package]}")"
done
kvt_size=$(stat -c %s "${deb[kvt]}")
((kvt_size < 15 * 1024 * 1024)) || say_fail "kvt is $kvt_size bytes to download (goal: under 15 MB)"

# What each package holds.
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }
expect_in() {  # package path...
  local package=$1 list; shift
  list=$(contents "${deb[$package]}")
  for path in "$@"; do grep -qx -- "$path" <<<"$list" || say_fail "$package lacks $path"; done
}
expect_in kvt /usr/bin/kvt /usr/bin/kvt-tool /usr/share/man/man1/kvt.1.gz /usr/share/man/man1/kvt-tool.1.gz \
  /usr/share/bash-completion/completions/kvt-tool /usr/share/doc/kvt/copyright /usr/share/doc/kvt/changelog.Debian.gz \
  /usr/share/applications/kvt.desktop /usr/share/metainfo/com.vardane.kvt.metainfo.xml \
  /usr/share/icons/hicolor/scalable/apps/kvt.svg /usr/share/icons/hicolor/48x48/apps/kvt.png \
  /usr/lib/udev/rules.d/60-kvt-scale.rules
expect_in kvt-simulators /usr/bin/kvt-scale-sim /usr/bin/kvt-counter-sim /usr/share/man/man1/kvt-scale-sim.1.gz \
  /usr/share/man/man1/kvt-counter-sim.1.gz /usr/share/kvt/sim/weight-table-4720.bin /usr/share/doc/kvt-simulators/copyright
if contents "${deb[kvt]}" | grep -Eq '/kvt/sim/|-sim'; then say_fail "kvt holds simulator files"; fi
if contents "${deb[kvt]}" | grep -q '^/etc/udev'; then say_fail "kvt installs a rule into /etc/udev"; fi
dpkg-deb -f "${deb[kvt-dbgsym]}" Depends | grep -qx "kvt (= $version)" || say_fail "kvt-dbgsym does not depend on this kvt"

# Unpacked: the programs run, the pages format, the debug files match the programs.
root=$work/root
for package in kvt kvt-dbgsym kvt-simulators; do dpkg -x "${deb[$package]}" "$root"; done
for program in kvt kvt-tool; do
  out=$(cd / && env -i PATH=/usr/bin:/bin "$root/usr/bin/$program" --version 2>&1) || say_fail "$program --version: $out"
  [[ $out == "$program ${version%-*}" ]] || say_fail "$program --version said [$out]"
  id=$(readelf -n "$root/usr/bin/$program" | sed -n 's/.*Build ID: *//p')
  debug=$root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [[ -f $debug ]] || say_fail "$program: no debug file for build id $id"
  readelf -S "$root/usr/bin/$program" | grep -q '\.debug_info' && say_fail "$program still carries its debug information"
  readelf -S "$root/usr/bin/$program" | grep -q '\.symtab' || say_fail "$program lost its symbol table"
  [[ -f $debug ]] && ! readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info' && say_fail "$debug holds no debug information"
done
for page in "$root"/usr/share/man/man1/*.1.gz; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || say_fail "man -l $page failed"
  [[ -z $warnings ]] || say_fail "man -l $page: $warnings"
done
[[ $(ls "$root"/usr/share/man/man1/*.1.gz | wc -l) -eq 4 ]] || say_fail "not four manual pages: $(ls "$root"/usr/share/man/man1)"

appstreamcli validate --no-net "$root/usr/share/metainfo/com.vardane.kvt.metainfo.xml" >/dev/null ||
  say_fail "appstreamcli: $(appstreamcli validate --no-net "$root/usr/share/metainfo/com.vardane.kvt.metainfo.xml")"
desktop-file-validate "$root/usr/share/applications/kvt.desktop" || say_fail "desktop-file-validate"

# The maintainer scripts survive a udevadm that fails, as inside a chroot.
mkdir -p "$work/bin" "$work/control"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/udevadm"
chmod +x "$work/bin/udevadm"
dpkg-deb -e "${deb[kvt]}" "$work/control"
for script in postinst postrm; do
  action=configure; [[ $script == postrm ]] && action=remove
  PATH=$work/bin:$PATH sh "$work/control/$script" "$action" || say_fail "$script $action fails when udevadm fails"
done

# lintian: no errors; the warnings are listed for the report.
for package in kvt kvt-dbgsym kvt-simulators; do
  lintian --fail-on error --tag-display-limit 0 "${deb[$package]}" || say_fail "lintian reports errors on $package"
done

exit $fail
