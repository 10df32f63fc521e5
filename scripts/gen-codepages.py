#!/usr/bin/env python3
"""Generates src/DataSet/UnitCodePagesTable.cpp: the 98 single-byte code pages that
EncodeText converts into, with their names and packed byte-to-Unicode tables.

    scripts/gen-codepages.py            writes the table
    scripts/gen-codepages.py --check    fails if the committed table is out of date

Development tool only (Python 3 standard library); the generated file is committed.

Sources. Every table comes from a published mapping of the code page's name, read on
the machine that runs this script:
  iconv:NAME   the glibc converter NAME, called through iconv(3) byte by byte
  python:NAME  the Python codec NAME (for the Apple tables glibc lacks or has in a
               different edition than Apple's published files)
  NEXTSTEP     transcribed below from the Unicode Consortium's mapping file
               VENDORS/NEXT/NEXTSTEP.TXT (1995); no converter on Debian has it
  JIS_X0201    glibc's JIS_C6220-1969-RO for 0x00-0x7F (yen sign, overline) and the
               half-width katakana U+FF61-U+FF9F at 0xA1-0xDF, as JIS0201.TXT lists them
Particulars applied on top of the published tables (they keep the byte values that
files written by earlier versions contain):
  - windows-* pages: every byte the table leaves undefined maps to the code point of the
    same number (0x81 -> U+0081), except windows-1253 0xAA, 0xD2, 0xFF -> U+F8F9,
    U+F8FA, U+F8FB;
  - ISO_8859-7:1987 is the 1987 edition (no euro, drachma or ypogegrammeni at 0xA4,
    0xA5, 0xAA), with 0xA3, 0xA4, 0xA5, 0xAE -> U+0373, U+0374, U+0375, U+037E;
  - MacRoman is the older edition: U+2126 at 0xBD, U+00A4 at 0xDB, nothing at 0xF0.
Code page 45 has no name (no lookup reaches it); its table is glibc's IBM256.

Packed form, per page, 16-bit words: n in 1..256 followed by a start value gives n
consecutive code points; n in 257..512 is followed by n-256 code points; n in 513..768
gives n-512 bytes without a character.
"""

import argparse
import codecs
import ctypes
import ctypes.util
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUTPUT = ROOT / "src" / "DataSet" / "UnitCodePagesTable.cpp"

