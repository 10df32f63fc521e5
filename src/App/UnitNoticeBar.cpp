/*
 * Turns the notices of a TNoticeList into text and shows the newest one in a bar, with an icon and
 * colours chosen by its severity and buttons to close it or list every notice. On construction the
 * bar subscribes to the list and shows the newest notice already held; each notice published later
 * replaces what the bar shows. The list of all notices is a modeless dialog made on first use and
 * reused after, refreshed whenever it opens and whenever a new notice arrives while it exists.
 */
#include "App/UnitNoticeBar.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "App/UnitTranslate.h"
#include "App/UnitUIServices.h"
#include "DataSet/UnitFormat.h"

namespace kvt {

namespace {

struct TSeverityLook {
  QStyle::StandardPixmap Icon;
  const char* Background;
  const char* Border;
};

// The rows are indexed by the severity's value, so they follow the enumeration's order:
// information, warning, critical.
const TSeverityLook& LookOf(TNoticeSeverity Severity) {
  static const TSeverityLook looks[] = {
      {QStyle::SP_MessageBoxInformation, "#e8f1fb", "#3d7cc9"},
      {QStyle::SP_MessageBoxWarning, "#fff6dc", "#d89b00"},
      {QStyle::SP_MessageBoxCritical, "#fbe7e6", "#c8372d"},
  };
  return looks[Severity];
}

}  // namespace

QString NoticeText(const TNotice& Notice) {
  QString text = Translate(QString::fromStdString(Notice.Key));
  for (const std::string& arg : Notice.Args) {
    const QString value = QString::fromStdString(arg);
    // A text without a place for an argument (a translation not done yet) gets it appended.
    text = text.contains(QLatin1Char('%')) ? text.arg(value) : text + QStringLiteral(" ") + value;
  }
  return text;
}

QString NoticeListText(const TNoticeList& Notices) {
  QStringList lines;
  for (const TNotice& notice : Notices.All())
    lines << QString::fromStdString(FormatDateTime("hh:nn:ss", notice.Moment)) + QStringLiteral("  ") + NoticeText(notice);
  return lines.join(QLatin1Char('\n'));
}

TNoticeBar::TNoticeBar(TNoticeList& Notices, QWidget* Parent)
    : QWidget(Parent),
      FNotices(Notices),
      FIcon(new QLabel(this)),
      FText(new QLabel(this)),
      FShowAll(new QToolButton(this)),
      FClose(new QToolButton(this)) {
  setObjectName(QStringLiteral("NoticeBar"));
  setAttribute(Qt::WA_StyledBackground);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 6, 6, 6);
  row->setSpacing(8);
  FIcon->setFixedSize(20, 20);
  FText->setWordWrap(true);
  FText->setTextFormat(Qt::PlainText);
  FText->setTextInteractionFlags(Qt::TextSelectableByMouse);
  FShowAll->setObjectName(QStringLiteral("btnShowAllNotices"));
  FShowAll->setText(Translate(QStringLiteral("Notice_ShowAll")));
  FShowAll->setAutoRaise(true);
  FClose->setObjectName(QStringLiteral("btnCloseNotice"));
  FClose->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
  FClose->setToolTip(Translate(QStringLiteral("Notice_Close")));
  FClose->setAccessibleName(FClose->toolTip());
  FClose->setAutoRaise(true);
  row->addWidget(FIcon, 0, Qt::AlignVCenter);
  row->addWidget(FText, 1, Qt::AlignVCenter);
  row->addWidget(FShowAll, 0, Qt::AlignVCenter);
  row->addWidget(FClose, 0, Qt::AlignVCenter);
  connect(FClose, &QToolButton::clicked, this, [this] { CloseNotice(); });
  connect(FShowAll, &QToolButton::clicked, this, [this] { ShowAll(); });
  // Hidden until a notice is shown, so a list with no notices leaves the bar off screen.
  hide();
  FSubscription = FNotices.Subscribe([this](const TNotice& Notice) { ShowNotice(Notice); });
  if (const TNotice* newest = FNotices.Newest()) ShowNotice(*newest);
}

TNoticeBar::~TNoticeBar() {
  FNotices.Unsubscribe(FSubscription);
  // The dialog is parented to the window and not to the bar, so the bar deletes it itself; a
  // dialog the window already destroyed leaves the pointer null.
  delete FAll.data();
}

void TNoticeBar::ShowNotice(const TNotice& Notice) {
  const TSeverityLook& look = LookOf(Notice.Severity);
  // The selector matches the bar's object name, so its children do not take the background or
  // border.
  setStyleSheet(QStringLiteral("#NoticeBar { background: %1; border-left: 4px solid %2; }").arg(look.Background, look.Border));
  FIcon->setPixmap(style()->standardIcon(look.Icon).pixmap(20, 20));
  FText->setText(NoticeText(Notice));
  setAccessibleDescription(FText->text());
  show();
  if (Notice.Beep) UIServices().Beep();
  // An open dialog stays in step with the list.
  if (FAll) FAll->findChild<QPlainTextEdit*>()->setPlainText(NoticeListText(FNotices));
}

void TNoticeBar::CloseNotice() {
  // Only hides the bar: the notice stays in the list and the dialog still lists it.
  FText->clear();
  hide();
}

void TNoticeBar::ShowAll() {
  if (!FAll) {
    FAll = new QDialog(window());
    FAll->setObjectName(QStringLiteral("dlgNotices"));
    FAll->setWindowTitle(Translate(QStringLiteral("Notice_AllTitle")));
    FAll->setModal(false);
    FAll->resize(720, 320);
    auto* layout = new QVBoxLayout(FAll);
    auto* list = new QPlainTextEdit(FAll);
    list->setReadOnly(true);
    list->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    layout->addWidget(list);
  }
  FAll->findChild<QPlainTextEdit*>()->setPlainText(NoticeListText(FNotices));
  FAll->show();
  FAll->raise();
}

// A closed bar reports no text.
QString TNoticeBar::Text() const { return isHidden() ? QString() : FText->text(); }

}  // namespace kvt
