#pragma once
// QString to and from the dataset's UTF-16 string fields, without a detour through UTF-8;
// a local moment as the user's locale writes it.

#include <QDate>
#include <QTime>
#include <QLocale>
#include <QString>

#include <cmath>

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

// A moment in local time (days since 1899-12-30) with date and time to the second, in the
// user's locale's short date format.
inline QString LocalMomentText(TDateTime Value) {
  // Counted as calendar days and seconds: a local moment has no time zone to convert.
  const long long seconds = std::llround(Value * 86400.0);
  const long long days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  const QDate date = QDate(1899, 12, 30).addDays(days);
  const QTime time = QTime(0, 0).addSecs(static_cast<int>(seconds - days * 86400));
  return QLocale().toString(date, QLocale::ShortFormat) + QLatin1Char(' ') + time.toString(QStringLiteral("HH:mm:ss"));
}

}  // namespace kvt
