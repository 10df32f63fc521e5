#!/usr/bin/python3
"""Prints what the ICU Python binding says about the locales named on the command line,
as one JSON object: a second opinion for the locale table's numbers, codes and symbols."""
import json
import sys

import icu

facts = {}
for name in sys.argv[1:]:
    loc = icu.Locale(name)
    sym = icu.DecimalFormatSymbols(loc)
    money = icu.NumberFormat.createCurrencyInstance(loc)
    facts[name] = {
        "lcid": loc.getLCID(),
        "code": loc.getLanguage() + loc.getCountry(),
        "decimal": sym.getSymbol(icu.DecimalFormatSymbols.kDecimalSeparatorSymbol),
        "grouping": sym.getSymbol(icu.DecimalFormatSymbols.kGroupingSeparatorSymbol),
        "currency": sym.getSymbol(icu.DecimalFormatSymbols.kCurrencySymbol),
        "positive": money.format(1234.5),
        "negative": money.format(-1234.5),
        "firstDay": icu.Calendar.createInstance(loc).getFirstDayOfWeek(),
        "language": loc.getDisplayLanguage(loc),
    }
json.dump(facts, sys.stdout, ensure_ascii=False)
