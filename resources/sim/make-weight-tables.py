#!/usr/bin/env python3
"""Writes the weight-table images that kvt-scale-sim loads for the models 4700, 4710, 4720.

Each image is the 32768-byte weight-table region of the scale's memory, laid out as the
scale keeps it (and as KVT writes it back):

  0 .. Packages        regular entries (coins, notes), 20 bytes each, sorted by type,
                       currency, power of ten and mantissa; then zero entries
  Packages ..          package entries in the order of the regular entries: on the 4720
                       a roll and a bag per coin and a bundle, a clip and a sleeve per
                       note; on the 4700 and 4710 a roll per coin and a bundle per note
                       (a package the denomination does not have is a zero entry)
  .. VouchersTokens    zero entries (4700, 4710)
  0x7FF0               region name, 8 characters
  0x7FF8               date and time of the table, six BCD bytes; then 2 zero bytes

Entry formats (all numbers big-endian):
  regular: word W (type << 24 | active << 23 | currency letters in bits 22-8, each letter
           minus 0x40 | denomination code), then the weight and deviation pairs
           reference 1, calibrated 1, reference 2, calibrated 2: weight in thousandths
           of a gram, deviation in hundred-thousandths (version 2 pairs are zero for a
           denomination with one series)
  package: kind (250 roll, 251 bag, 253 bundle, 254 clip, 255 sleeve), bits 23-0 of
           the parent's word, wrapper weight and deviation for content 1 and content 2,
           then 00 marker1, content1 (2 bytes), 00 marker2, content2 (2 bytes)

Standard library only; the output is deterministic, and the images are committed next
to this script:  python3 make-weight-tables.py [--out DIR]
"""

import argparse
import os
import struct

TABLE_SIZE = 0x8000
ENTRY = 20
ROLL, BAG, BUNDLE, CLIP, SLEEVE = 250, 251, 253, 254, 255

MODELS = {
    # model: (Packages address, VouchersTokens address or None, package kinds per coin,
    #         package kinds per note, region name, table date, currencies)
    4700: (0x3CF0, 0x6BD0, [ROLL], [BUNDLE], "     USA", (2023, 11, 20, 14, 15, 0), ["USD", "CAD"]),
    4710: (0x36B0, 0x6590, [ROLL], [BUNDLE], "EAST EUR", (2024, 2, 1, 8, 30, 0), ["EUR", "PLN"]),
    4720: (0x3CF0, None, [ROLL, BAG], [BUNDLE, CLIP, SLEEVE], "  EUROPE", (2024, 3, 15, 9, 0, 0), ["EUR", "GBP"]),
}

# Coins: value, weight (g), deviation (g), second series (weight, deviation) or None,
#        pieces per roll, pieces per bag (0: no such package).
COINS = {
    "EUR": [
        (0.01, 2.300, 0.021, None, 50, 500), (0.02, 3.060, 0.024, None, 50, 500),
        (0.05, 3.920, 0.028, None, 50, 500), (0.10, 4.100, 0.027, None, 40, 400),
        (0.20, 5.740, 0.032, None, 40, 400), (0.50, 7.800, 0.036, None, 40, 200),
        (1.00, 7.500, 0.035, None, 25, 250), (2.00, 8.500, 0.038, None, 25, 250),
    ],
    "GBP": [
        (0.01, 3.560, 0.030, None, 100, 0), (0.02, 7.120, 0.040, None, 50, 0),
        (0.05, 3.250, 0.025, None, 100, 0), (0.10, 6.500, 0.035, None, 50, 0),
        (0.20, 5.000, 0.030, None, 50, 0), (0.50, 8.000, 0.040, None, 20, 0),
        (1.00, 9.500, 0.045, (8.750, 0.042), 20, 0), (2.00, 12.000, 0.050, None, 10, 0),
    ],
    "PLN": [
        (0.01, 1.640, 0.018, None, 50, 0), (0.02, 2.130, 0.020, None, 50, 0),
        (0.05, 2.590, 0.022, None, 50, 0), (0.10, 2.510, 0.022, None, 50, 0),
        (0.20, 3.220, 0.025, None, 50, 0), (0.50, 3.940, 0.027, None, 50, 0),
        (1.00, 5.000, 0.030, None, 50, 0), (2.00, 5.210, 0.031, None, 25, 0),
        (5.00, 6.540, 0.034, None, 20, 0),
    ],
    "USD": [
        (0.01, 2.500, 0.025, None, 50, 0), (0.05, 5.000, 0.034, None, 40, 0),
        (0.10, 2.268, 0.022, None, 50, 0), (0.25, 5.670, 0.036, None, 40, 0),
        (0.50, 11.340, 0.050, None, 20, 0), (1.00, 8.100, 0.040, None, 25, 0),
    ],
    "CAD": [
        (0.05, 3.950, 0.030, None, 40, 0), (0.10, 1.750, 0.018, None, 50, 0),
        (0.25, 4.400, 0.031, None, 40, 0), (1.00, 6.270, 0.035, None, 25, 0),
        (2.00, 6.920, 0.037, None, 25, 0),
    ],
}

