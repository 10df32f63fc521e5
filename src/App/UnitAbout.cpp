/*
 * Builds the About frame: a title, a logo panel with the version name, version number and rights
 * notice, then a four-row grid pairing a caption with an address label. All four address labels
 * share one TLinkOpener, which opens a label's own text as a web address. Every bracketed text is
 * set before TranslateComponent(this) runs over the whole frame, and the logo is loaded and tinted
 * last.
 */
#include "App/UnitAbout.h"

#include <QEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QVBoxLayout>

#include "App/UnitFrameParts.h"
#include "App/UnitImages.h"
#include "App/UnitTranslate.h"
#include "App/UnitUIServices.h"
#include "Visual/UnitVisualLook.h"

namespace kvt {

namespace {

// Opens a link label's text on a left click, or on Enter or Space while it has the focus.
class TLinkOpener final : public QObject {
public:
  using QObject::QObject;
  // Returning true swallows the opening event so the label does not also handle it; any other
  // event returns false and reaches the label unchanged. Watched is cast to QLabel without a
  // check, so the filter must only be installed on labels.
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (!Opens(Event)) return false;
    OpenWebAddress(static_cast<QLabel*>(Watched)->text());
    return true;
  }

private:
  // A click counts on release, not press, and only for the left button; the keys that count are
  // Return, keypad Enter and Space.
  static bool Opens(QEvent* Event) {
    if (Event->type() == QEvent::MouseButtonRelease) return static_cast<QMouseEvent*>(Event)->button() == Qt::LeftButton;
    if (Event->type() != QEvent::KeyPress) return false;
    const int key = static_cast<QKeyEvent*>(Event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
  }
};

}  // namespace

TfraAbout::TfraAbout(QWidget* Owner) : QWidget(Owner) {
  setObjectName(QStringLiteral("fraAbout"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(FrameTitle(QStringLiteral("[About]"), this));

  auto* logoPanel = new QWidget(this);
  auto* logoLayout = new QVBoxLayout(logoPanel);
  logoLayout->setContentsMargins(45, 8, 45, 8);
  imgLogo = new QLabel(logoPanel);
  lblVersionName = new QLabel(logoPanel);
  lblVersionName->setFont(VisualFont(20, true));
  lblVersionNumber = new QLabel(QStringLiteral("[Version_App]"), logoPanel);
  auto* rights = new QLabel(QStringLiteral("[Rights_Notice]"), logoPanel);
  rights->setWordWrap(true);
  logoLayout->addWidget(imgLogo);
  logoLayout->addWidget(lblVersionName);
  logoLayout->addWidget(lblVersionNumber);
  logoLayout->addWidget(rights);
  layout->addWidget(logoPanel);

  auto* links = new QWidget(this);
  auto* grid = new QGridLayout(links);
  grid->setContentsMargins(45, 8, 45, 8);
  grid->setHorizontalSpacing(24);
  const char* const names[4][2] = {{"[Online]", "[OnlineURL]"},
                                   {"[Manual]", "[ManualURL]"},
                                   {"[ServiceSupport]", "[ServiceSupportURL]"},
                                   {"[CheckForUpdates]", "[CheckForUpdatesURL]"}};
  // One opener serves all four labels; it is parented to the frame, so Qt deletes it together with
  // the frame.
  auto* opener = new TLinkOpener(this);
  for (int i = 0; i < 4; ++i) {
    grid->addWidget(new QLabel(QString::fromLatin1(names[i][0]), links), i, 0);
    FLinks[i] = PlainLabel(links, QString::fromLatin1(names[i][1]));
    FLinks[i]->setProperty("kvtRole", QStringLiteral("link"));
    FLinks[i]->setCursor(Qt::PointingHandCursor);
    FLinks[i]->setFocusPolicy(Qt::StrongFocus);  // the addresses are the frame's controls
    // The key branch of the filter needs the StrongFocus set above, since a label that cannot take
    // focus never receives key presses.
    FLinks[i]->installEventFilter(opener);
    grid->addWidget(FLinks[i], i, 1);
  }
  // Only the address column stretches, so the captions keep their natural width and the addresses
  // take the remaining width.
  grid->setColumnStretch(1, 1);
  layout->addWidget(links);
  layout->addStretch(1);

  // This is set before TranslateComponent, so it is handled together with the texts given in the
  // constructors above.
  lblVersionName->setText(QStringLiteral("[RuzezEzudava1]"));
  TranslateComponent(this);
  QImage logo = LoadImageResource(QStringLiteral("LOGOWHITE"));
  // The pixmap is made from the tinted copy, so the label shows the logo in grey (74, 74, 74).
  TintImage(logo, QColor(74, 74, 74));
  imgLogo->setPixmap(QPixmap::fromImage(logo));
}

}  // namespace kvt
