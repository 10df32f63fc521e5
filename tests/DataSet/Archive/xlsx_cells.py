#!/usr/bin/python3
"""Prints every non-empty cell of a workbook as read by openpyxl, one per line:
sheet!cell type repr(value). Used to compare what another reader sees with what we wrote."""
import sys

import openpyxl

book = openpyxl.load_workbook(sys.argv[1])
for sheet in book.worksheets:
    for row in sheet.iter_rows():
        for cell in row:
            if cell.value is not None:
                print(f"{sheet.title}!{cell.coordinate} {type(cell.value).__name__} {cell.value!r}")
