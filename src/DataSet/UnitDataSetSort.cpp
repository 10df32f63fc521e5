// Sorting the natural order of a dataset, record comparison, natural collation and the
// locale-aware string comparison.
#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <memory>
#include <mutex>

#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitDataSetInternal.h"

namespace kvt {

// ---- locale-aware comparison ------------------------------------------------------------------

namespace {

// Guards CollationLocale. Each thread copies the name under this lock and then builds its own
// collator outside it.
std::mutex CollationMutex;
std::string CollationLocale;              // empty: the user's locale from the environment
// Starts at 1 while each thread's cache starts at generation 0, so the first ThreadCollator call
// on any thread always builds a collator. Each locale change bumps it, so every thread rebuilds on
// its next comparison.
std::atomic<unsigned> CollationGeneration{1};

struct TThreadCollator {
  unsigned Generation = 0;
  std::unique_ptr<icu::Collator> Collator;
};

// Returns this thread's collator and rebuilds it only when the generation has moved. A failed
// createInstance leaves nullptr. The generation is stored even then, so the failure is not retried
// until the locale changes again.
icu::Collator* ThreadCollator() {
  thread_local TThreadCollator cache;
  unsigned generation = CollationGeneration.load(std::memory_order_acquire);
  if (cache.Generation != generation) {
    std::string name;
    {
      std::lock_guard lock(CollationMutex);
      name = CollationLocale;
    }
    UErrorCode status = U_ZERO_ERROR;
    // An empty name takes ICU's default locale.
    icu::Locale locale = name.empty() ? icu::Locale::getDefault() : icu::Locale(name.c_str());
    cache.Collator.reset(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status)) cache.Collator.reset();
    cache.Generation = generation;
  }
  return cache.Collator.get();
}

int Ordinal16(std::u16string_view a, std::u16string_view b) noexcept {
  int c = a.compare(b);
  return (c > 0) - (c < 0);
}

}  // namespace

// Stores the name and bumps the generation under one lock. Other threads keep their current
// collators until their next LocaleCompare sees the new generation.
void SetDataSetCollationLocale(std::string_view LocaleName) {
  std::lock_guard lock(CollationMutex);
  CollationLocale = std::string(LocaleName);
  CollationGeneration.fetch_add(1, std::memory_order_acq_rel);
}

