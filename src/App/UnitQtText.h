#pragma once
// QString to and from the dataset's UTF-16 string fields, without a detour through UTF-8.

#include <QString>

#include <string_view>

#include "DataSet/UnitDataSet.h"

namespace kvt {

inline std::u16string_view ToU16View(const QString& Text) {
  return {reinterpret_cast<const char16_t*>(Text.utf16()), static_cast<std::size_t>(Text.size())};
}

inline QString FieldText(const TMemRecord* Rec, int Field) {
  const std::u16string_view v = Rec->ViewUnicodeStringField(Field);
  return QString(reinterpret_cast<const QChar*>(v.data()), static_cast<qsizetype>(v.size()));
}

}  // namespace kvt
