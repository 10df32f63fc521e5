"""Checks a subset TrueType program against its original with fontTools.

usage: check_font.py SUBSET ORIGINAL KEPT_IDS DROPPED_IDS [CHARS]
Glyph ids are comma-separated. Prints OK or raises.
"""
import logging
import struct
import sys

from fontTools.ttLib import TTFont


def ids(text):
    return [int(x) for x in text.split(",") if x]


def outline(font, gid):
    glyph = font["glyf"][font.getGlyphOrder()[gid]]
    if glyph.numberOfContours == 0:
        return None
    if glyph.isComposite():
        return ("composite", [font.getGlyphID(c.glyphName) for c in glyph.components])
    coords, ends, flags = glyph.getCoordinates(font["glyf"])
    return (list(coords), list(ends), list(flags))


def main():
    logging.disable(logging.WARNING)  # built fonts carry zero timestamps
    subset_path, original_path, kept, dropped = sys.argv[1:5]
    chars = sys.argv[5] if len(sys.argv) > 5 else ""
    data = open(subset_path, "rb").read()
    assert len(data) % 4 == 0, "file length not a multiple of four"
    total = sum(struct.unpack(">%dI" % (len(data) // 4), data)) & 0xFFFFFFFF
    assert total == 0xB1B0AFBA, "checkSumAdjustment is wrong"
    subset = TTFont(subset_path, checkChecksums=2)  # raises on a wrong table checksum
    original = TTFont(original_path)
    assert subset["maxp"].numGlyphs == original["maxp"].numGlyphs, "glyph count changed"
    assert subset["hhea"].numberOfHMetrics <= subset["maxp"].numGlyphs, "numberOfHMetrics above numGlyphs"
    assert subset["post"].formatType == 3.0, "post is not format 3"
    for gid in ids(kept):
        assert outline(subset, gid) == outline(original, gid), "glyph %d changed" % gid
        sub_name, orig_name = subset.getGlyphOrder()[gid], original.getGlyphOrder()[gid]
        assert subset["hmtx"][sub_name][0] == original["hmtx"][orig_name][0], "advance of %d changed" % gid
    for gid in ids(dropped):
        assert outline(subset, gid) is None, "glyph %d was kept" % gid
    if chars:
        sub_cmap, orig_cmap = subset.getBestCmap(), original.getBestCmap()
        for ch in chars:
            assert subset.getGlyphID(sub_cmap[ord(ch)]) == original.getGlyphID(orig_cmap[ord(ch)]), ch
    print("OK")


main()
