#include "App/UnitCountHistory.h"

#include "App/UnitQtText.h"
#include "App/UnitTranslate.h"

namespace kvt {

namespace {

QString AuditText(const TMemRecord& Rec, std::string_view Field) {
  return Rec.GetNullN(Field) ? QString() : QString::fromStdString(Rec.GetUtf8FieldNC(Field));
}

// "old -> new"; only the new value for an event that names no field (the source of a
// stored count, a serial number).
QString ChangeText(const TMemRecord& Rec) {
  const QString before = AuditText(Rec, "OLD_VALUE"), after = AuditText(Rec, "NEW_VALUE");
  if (Rec.GetNullN("OLD_VALUE")) return after;
  return before + QStringLiteral(" \u2192 ") + after;
}

}  // namespace

IMemDataSet CountHistoryRows(const IMemDataSet& AuditRows) {
  IMemDataSet rows = CreateMemDataSet("History", "Moment:str;Desk:str;User:str;Event:str;Field:str;Change:str");
  if (!AuditRows) return rows;
  for (const TMemRecord* rec : AuditRows->All()) {
    // An event this version does not know keeps its own name.
    const QString event = AuditText(*rec, "EVENT");
    const QString key = QStringLiteral("Audit_") + event;
    const QString shown = Translate(key);
    rows->AddRecord({LocalMomentText(rec->GetDoubleField(AuditRows->GetFieldIndexRaise("MOMENT"))).toStdU16String(),
                     AuditText(*rec, "DESK").toStdU16String(), AuditText(*rec, "OS_USER").toStdU16String(),
                     (shown == key ? event : shown).toStdU16String(), AuditText(*rec, "FIELD").toStdU16String(),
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