// Maps ICU's result to -1/0/1. With no collator, or on a failed compare, it falls back to ordinal
// UTF-16 code unit order.
int LocaleCompare(std::u16string_view A, std::u16string_view B) {
  icu::Collator* collator = ThreadCollator();
  if (!collator) return Ordinal16(A, B);
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult r = collator->compare(A.data(), static_cast<int32_t>(A.size()), B.data(),
                                         static_cast<int32_t>(B.size()), status);
  if (U_FAILURE(status)) return Ordinal16(A, B);
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

// ---- natural collation ----------------------------------------------------------------------------

namespace {

// Folded[c] is the key text for code c. By default it is a one-character string from Single, with
// a–z upper-cased, so 'a' and 'A' both give "A". Otherwise it is one of the one- or two-letter
// replacements set below. The pointers target Single or string literals, so the table owns no heap
// text.
struct TFoldTable {
  const char* Folded[256];
  char Single[256][2];
  TFoldTable() {
    for (int c = 0; c < 256; ++c) {
      Single[c][0] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      Single[c][1] = 0;
      Folded[c] = Single[c];
    }
    auto set = [&](std::initializer_list<int> codes, const char* text) {
      for (int c : codes) Folded[c] = text;
    };
    auto range = [&](int from, int to, const char* text) {
      for (int c = from; c <= to; ++c) Folded[c] = text;
    };
    set({0x83}, "F");
    set({0x8A, 0x9A}, "S");
    set({0x8C, 0x9C}, "OE");
    set({0x8E, 0x9E}, "Z");
    set({0x99}, "TM");
    set({0x9F, 0xA5, 0xDD, 0xFD, 0xFF}, "Y");
    set({0xA2, 0xA9, 0xC7, 0xE7}, "C");
    set({0xAA}, "A");
    range(0xC0, 0xC5, "A");
    range(0xE0, 0xE5, "A");
    set({0xC6, 0xE6}, "AE");
    range(0xC8, 0xCB, "E");
    range(0xE8, 0xEB, "E");
    range(0xCC, 0xCF, "I");
    range(0xEC, 0xEF, "I");
    set({0xD0}, "D");
    set({0xD1, 0xF1}, "N");
    range(0xD2, 0xD6, "O");
    range(0xF2, 0xF6, "O");
    range(0xD9, 0xDC, "U");
    range(0xF9, 0xFC, "U");
    set({0xDF}, "SS");
  }
};

const TFoldTable& Fold() {
  static const TFoldTable table;
  return table;
}

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Byte keys compared with digit runs taken as numbers at the first difference.
int CompareKeys(const std::string& a, const std::string& b) {
  // restartA marks where the last compared digit run in a ended. Walking back to find the start of
  // a number therefore never re-enters a number already compared.
  std::size_t i = 0, j = 0, restartA = 0;
  for (;;) {
    while (i < a.size() && j < b.size() && a[i] == b[j]) ++i, ++j;
    // A key that is a proper prefix of the other comes first. When both have ended, the keys are
    // equal.
    if (i == a.size() || j == b.size()) return i == a.size() ? (j == b.size() ? 0 : -1) : 1;
    if (!IsDigit(a[i]) || !IsDigit(b[j]))
      return static_cast<uint8_t>(a[i]) < static_cast<uint8_t>(b[j]) ? -1 : 1;
    // Walks back over digits inside the common prefix to find where the number starts. For
    // example, "x12" against "x13" differ at '2'/'3', back becomes 1, and the runs "12" and "13"
    // are compared.
    std::size_t back = 0;
    while (i - back > restartA && IsDigit(a[i - back - 1])) ++back;
    std::size_t sa = i - back, sb = j - back, ea = i, eb = j;
    while (ea < a.size() && IsDigit(a[ea])) ++ea;
    while (eb < b.size() && IsDigit(b[eb])) ++eb;
    while (sa < ea && a[sa] == '0') ++sa;
    while (sb < eb && b[sb] == '0') ++sb;
    // Once leading zeros are stripped, the longer run is the larger number: "a10" against "a9"
    // gives lengths 2 and 1, so "a10" sorts after. Numerically equal runs, as in "a01b" against
    // "a1c", continue after the runs and compare 'b' with 'c'.
    if (ea - sa != eb - sb) return ea - sa < eb - sb ? -1 : 1;
    for (; sa < ea; ++sa, ++sb)
      if (a[sa] != b[sb]) return a[sa] < b[sb] ? -1 : 1;
    i = restartA = ea;
    j = eb;
  }
}

// Each UTF-16 code unit becomes one table entry, and units above 255 all share entry 255. So "abc"
// and "ABC" yield the same key.
std::string NaturalKey(std::u16string_view s) {
  const TFoldTable& fold = Fold();
  std::string key;
  key.reserve(s.size());
  for (char16_t c : s) key += fold.Folded[c < 256 ? c : 255];
  return key;
}

// 8-bit text: decoded through the system code page, each character taken by its
// Windows-1252 code (where it has one), so the folding applies to 1252 letters.
std::string NaturalKeyAnsi(std::string_view s) {
  // Built once: maps the code points that bytes 0x80–0x9F decode to back to those bytes. Only code
  // points below 0x2200 fit, hence the guard on the next lines.
  static const auto reverse = [] {
    std::array<uint8_t, 0x2200> r{};
    for (int c = 0x80; c < 0xA0; ++c) {
      char16_t u = Windows1252ToUnicode(static_cast<uint8_t>(c));
      if (u < r.size()) r[u] = static_cast<uint8_t>(c);
    }
    return r;
  }();
  const TFoldTable& fold = Fold();
  std::u16string wide = Utf8ToUtf16(s);
  std::string key;
  key.reserve(wide.size());
  for (char16_t c : wide) {
    // A code point above 255 uses its reverse byte when one exists, otherwise entry 255.
    int code = c < 256 ? c : (c < reverse.size() && reverse[c] ? reverse[c] : 255);
    key += fold.Folded[code];
  }
  return key;
}

}  // namespace

// Keys can tie for different texts, such as "a01" against "a1" or "abc" against "ABC". Ordinal
// code unit order breaks the tie, so 0 comes only for identical strings.
int NaturalCompare(std::u16string_view A, std::u16string_view B) {
  int c = CompareKeys(NaturalKey(A), NaturalKey(B));
  return c != 0 ? c : Ordinal16(A, B);
}

// Same tie-breaking as NaturalCompare, on the raw bytes.
int NaturalCompareAnsi(std::string_view A, std::string_view B) {
  int c = CompareKeys(NaturalKeyAnsi(A), NaturalKeyAnsi(B));
  if (c != 0) return c;
  c = A.compare(B);
  return (c > 0) - (c < 0);
}

// ---- comparing records -------------------------------------------------------------------------------

namespace {

// The field's comparator on two values (not null): numbers by value, GUIDs field by
// field, strings locale-aware (or natural collation with mffCollateNatural).
int CompareValues(const TMemFieldDescriptor& d, const TAnyValue& a, const TAnyValue& b) {
  // The default branch compares I, which covers the integer types, Boolean and scaled Currency.
  const bool natural = d.FieldFlags & mffCollateNatural;
  switch (d.FieldType) {
    case mftSingle: case mftDouble: return CompareFloat(a.F, b.F);
    case mftGUID: return TKey<mftGUID>::Compare(a.G, b.G);
    case mftAnsiString:
      if (natural) return NaturalCompareAnsi(a.A.view(), b.A.view());
      return LocaleCompare(Utf8ToUtf16(a.A.view()), Utf8ToUtf16(b.A.view()));
    case mftUnicodeString:
      return natural ? NaturalCompare(a.U.view(), b.U.view()) : LocaleCompare(a.U.view(), b.U.view());
    default: return Cmp3(a.I, b.I);
  }
}

// Total order for sorting by several fields: a null equals a null and precedes values.
int CompareForSort(const TMemRecord* a, const TMemRecord* b, int Field) {
  TAnyValue va = ReadAny(a, Field), vb = ReadAny(b, Field);
  // Two nulls are equal, and a null sorts before any value.
  if (va.Null || vb.Null) return va.Null == vb.Null ? 0 : va.Null ? -1 : 1;
  return CompareValues(a->DataSet()->GetFieldDescriptor(Field), va, vb);
}

}  // namespace

// A null field on this record gives -1 even when Other's field is also null. A nullptr Other, or a
// null field on Other, gives 1. Records from different datasets raise dserr::Error.
int TMemRecord::Compare(const TMemRecord* Other, int Field) const {
  if (GetNull(Field)) return -1;
  if (!Other || Other->GetNull(Field)) return 1;
  if (Other->FDataset != FDataset) RaiseDataset(dserr::Error);
  return CompareValues(FDataset->GetFieldDescriptor(Field), ReadAny(this, Field), ReadAny(Other, Field));
}

// A nullptr A sorts before everything.
int CompareRecords(const TMemRecord* A, const TMemRecord* B, int Field) {
  return A ? A->Compare(B, Field) : -1;
}

// ---- sorting -------------------------------------------------------------------------------------------

// Stable bottom-up merge sort of the natural order: ascending runs are merged into 32
// bins of doubling size, the earlier records always winning ties.
template <class Less>
void TMemDataSet::MergeSort(Less lessOrEqual) {
  if (FRecordCount < 2) return;
  // Splices two sorted lists through the tail pointer, updating only FNext. FPrevious and FLast
  // are rebuilt after the final merge.
  auto merge = [&](TMemRecord* earlier, TMemRecord* later) {
    TMemRecord* result = nullptr;
    TMemRecord** tail = &result;
    while (earlier && later) {
      if (lessOrEqual(earlier, later)) {
        *tail = earlier;
        tail = &earlier->FNext;
        earlier = earlier->FNext;
      } else {
        *tail = later;
        tail = &later->FNext;
        later = later->FNext;
      }
    }
    *tail = earlier ? earlier : later;
    return result;
  };
  // A lower bin holds later records. Bin i holds the merge of about 2^i runs.
  TMemRecord* bins[32] = {};
  TMemRecord* rest = FFirst;
  while (rest) {
    TMemRecord* head = rest;
    TMemRecord* second = rest->FNext;
    if (!second) {
      rest = nullptr;
    } else {
      TMemRecord* next = second->FNext;
      TMemRecord* tail = second;
      // Swaps the first pair if it is out of order, so every run has at least two records, then
      // extends the run while it stays ascending. For 5,3,4,9,2 the pair becomes 3,5; the check 5
      // ≤ 4 fails, so the run is 3,5 and rest starts at 4.
      if (!lessOrEqual(head, second)) {
        second->FNext = head;
        tail = head;
        head = second;
      }
      while (next && lessOrEqual(tail, next)) {
        tail->FNext = next;
        tail = next;
        next = next->FNext;
      }
      tail->FNext = nullptr;
      rest = next;
    }
    // A lone final record becomes a run of its own.
    if (!second) head->FNext = nullptr;
    int i = 0;
    // Works like a binary counter's carry. The new run merges with each occupied bin from 0
    // upwards. The bin's contents are passed as earlier, so ties keep earlier records first.
    for (; i < 32 && bins[i]; ++i) {
      head = merge(bins[i], head);
      bins[i] = nullptr;
    }
    // When all 32 bins were occupied, everything merged so far lands in bin 31.
    bins[i < 32 ? i : 31] = head;
  }
  TMemRecord* result = nullptr;
  // Combines from bin 0 upwards. Higher bins hold earlier records, so each bin is passed as the
  // earlier list.
  for (TMemRecord* bin : bins)
    if (bin) result = result ? merge(bin, result) : bin;
  FFirst = result;
  // Rebuilds the backward links and FLast, which merge left untouched.
  TMemRecord* previous = nullptr;
  for (TMemRecord* r = result; r; r = r->FNext) {
    r->FPrevious = previous;
    previous = r;
  }
  FLast = previous;
}

// The context is passed through unchanged. The callback must return true for equal records, or
// stability is lost.
void TMemDataSet::SortWith(bool (*lessOrEqual)(void* context, TMemRecord* a, TMemRecord* b), void* context) {
  assert(lessOrEqual && "UnitDataSet: sort without comparison");
  MergeSort([&](TMemRecord* a, TMemRecord* b) { return lessOrEqual(context, a, b); });
}

// Sorting by a stored field takes the keys out of the records once into a contiguous
// array, sorts that stably and relinks the records: far fewer cache misses than
// merging the linked records themselves, for 16 to 32 bytes per record while it runs.
template <class Entry, class Less>
void TMemDataSet::SortEntries(std::vector<Entry>& Entries, Less Before) {
  // stable_sort keeps equal keys in their natural order. The loop then rewrites FFirst, every
  // FPrevious and FNext, and FLast from the sorted array.
  std::stable_sort(Entries.begin(), Entries.end(), Before);
  TMemRecord* previous = nullptr;
  for (Entry& e : Entries) {
    e.Rec->FPrevious = previous;
    (previous ? previous->FNext : FFirst) = e.Rec;
    previous = e.Rec;
  }
  if (previous) previous->FNext = nullptr;
  FLast = previous;
}

namespace {

template <class Key>
struct TKeyEntry {
  Key Value;
  TMemRecord* Rec;
};

template <TMemAnyType KT>
std::vector<TKeyEntry<typename TKey<KT>::Type>> KeyEntries(TMemRecord* first, int count, int32_t off) {
  std::vector<TKeyEntry<typename TKey<KT>::Type>> entries;
  entries.reserve(static_cast<std::size_t>(count));
  for (TMemRecord* r = first; r; r = r->Next()) entries.push_back({TKey<KT>::Load(r->RecordData() + off), r});
  return entries;
}

template <class View>
struct TNaturalEntry {
  std::string Key;
  View Text;
  TMemRecord* Rec;
};

}  // namespace

void TMemDataSet::Sort(int Field) {
  // The field is checked before the record count test, so a bad field number raises even on an
  // empty dataset.
  const TMemFieldDescriptor& d = CheckedField(Field);
  const bool natural = d.FieldFlags & mffCollateNatural;
  const int32_t off = d.FieldOffset;
  if (FRecordCount < 2) return;
  // Values come from ReadAny on every comparison. Strings compare ordinally or naturally, never
  // locale-aware; other types go through CompareValues.
  if (d.IsCalculated()) {
    // Null values take part as their zero value, as stored fields do.
    MergeSort([&](TMemRecord* a, TMemRecord* b) {
      TAnyValue va = ReadAny(a, Field), vb = ReadAny(b, Field);
      if (d.FieldType == mftUnicodeString)
        return (natural ? NaturalCompare(va.U.view(), vb.U.view()) : Ordinal16(va.U.view(), vb.U.view())) <= 0;
      if (d.FieldType == mftAnsiString)
        return (natural ? NaturalCompareAnsi(va.A.view(), vb.A.view()) : va.A.view().compare(vb.A.view())) <= 0;
      return CompareValues(d, va, vb) <= 0;
    });
    return;
  }
  auto byKey = [&]<TMemAnyType KT>() {
    auto entries = KeyEntries<KT>(FFirst, FRecordCount, off);
    SortEntries(entries, [](const auto& a, const auto& b) { return TKey<KT>::Less(a.Value, b.Value); });
  };
  // The text kept in each entry breaks ties between equal keys by unsigned UTF-16 order.
  if (natural && (d.FieldType == mftUnicodeString || d.FieldType == mftAnsiString)) {
    // Natural collation: the sort keys are made once per record.
    const bool ansi = d.FieldType == mftAnsiString;
    std::vector<TNaturalEntry<std::u16string>> entries;
    entries.reserve(static_cast<std::size_t>(FRecordCount));
    for (TMemRecord* r = FFirst; r; r = r->FNext) {
      std::u16string text = ansi ? Utf8ToUtf16(TKey<mftAnsiString>::Load(r->RecordData() + off))
                                 : std::u16string(TKey<mftUnicodeString>::Load(r->RecordData() + off));
      // For Ansi fields, the text is converted from UTF-8 only for tie-breaking, while the key
      // comes from NaturalKeyAnsi.
      std::string key = ansi ? NaturalKeyAnsi(TKey<mftAnsiString>::Load(r->RecordData() + off)) : NaturalKey(text);
      entries.push_back({std::move(key), std::move(text), r});
    }
    SortEntries(entries, [](const auto& a, const auto& b) {
      int c = CompareKeys(a.Key, b.Key);
      return c != 0 ? c < 0 : a.Text < b.Text;
    });
    return;
  }
  switch (d.FieldType) {
    case mftInteger: byKey.operator()<mftInteger>(); break;
    case mftInt64: byKey.operator()<mftInt64>(); break;
    case mftCurrency: byKey.operator()<mftCurrency>(); break;
    case mftSingle: byKey.operator()<mftSingle>(); break;
    case mftDouble: byKey.operator()<mftDouble>(); break;
    case mftBoolean: byKey.operator()<mftBoolean>(); break;
    case mftGUID: byKey.operator()<mftGUID>(); break;
    case mftWord: byKey.operator()<mftWord>(); break;
    case mftByte: byKey.operator()<mftByte>(); break;
    // Ansi strings sort by unsigned byte order, not by locale.
    case mftAnsiString: byKey.operator()<mftAnsiString>(); break;
    // This unsigned order differs from TKey<mftUnicodeString>::Compare used by indexes, which
    // reads units as signed. Code unit 0x8000 sorts after 0x0041 here but before it in an index.
    case mftUnicodeString: {
      // Ordinal order of the UTF-16 code units (unsigned).
      auto entries = KeyEntries<mftUnicodeString>(FFirst, FRecordCount, off);
      SortEntries(entries, [](const auto& a, const auto& b) { return a.Value < b.Value; });
      break;
    }
    // Other field types leave the order unchanged.
    default: break;
  }
}

void TMemDataSet::Sort(std::string_view FieldName) { Sort(GetFieldIndex(FieldName)); }

// Each element is a field number or name and is checked as it is collected. An unknown name or
// number therefore raises before any reordering.
void TMemDataSet::Sort(std::span<const TMemValue> Fields) {
  std::vector<int> fields;
  for (const TMemValue& f : Fields) {
    switch (f.Kind()) {
      case TMemValue::TKind::Int32: case TMemValue::TKind::Int64: fields.push_back(static_cast<int>(f.AsInt())); break;
      case TMemValue::TKind::AnsiString: fields.push_back(GetFieldIndex(f.AsAnsiView())); break;
      case TMemValue::TKind::UnicodeString: fields.push_back(GetFieldIndex(Utf16ToUtf8(f.AsUnicodeView()))); break;
      default: RaiseDataset(dserr::UnsupportedElement);
    }
    CheckedField(fields.back());
  }
  if (fields.empty()) return;
  // A single field takes the Sort(int) path: stored strings sort by code order and nulls as their
  // zero values. Several fields use CompareForSort instead, which puts nulls first and compares
  // strings locale-aware or naturally.
  if (fields.size() == 1) {
    Sort(fields[0]);
    return;
  }
  MergeSort([&fields](TMemRecord* a, TMemRecord* b) {
    for (int f : fields)
      if (int c = CompareForSort(a, b, f); c != 0) return c < 0;
    // When all fields are equal it returns true, keeping the earlier record first.
    return true;
  });
}

}  // namespace kvt