# (names separated by "|", source); the order gives the code page numbers 0..97.
PAGES = [
    ("ISO_8859-1:1987|iso-ir-100|ISO_8859-1|ISO-8859-1|latin1|l1|IBM819|CP819|csISOLatin1", "iconv:ISO-8859-1"),
    ("ISO_8859-2:1987|iso-ir-101|ISO_8859-2|ISO-8859-2|latin2|l2|csISOLatin2", "iconv:ISO-8859-2"),
    ("ISO_8859-3:1988|iso-ir-109|ISO_8859-3|ISO-8859-3|latin3|l3|csISOLatin3", "iconv:ISO-8859-3"),
    ("ISO_8859-4:1988|iso-ir-110|ISO_8859-4|ISO-8859-4|latin4|l4|csISOLatin4", "iconv:ISO-8859-4"),
    ("ISO_8859-5:1988|iso-ir-144|ISO_8859-5|ISO-8859-5|cyrillic|csISOLatinCyrillic", "iconv:ISO-8859-5"),
    ("ISO_8859-6:1987|iso-ir-127|ISO_8859-6|ISO-8859-6|ECMA-114|arabic|csISOLatinArabic", "iconv:ISO-8859-6"),
    ("ISO_8859-7:1987|iso-ir-126|ISO_8859-7|ISO-8859-7|ELOT_928|ECMA-118|greek|greek8|csISOLatinGreek",
     "iconv:ISO-8859-7"),
    ("ISO_8859-8:1988|iso-ir-138|ISO_8859-8|ISO-8859-8|hebrew|csISOLatinHebrew", "iconv:ISO-8859-8"),
    ("ISO_8859-9:1989|iso-ir-148|ISO_8859-9|ISO-8859-9|latin5|l5|csISOLatin5", "iconv:ISO-8859-9"),
    ("ISO_8859-10|ISO-8859-10|iso-ir-157|l6|ISO_8859-10:1992|csISOLatin6|latin6", "iconv:ISO-8859-10"),
    ("ISO-8859-13|csISO885913", "iconv:ISO-8859-13"),
    ("ISO-8859-14|iso-ir-199|ISO_8859-14:1998|ISO_8859-14|latin8|iso-celtic|l8|csISO885914", "iconv:ISO-8859-14"),
    ("ISO-8859-15|ISO_8869-15|Latin-9|latin9|l9|latin0|l0", "iconv:ISO-8859-15"),
    ("windows-708|ASMO-708", "iconv:ASMO-708"),
    ("windows-737", "iconv:CP737"),
    ("windows-775", "iconv:CP775"),
    ("windows-858", "iconv:CP858"),
    ("windows-864", "iconv:IBM864"),
    ("windows-869", "iconv:CP869"),
    ("windows-870", "iconv:IBM870"),
    ("windows-874", "iconv:CP874"),
    ("windows-875", "iconv:IBM875"),
    ("windows-1026", "iconv:IBM1026"),
    ("windows-1047", "iconv:IBM1047"),
] + [
    ("windows-%d|IBM0%d|CCSID0%d|CP0%d" % (n, n, n, n), "iconv:IBM%d" % n) for n in range(1140, 1150)
] + [
    ("windows-1250|cp1250|WinLatin2", "iconv:CP1250"),
    ("windows-1251|cp1251", "iconv:CP1251"),
    ("windows-1252|cp1252", "iconv:CP1252"),
    ("windows-1253", "iconv:CP1253"),
    ("windows-1254|cp1254", "iconv:CP1254"),
    ("windows-1255|cp1255", "iconv:CP1255"),
    ("windows-1256|cp1256", "iconv:CP1256"),
    ("windows-1257|cp1257", "iconv:CP1257"),
    ("windows-1258|cp1258", "iconv:CP1258"),
    ("IBM037|cp037|ebcdic-cp-us|ebcdic-cp-ca|ebcdic-cp-wt|ebcdic-cp-nl|csIBM037", "iconv:IBM037"),
    ("IBM038|EBCDIC-INT|cp038|csIBM038", "iconv:IBM038"),
    ("", "iconv:IBM256"),
    ("IBM273|CP273|csIBM273", "iconv:IBM273"),
    ("IBM274|EBCDIC-BE|CP274|csIBM274", "iconv:IBM274"),
    ("IBM275|EBCDIC-BR|cp275|csIBM275", "iconv:IBM275"),
    ("IBM277|EBCDIC-CP-DK|EBCDIC-CP-NO|csIBM277", "iconv:IBM277"),
    ("IBM278|CP278|ebcdic-cp-fi|ebcdic-cp-se|csIBM278", "iconv:IBM278"),
    ("IBM280|CP280|ebcdic-cp-it|csIBM280", "iconv:IBM280"),
    ("IBM281|EBCDIC-JP-E|cp281|csIBM281", "iconv:IBM281"),
    ("IBM284|CP284|ebcdic-cp-es|csIBM284", "iconv:IBM284"),
    ("IBM285|CP285|ebcdic-cp-gb|csIBM285", "iconv:IBM285"),
    ("IBM290|cp290|EBCDIC-JP-kana|csIBM290", "iconv:IBM290"),
    ("IBM297|cp297|ebcdic-cp-fr|csIBM297", "iconv:IBM297"),
    ("IBM420|cp420|ebcdic-cp-ar1|csIBM420", "iconv:IBM420"),
    ("IBM423|cp423|ebcdic-cp-gr|csIBM423", "iconv:IBM423"),
    ("IBM424|cp424|ebcdic-cp-he|csIBM424", "iconv:IBM424"),
    ("IBM437|cp437|437|csPC8CodePage437", "iconv:IBM437"),
    ("IBM500|CP500|ebcdic-cp-be|ebcdic-cp-ch|csIBM500", "iconv:IBM500"),
    ("IBM850|cp850|850|csPC850Multilingual", "iconv:IBM850"),
    ("IBM851|cp851|851|csIBM851", "iconv:IBM851"),
    ("IBM852|cp852|852|csPCp852", "iconv:IBM852"),
    ("IBM855|cp855|855|csIBM855", "iconv:IBM855"),
    ("IBM857|cp857|857|csIBM857", "iconv:IBM857"),
    ("IBM860|cp860|860|csIBM860", "iconv:IBM860"),
    ("IBM861|cp861|861|cp-is|csIBM861", "iconv:IBM861"),
    ("IBM862|cp862|862|csPC862LatinHebrew", "iconv:IBM862"),
    ("IBM863|cp863|863|csIBM863", "iconv:IBM863"),
    ("IBM864|cp864|csIBM864", "iconv:IBM864"),
    ("IBM865|cp865|865|csIBM865", "iconv:IBM865"),
    ("IBM866|cp866|866|csIBM866", "iconv:IBM866"),
    ("IBM868|CP868|cp-ar|csIBM868", "iconv:IBM868"),
    ("IBM869|cp869|869|cp-gr|csIBM869", "iconv:IBM869"),
    ("IBM870|CP870|ebcdic-cp-roece|ebcdic-cp-yu|csIBM870", "iconv:IBM870"),
    ("IBM871|CP871|ebcdic-cp-is|csIBM871", "iconv:IBM871"),
    ("IBM874|cp874", "iconv:IBM874"),
    ("IBM875|cp875", "iconv:IBM875"),
    ("IBM880|cp880|EBCDIC-Cyrillic|csIBM880", "iconv:IBM880"),
    ("IBM904|cp904|904|csIBBM904", "iconv:IBM904"),
    ("IBM905|CP905|ebcdic-cp-tr|csIBM905", "iconv:IBM905"),
    ("IBM918|CP918|ebcdic-cp-ar2|csIBM918", "iconv:IBM918"),
    ("IBM1004|cp1004", "iconv:IBM1004"),
    ("IBM1026|CP1026|csIBM1026", "iconv:IBM1026"),
    ("IBM1047|IBM-1047|cp1047", "iconv:IBM1047"),
    ("MacLatin2|MacCentralEurope|x-mac-ce", "iconv:MAC-CENTRALEUROPE"),
    ("MacRoman|macintosh|mac|csMacintosh|x-mac-roman", "iconv:MACINTOSH"),
    ("MacCyrillic|x-mac-cyrillic", "iconv:MAC-CYRILLIC"),
    ("MacGreek|x-mac-greek", "python:mac_greek"),
    ("MacIcelandic|x-mac-icelandic", "python:mac_iceland"),
    ("MacTurkish|x-mac-turkish", "python:mac_turkish"),
    ("ANSI_X3.4-1968|iso-ir-6|ANSI_X3.4-1986|ISO_646.irv:1991|ASCII|ISO646-US|US-ASCII|us|IBM367|cp367|csASCII",
     "iconv:ANSI_X3.4-1968"),
    ("EBCDIC-US|csEBCDICUS", "iconv:EBCDIC-US"),
    ("KOI8-R|csKOI8R", "iconv:KOI8-R"),
    ("JIS_X0201|X0201|csHalfWidthKatakana", "JIS_X0201"),
    ("NextStep", "NEXTSTEP"),
]

