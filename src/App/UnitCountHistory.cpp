#include "App/UnitCountHistory.h"

#include "App/UnitQtText.h"
#include "App/UnitTranslate.h"

namespace kvt {

namespace {

QString AuditText(const TMemRecord& Rec, std::string_view Field) {
  return Rec.GetNullN(Field) ? QString() : QString::fromStdString(Rec.GetUtf8FieldNC(Field));
}

// A stored name (an event, a column, a status number) in the user's words; one this version
// has no words for is shown as it is stored.
QString ShownName(const QString& Prefix, const QString& Stored) {
  const QString key = Prefix + Stored;
  const QString shown = Translate(key);
  return shown == key ? Stored : shown;
}

// "old -> new"; only the new value for an event that names no field (the source of a
// stored count, a serial number). A status is shown by its name, not its number.
QString ChangeText(const TMemRecord& Rec) {
  const bool status = AuditText(Rec, "FIELD") == QLatin1String("STATUS");
  const auto value = [&](std::string_view Field) {
    const QString text = AuditText(Rec, Field);
    return status ? ShownName(QStringLiteral("AuditStatus_"), text) : text;
  };
  if (Rec.GetNullN("OLD_VALUE")) return value("NEW_VALUE");
  return value("OLD_VALUE") + QStringLiteral(" \u2192 ") + value("NEW_VALUE");
}

}  // namespace

IMemDataSet CountHistoryRows(const IMemDataSet& AuditRows) {
  IMemDataSet rows = CreateMemDataSet("History", "Moment:str;Desk:str;User:str;Event:str;Field:str;Change:str");
  if (!AuditRows) return rows;
  for (const TMemRecord* rec : AuditRows->All()) {
    rows->AddRecord({LocalMomentText(rec->GetDoubleField(AuditRows->GetFieldIndexRaise("MOMENT"))).toStdU16String(),
                     AuditText(*rec, "DESK").toStdU16String(), AuditText(*rec, "OS_USER").toStdU16String(),
                     ShownName(QStringLiteral("Audit_"), AuditText(*rec, "EVENT")).toStdU16String(),
                     ShownName(QStringLiteral("AuditField_"), AuditText(*rec, "FIELD")).toStdU16String(),
                     ChangeText(*rec).toStdU16String()});
  }
  return rows;
}

TfraCountHistory::TfraCountHistory(QWidget* Owner) : TCountBlockFrame(Owner, false) {
  setObjectName(QStringLiteral("fraCountHistory"));
}

void TfraCountHistory::SetData(const IMemDataSet& AuditRows) {
  FRows = CountHistoryRows(AuditRows);
  IMemDataView view = CreateDataView(FRows);
  const std::pair<const char*, int> columns[] = {{"History_Moment", 165}, {"History_Desk", 90}, {"History_User", 80},
                                                 {"History_Event", 150}, {"History_Field", 80}, {"History_Change", 200}};
  for (int i = 0; i < 6; ++i)
    view->AddColumn()->Initialize(Translate(QString::fromLatin1(columns[i].first)).toStdU16String(), i, columns[i].second,
                                  i == 5 ? cfAutoSize : TMemViewColumnFlags());
  const int count = FRows->GetRecordCount();
  SetTexts(Translate(QStringLiteral("History")), QString::number(count), {});
  SetView(view, count);
  setVisible(count > 0);
  OpenClose(count > 0);
}

}  // namespace kvt