# Notes: value, weight, deviation, second series or None, active.
NOTES = {
    "EUR": [
        (5, 0.620, 0.012, (0.640, 0.012), True), (10, 0.700, 0.013, (0.710, 0.013), True),
        (20, 0.800, 0.014, (0.820, 0.014), True), (50, 0.920, 0.015, (0.930, 0.015), True),
        (100, 0.980, 0.016, (1.000, 0.016), True), (200, 1.050, 0.017, (1.070, 0.017), True),
        (500, 1.120, 0.018, None, False),  # no longer issued: switched off
    ],
    "GBP": [
        (5, 0.800, 0.015, (0.700, 0.012), True), (10, 0.850, 0.015, (0.760, 0.013), True),
        (20, 0.900, 0.016, (0.820, 0.014), True), (50, 0.950, 0.016, (0.880, 0.015), True),
    ],
    "PLN": [
        (10, 0.780, 0.014, (0.790, 0.014), True), (20, 0.800, 0.014, (0.810, 0.014), True),
        (50, 0.850, 0.015, (0.860, 0.015), True), (100, 0.880, 0.015, (0.890, 0.015), True),
        (200, 0.920, 0.016, None, True), (500, 0.950, 0.016, None, True),
    ],
    "USD": [
        (1, 0.990, 0.015, None, True), (2, 1.000, 0.015, None, False),
        (5, 1.000, 0.015, None, True), (10, 1.010, 0.015, None, True),
        (20, 1.000, 0.015, None, True), (50, 1.020, 0.016, None, True),
        (100, 1.010, 0.016, (1.020, 0.016), True),
    ],
    "CAD": [
        (5, 0.980, 0.015, (0.740, 0.012), True), (10, 0.980, 0.015, (0.740, 0.012), True),
        (20, 0.990, 0.015, (0.750, 0.012), True), (50, 1.000, 0.016, (0.760, 0.012), True),
        (100, 1.010, 0.016, (0.770, 0.012), True),
    ],
}

# Wrapper weight and deviation (g) and content per note package kind.
COIN_WRAPPER = {ROLL: (1.800, 0.150), BAG: (6.500, 0.300)}
NOTE_PACKAGES = {BUNDLE: (100, 1.100, 0.080), CLIP: (50, 1.600, 0.100), SLEEVE: (500, 9.500, 0.400)}

MANTISSA_THOUSANDTHS = {1: 100, 2: 200, 3: 300, 4: 400, 5: 500, 6: 600, 8: 800, 9: 250, 10: 125}
POWERS = [1, 10, 100, 1000, 10000, 100000, 10000000, 100000000, 1000000000]
# Sort rank of the mantissa nibble: 0.1, 0.125, 0.2, 0.25, 0.3, 0.4, 0.5, 0.6, 0.8.
RANK = {0: 0, 1: 1, 2: 3, 3: 5, 4: 6, 5: 7, 6: 8, 7: 10, 8: 9, 9: 4, 10: 2}