# VENDORS/NEXT/NEXTSTEP.TXT, bytes 0x80..0xFF (0x00..0x7F are ASCII); None: undefined.
NEXTSTEP_HIGH = [
    0x00A0, 0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D9,
    0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00B5, 0x00D7, 0x00F7,
    0x00A9, 0x00A1, 0x00A2, 0x00A3, 0x2044, 0x00A5, 0x0192, 0x00A7,
    0x00A4, 0x2019, 0x201C, 0x00AB, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x00AE, 0x2013, 0x2020, 0x2021, 0x00B7, 0x00A6, 0x00B6, 0x2022,
    0x201A, 0x201E, 0x201D, 0x00BB, 0x2026, 0x2030, 0x00AC, 0x00BF,
    0x00B9, 0x02CB, 0x00B4, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9,
    0x00A8, 0x00B2, 0x02DA, 0x00B8, 0x00B3, 0x02DD, 0x02DB, 0x02C7,
    0x2014, 0x00B1, 0x00BC, 0x00BD, 0x00BE, 0x00E0, 0x00E1, 0x00E2,
    0x00E3, 0x00E4, 0x00E5, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB,
    0x00EC, 0x00C6, 0x00ED, 0x00AA, 0x00EE, 0x00EF, 0x00F0, 0x00F1,
    0x0141, 0x00D8, 0x0152, 0x00BA, 0x00F2, 0x00F3, 0x00F4, 0x00F5,
    0x00F6, 0x00E6, 0x00F9, 0x00FA, 0x00FB, 0x0131, 0x00FC, 0x00FD,
    0x0142, 0x00F8, 0x0153, 0x00DF, 0x00FE, 0x00FF, None, None,
]


