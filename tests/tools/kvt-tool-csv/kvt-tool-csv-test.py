#!/usr/bin/python3
"""kvt-tool dataset convert with .csv files, and kvt-tool locales.

Python's csv module (strict, doubled quotes) is the second opinion: random delimited texts
are read by both, and the dataset kvt-tool makes must hold what csv.reader reads (values
trimmed, empty ones null, as loading a CSV dataset does). Texts written by kvt-tool must read
back in csv.reader as the records they came from.
    kvt-tool-csv-test.py KVT_TOOL
"""
import csv
import io
import json
import os
import random
import subprocess
import sys
import tempfile

tool = sys.argv[1]
work = tempfile.mkdtemp()
failures = []


def run(*args, expect=0):
    p = subprocess.run([tool, *args], capture_output=True)
    if p.returncode != expect:
        failures.append(f"kvt-tool {' '.join(args)}: exit {p.returncode}, stderr {p.stderr!r}")
    return p


def path(name):
    return os.path.join(work, name)


def random_field(rng):
    alphabet = "ab ;,\"\r\n\u00e9\u20ac1."
    n = rng.randrange(0, 8)
    return "".join(rng.choice(alphabet) for _ in range(n))


def write_python_csv(rows, delimiter):
    out = io.StringIO(newline="")
    w = csv.writer(out, delimiter=delimiter, quotechar='"', doublequote=True,
                   quoting=csv.QUOTE_MINIMAL, lineterminator="\r\n")
    w.writerows(rows)
    return out.getvalue()


def expected_value(v):
    v = v.strip("".join(chr(c) for c in range(33)) + "\x7f")
    return v if v else None


def dataset_records(json_path):
    with open(json_path, encoding="utf-8") as f:
        ds = json.load(f)
    return [f["name"] for f in ds["fields"]], ds["records"]


# 1. Random texts: kvt-tool and csv.reader agree on every value.
rng = random.Random(17)
for case in range(60):
    delimiter = rng.choice([";", ",", "\t"])
    columns = rng.randrange(1, 6)
    header = [f"c{i}" for i in range(columns)]
    rows = [[random_field(rng) for _ in range(columns)] for _ in range(rng.randrange(1, 8))]
    text = write_python_csv([header] + rows, delimiter)
    parsed = list(csv.reader(io.StringIO(text, newline=""), delimiter=delimiter, quotechar='"',
                             doublequote=True, strict=True))
    src, out = path(f"r{case}.csv"), path(f"r{case}.json")
    with open(src, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    d = "tab" if delimiter == "\t" else delimiter
    if run("dataset", "convert", src, out, "--delimiter", d).returncode != 0:
        continue
    names, records = dataset_records(out)
    if names != parsed[0]:
        failures.append(f"case {case}: names {names} != {parsed[0]}")
    want = [[expected_value(v) for v in row] + [None] * (columns - len(row)) for row in parsed[1:]]
    if records != want:
        failures.append(f"case {case}: {text!r}\n  kvt-tool {records}\n  python   {want}")

# 2. Dataset -> .csv -> csv.reader: quoting of delimiter, quote, CR and LF; encodings.
src = path("m.json")
with open(src, "w", encoding="utf-8") as f:
    json.dump({"name": "M", "fields": [{"name": "Text", "type": "mftUnicodeString", "flags": ["mffNullable"]},
                                       {"name": "Amount", "type": "mftCurrency", "flags": []}],
               "records": [["plain", 15000], ["semi;colon", -20000], ["quote\"d", 0], ["two\r\nlines", 30000],
                           ["caf\u00e9 \u20ac", 40000], [None, 50000]]}, f)  # money times 10000
for encoding, codec in [("utf-8", "utf-8"), ("utf-16", "utf-16"), ("latin9", "iso8859-15")]:
    out = path(f"m-{encoding}.csv")
    if run("dataset", "convert", src, out, "--encoding", encoding).returncode != 0:
        continue
    with open(out, "rb") as f:
        text = f.read().decode(codec)
    rows = list(csv.reader(io.StringIO(text, newline=""), delimiter=";", strict=True))
    want = [["Text", "Amount"], ["plain", "1.5"], ["semi;colon", "-2"], ["quote\"d", "0"],
            ["two\r\nlines", "3"], ["caf\u00e9 \u20ac", "4"], ["", "5"]]
    if rows != want:
        failures.append(f"write {encoding}: {rows}")
    back = path(f"m-{encoding}.json")
    run("dataset", "convert", out, back, "--encoding", encoding)
    names, records = dataset_records(back)
    if records[4][0] != "caf\u00e9 \u20ac" or records[1][0] != "semi;colon" or records[5][0] is not None:
        failures.append(f"read back {encoding}: {records}")

# 3. Errors: a clear message and exit code 1.
with open(path("bad.csv"), "w") as f:
    f.write('a;b\r\n"x"y;z\r\n')
p = run("dataset", "convert", path("bad.csv"), path("bad.json"), expect=1)
if b"Syntax error on line 2." not in p.stderr:
    failures.append(f"syntax error message: {p.stderr!r}")
p = run("dataset", "convert", src, path("x.csv"), "--encoding", "klingon", expect=1)
if b"unknown encoding" not in p.stderr:
    failures.append(f"encoding message: {p.stderr!r}")
p = run("dataset", "convert", src, path("x.csv"), "--delimiter", ";;", expect=1)

# 4. kvt-tool locales: the table as text and JSON.
p = run("locales", "--json")
locales = json.loads(p.stdout)
by_code = {l["code"]: l for l in locales}
de = by_code.get("deDE", {})
if de.get("lcid") != 1031 or de.get("decimal_separator") != "," or de.get("currency") != "\u20ac":
    failures.append(f"locales deDE: {de}")
if by_code.get("enUS", {}).get("short_date") != "m/d/yyyy":
    failures.append(f"locales enUS: {by_code.get('enUS')}")
text = run("locales").stdout.decode()
if "\n1043\tnlNL\t" not in text:
    failures.append("locales table lacks nlNL")

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
