#pragma once
// TNoticeBar: the newest operator notice in a bar above the frame — an icon for its
// severity, the text in the operator's language, "Show all" and a close button. It stays
// until it is closed or a newer notice replaces it; it never takes the focus from the frame
// and never blocks (modal boxes are kept for programming errors). A notice that calls the
// operator (a refused count) also beeps. "Show all" opens a window listing this run's notices.

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "Intake/UnitNotices.h"

class QLabel;
class QToolButton;

namespace kvt {

// A notice in the operator's language: its key translated, %1, %2, ... its arguments.
QString NoticeText(const TNotice& Notice);
// "hh:mm:ss  text", one line per notice, oldest first.
QString NoticeListText(const TNoticeList& Notices);

class TNoticeBar : public QWidget {
public:
  // Notices outlives the bar. The newest notice already in the list is shown at once.
  explicit TNoticeBar(TNoticeList& Notices, QWidget* Parent = nullptr);
  ~TNoticeBar() override;

  void ShowNotice(const TNotice& Notice);
  void CloseNotice();
  void ShowAll();

  // The text shown; empty while the bar is closed.
  QString Text() const;
  QToolButton* CloseButton() const { return FClose; }
  QToolButton* ShowAllButton() const { return FShowAll; }
  QDialog* AllWindow() const { return FAll.data(); }

private:
  TNoticeList& FNotices;
  int FSubscription = 0;
  QLabel* FIcon;
  QLabel* FText;
  QToolButton* FShowAll;
  QToolButton* FClose;
  QPointer<QDialog> FAll;
};

}  // namespace kvt