class Iconv:
    """glibc iconv(3) through ctypes: decodes one byte at a time to UTF-32LE."""

    def __init__(self):
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self.open = libc.iconv_open
        self.open.restype = ctypes.c_void_p
        self.open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        self.iconv = libc.iconv
        self.iconv.restype = ctypes.c_size_t
        pp = ctypes.POINTER(ctypes.c_char_p)
        sp = ctypes.POINTER(ctypes.c_size_t)
        self.iconv.argtypes = [ctypes.c_void_p, pp, sp, pp, sp]
        self.close = libc.iconv_close
        self.close.argtypes = [ctypes.c_void_p]

    def table(self, name):
        cd = self.open(b"UTF-32LE", name.encode())
        if cd is None or cd == ctypes.c_void_p(-1).value:
            sys.exit("iconv does not know %s" % name)
        failed = ctypes.c_size_t(-1).value
        result = []
        try:
            for byte in range(256):
                self.iconv(cd, None, None, None, None)
                inbuf = ctypes.create_string_buffer(bytes([byte]), 1)
                out = ctypes.create_string_buffer(64)
                ip, il = ctypes.cast(inbuf, ctypes.c_char_p), ctypes.c_size_t(1)
                op, ol = ctypes.cast(out, ctypes.c_char_p), ctypes.c_size_t(64)
                if self.iconv(cd, ctypes.byref(ip), ctypes.byref(il), ctypes.byref(op), ctypes.byref(ol)) == failed:
                    result.append(None)
                    continue
                # Flush: some converters hold a base letter back for a combining mark.
                self.iconv(cd, None, None, ctypes.byref(op), ctypes.byref(ol))
                raw = out.raw[: 64 - ol.value]
                points = [int.from_bytes(raw[i:i + 4], "little") for i in range(0, len(raw), 4)]
                if len(points) != 1:
                    sys.exit("%s: byte %02X gives %d code points" % (name, byte, len(points)))
                result.append(points[0])
        finally:
            self.close(cd)
        return result


def python_table(name):
    result = []
    for byte in range(256):
        try:
            text = bytes([byte]).decode(name)
        except UnicodeDecodeError:
            result.append(None)
            continue
        if len(text) != 1 or text == "\ufffd":
            result.append(None)
        else:
            result.append(ord(text))
    return result


def load(source, iconv):
    if source.startswith("iconv:"):
        return iconv.table(source[6:])
    if source.startswith("python:"):
        codecs.lookup(source[7:])
        return python_table(source[7:])
    if source == "NEXTSTEP":
        return list(range(128)) + NEXTSTEP_HIGH
    if source == "JIS_X0201":
        table = iconv.table("JIS_C6220-1969-RO")[:128] + [None] * 128
        for byte in range(0xA1, 0xE0):
            table[byte] = 0xFF61 + byte - 0xA1
        return table
    sys.exit("unknown source " + source)