def denomination_code(value, coin):
    """The code byte whose mantissa x power, x 0.1 for coins and x 10 for notes, is value."""
    hundredths = round(value * 100)
    for high, power in enumerate(POWERS):
        for low, mantissa in MANTISSA_THOUSANDTHS.items():
            scaled = mantissa * power * (1 if coin else 100)
            if scaled % 100 == 0 and scaled // 100 == hundredths:
                return high << 4 | low
    raise ValueError(f"no code for {value}")


def currency_bits(letters):
    return ((ord(letters[0]) - 0x40) << 10 | (ord(letters[1]) - 0x40) << 5 | (ord(letters[2]) - 0x40)) << 8


def pair(weight, deviation):
    raw_weight, raw_deviation = round(weight * 1000), round(deviation * 100000)
    assert 0 <= raw_weight <= 50000 and 0 <= raw_deviation <= 50000, (weight, deviation)
    return struct.pack(">HH", raw_weight, raw_deviation)


def calibrated(weight, deviation):
    """What a calibration on site measured: a little heavier and a little wider."""
    return weight * 1.004, deviation * 1.1


class Denomination:
    def __init__(self, typ, currency, value, weight, deviation, second, active, packages):
        self.typ = typ
        self.word = typ << 24 | (0x800000 if active else 0) | currency_bits(currency) | denomination_code(value, typ == 1)
        self.weight, self.deviation, self.second = weight, deviation, second
        self.packages = packages  # kind -> (content, wrapper weight, wrapper deviation)

    def sort_key(self):
        word = self.word & ~0x800000
        return (word & ~0xF) | RANK[word & 0xF]

    def regular_entry(self):
        entry = struct.pack(">I", self.word)
        entry += pair(self.weight, self.deviation) + pair(*calibrated(self.weight, self.deviation))
        if self.second:
            entry += pair(*self.second) + pair(*calibrated(*self.second))
        return entry.ljust(ENTRY, b"\0")

    def package_entry(self, kind):
        if kind not in self.packages:
            return bytes(ENTRY)
        content, weight, deviation = self.packages[kind]
        # One series: content 1 and content 2 alike, no markers. Two series: marker 1
        # and marker 2 tie the two contents to the first and the second series.
        markers = (1, 2) if self.second else (0, 0)
        entry = struct.pack(">B", kind) + struct.pack(">I", self.word)[1:]
        entry += pair(weight, deviation) + pair(weight, deviation)
        entry += struct.pack(">BBHBBH", 0, markers[0], content, 0, markers[1], content)
        return entry


def denominations(currencies):
    result = []
    for currency in currencies:
        for value, weight, deviation, second, roll, bag in COINS[currency]:
            packages = {}
            if roll:
                packages[ROLL] = (roll,) + COIN_WRAPPER[ROLL]
            if bag:
                packages[BAG] = (bag,) + COIN_WRAPPER[BAG]
            result.append(Denomination(1, currency, value, weight, deviation, second, True, packages))
        for value, weight, deviation, second, active in NOTES[currency]:
            result.append(Denomination(2, currency, value, weight, deviation, second, active, dict(NOTE_PACKAGES)))
    return sorted(result, key=Denomination.sort_key)


def bcd(value):
    return (value // 10) << 4 | value % 10


def image(model):
    packages_address, vouchers_address, coin_kinds, note_kinds, region, stamp, currencies = MODELS[model]
    table = denominations(currencies)
    data = b"".join(d.regular_entry() for d in table)
    assert len(data) <= packages_address
    data = data.ljust(packages_address, b"\0")
    for d in table:
        for kind in coin_kinds if d.typ == 1 else note_kinds:
            data += d.package_entry(kind)
    if vouchers_address is not None:
        assert len(data) <= vouchers_address
        data = data.ljust(vouchers_address, b"\0")
    data = bytearray(data.ljust(TABLE_SIZE, b"\0"))
    data[0x7FF0:0x7FF8] = region.encode("ascii")
    year, month, day, hour, minute, second = stamp
    data[0x7FF8:0x7FFE] = bytes(bcd(v) for v in (year - 2000, month, day, hour, minute, second))
    return bytes(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)), help="output directory")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for model in sorted(MODELS):
        path = os.path.join(args.out, f"weight-table-{model}.bin")
        with open(path, "wb") as out:
            out.write(image(model))


if __name__ == "__main__":
    main()
