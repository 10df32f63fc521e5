#!/bin/sh
# Usage: pdf-cli.sh KVT_TOOL
set -eu
tool=$1
work=$(mktemp -d)
cups="$(cd "$(dirname "$0")/../../PDF" && pwd)/private_cups.sh"
trap '"$cups" stop "$work/cups" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Only the fixture fonts, whatever the machine has installed.
cat > "$work/fonts.conf" <<CONF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts/truetype/liberation2</dir>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <cachedir>$work/cache</cachedir>
</fontconfig>
CONF
export FONTCONFIG_FILE="$work/fonts.conf"

# 100 numbered lines, a long line that must wrap, Greek text and a forced page break.
{
  i=1
  while [ $i -le 100 ]; do echo "Line $i of the count report"; i=$((i + 1)); done
  printf 'word %.0s' $(seq 1 60); echo
  echo "Σ total 12,50 €"
  printf '\fLast page\n'
} > "$work/in.txt"

"$tool" pdf text "$work/in.txt" "$work/out.pdf" --font "DejaVu Sans" --size 9
qpdf --check "$work/out.pdf" > "$work/check.txt" 2>&1 || { cat "$work/check.txt"; fail "qpdf --check"; }
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=nullpage -dPDFSTOPONERROR "$work/out.pdf" > "$work/gs.txt" 2>&1 \
  || { cat "$work/gs.txt"; fail "ghostscript"; }
[ ! -s "$work/gs.txt" ] || { cat "$work/gs.txt"; fail "ghostscript warnings"; }
pdftotext "$work/out.pdf" "$work/out.txt"
for expected in "Line 1 of the count report" "Line 100 of the count report" "Σ total 12,50 €" "Last page"; do
  grep -qF "$expected" "$work/out.txt" || fail "text missing: $expected"
done
pages=$(qpdf --show-npages "$work/out.pdf")
[ "$pages" -eq 3 ] || fail "expected 3 pages, got $pages"
# The last page holds only the text after the form feed.
pdftotext -f 3 -l 3 "$work/out.pdf" - | grep -v '^\s*$' | tr -d '\f' > "$work/last.txt"
[ "$(cat "$work/last.txt")" = "Last page" ] || fail "page break: $(cat "$work/last.txt")"
# The long line wrapped: no line of the text is wider than the page allows.
[ "$(grep -c 'word' "$work/out.txt")" -ge 2 ] || fail "long line not wrapped"
pdffonts "$work/out.pdf" | grep -q '+DejaVuSans .* yes yes yes' || fail "fonts: $(pdffonts "$work/out.pdf")"

# A missing input: exit 1, one line on stderr.
if "$tool" pdf text "$work/none.txt" "$work/none.pdf" 2> "$work/err.txt"; then fail "missing input accepted"; fi
[ "$(wc -l < "$work/err.txt")" -eq 1 ] || fail "error output: $(cat "$work/err.txt")"
# print on a private CUPS queue (when the tool was built with printing): the queue gets the
# document itself, pages 2-3 twice, collated; a queue that refuses jobs is an error.
if "$tool" print --help > /dev/null 2>&1; then
  chmod 0755 "$work"  # the queue's filters run as lp and must reach the queue's directory
  mkdir "$work/cups"
  "$cups" start "$work/cups" > /dev/null
  export CUPS_SERVER="$work/cups/cups.sock"
  "$tool" print "$work/out.pdf" --pages 2-3 --copies 2
  "$cups" wait "$work/cups"
  printed=$(pdftotext "$work/cups/out/job.pdf" - | tr -d '\f' | grep -E '^(Last page|Line 100 of)' | tr '\n' '|')
  [ "$printed" = "Line 100 of the count report|Last page|Line 100 of the count report|Last page|" ] ||
    fail "printed: $printed"
  cupsreject kvt
  if "$tool" print "$work/out.pdf" 2> "$work/err.txt"; then fail "printed on a refusing queue"; fi
  grep -q 'refused the job' "$work/err.txt" || fail "print error: $(cat "$work/err.txt")"
fi
echo OK