def apply_particulars(names, table):
    first = names.split("|")[0]
    if first.startswith("windows-"):
        table = [byte if cp is None else cp for byte, cp in enumerate(table)]
        if first == "windows-1253":
            table[0xAA], table[0xD2], table[0xFF] = 0xF8F9, 0xF8FA, 0xF8FB
    elif first == "ISO_8859-7:1987":
        table[0xAA] = None
        table[0xA3], table[0xA4], table[0xA5], table[0xAE] = 0x0373, 0x0374, 0x0375, 0x037E
    elif first == "MacRoman":
        table[0xBD], table[0xDB], table[0xF0] = 0x2126, 0x00A4, None
    return table


def pack(table):
    """Runs of consecutive code points, lists of single ones, runs of no character."""
    words, i = [], 0
    while i < 256:
        if table[i] is None:
            n = 1
            while i + n < 256 and n < 256 and table[i + n] is None:
                n += 1
            words.append(512 + n)
            i += n
            continue
        n = run_length(table, i)
        if n >= 3:
            words += [n, table[i]]
            i += n
            continue
        listed = []
        while i < 256 and table[i] is not None and run_length(table, i) < 3 and len(listed) < 256:
            listed.append(table[i])
            i += 1
        words += [256 + len(listed)] + listed
    return words


def run_length(table, i):
    n = 1
    while i + n < 256 and n < 256 and table[i + n] is not None and table[i + n] == table[i] + n:
        n += 1
    return n


def unpack(words):
    table, i = [], 0
    while i < len(words):
        w = words[i]
        if w <= 256:
            table += [words[i + 1] + k for k in range(w)]
            i += 2
        elif w <= 512:
            table += words[i + 1:i + 1 + w - 256]
            i += 1 + w - 256
        else:
            table += [None] * (w - 512)
            i += 1
    return table


def check_names():
    seen = {}
    for number, (names, _) in enumerate(PAGES):
        for name in filter(None, names.split("|")):
            key = name.upper()
            if key in seen:
                sys.exit("name %s of code page %d already names code page %d" % (name, number, seen[key]))
            seen[key] = number


def render(packed):
    lines = [
        "// Generated by scripts/gen-codepages.py from the converters and mapping files it names;",
        "// do not edit. Regenerate with: python3 scripts/gen-codepages.py",
        '#include "DataSet/UnitCodePagesTable.h"',
        "",
        "namespace kvt::detail {",
        "",
        "const TCodePageSource CodePageSources[CodePageCount] = {",
    ]
    offset = 0
    for number, ((names, source), words) in enumerate(zip(PAGES, packed)):
        lines.append('    {"%s", %d, %d},  // %d: %s' % (names, offset, len(words), number, source))
        offset += len(words)
    lines += ["};", "", "const uint16_t CodePageWords[%d] = {" % offset]
    for number, words in enumerate(packed):
        lines.append("    // %d" % number)
        for start in range(0, len(words), 12):
            lines.append("    " + " ".join("0x%04X," % w for w in words[start:start + 12]))
    lines += ["};", "", "}  // namespace kvt::detail", ""]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true", help="compare with the committed table instead of writing")
    args = parser.parse_args()
    if len(PAGES) != 98:
        sys.exit("expected 98 code pages, have %d" % len(PAGES))
    check_names()
    iconv = Iconv()
    packed = []
    for names, source in PAGES:
        table = apply_particulars(names, load(source, iconv))
        words = pack(table)
        assert unpack(words) == table, names
        assert all(cp is None or cp <= 0xFFFF for cp in table), names
        packed.append(words)
    text = render(packed)
    if args.check:
        if OUTPUT.read_text() != text:
            sys.exit("%s is out of date" % OUTPUT.relative_to(ROOT))
        return
    OUTPUT.write_text(text)
    print("wrote %s (%d words)" % (OUTPUT.relative_to(ROOT), sum(len(w) for w in packed)))


if __name__ == "__main__":
    main()
