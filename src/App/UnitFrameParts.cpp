/*
 * Builds the labels that frames share and marks menu texts with access letters. Title and section
 * header labels get a fixed font size, a left margin of 45 and a colour; PlainLabel forces plain
 * text. WithMnemonics assigns letters greedily in list order, so earlier texts get first choice.
 */
#include "App/UnitFrameParts.h"

#include <QLabel>

#include "Visual/UnitVisualLook.h"

namespace kvt {

QLabel* FrameTitle(const QString& Caption, QWidget* Parent) {
  auto* label = new QLabel(Caption, Parent);
  label->setFont(VisualFont(28));
  label->setContentsMargins(45, 16, 8, 8);
  label->setStyleSheet(QStringLiteral("color: #00587a;"));
  return label;
}

QLabel* SectionHeader(const QString& Caption, QWidget* Parent) {
  auto* label = new QLabel(Caption, Parent);
  label->setFont(VisualFont(16, true));
  label->setContentsMargins(45, 12, 8, 2);
  label->setStyleSheet(QStringLiteral("color: #4a4a4a; border-bottom: 1px solid #c8c8c8;"));
  return label;
}

QLabel* PlainLabel(QWidget* Parent, const QString& Text) {
  auto* label = new QLabel(Parent);
  label->setTextFormat(Qt::PlainText);
  label->setOpenExternalLinks(false);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setWordWrap(true);
  label->setText(Text);
  return label;
}

// Letters are compared in lower case, so "F" and "f" clash. With {"File", "Filter"}, "File" takes
// F, and for "Filter" the second pass picks i, giving "&File" and "F&ilter".
QStringList WithMnemonics(const QStringList& Texts) {
  QStringList marked;
  QString used;
  for (const QString& text : Texts) {
    qsizetype pick = -1;
    for (const bool wordStart : {true, false}) {
      for (qsizetype i = 0; i < text.size() && pick < 0; ++i) {
        const QChar c = text[i];
        const bool startsWord = i == 0 || !text[i - 1].isLetterOrNumber();
        if (c.isLetterOrNumber() && (startsWord || !wordStart) && !used.contains(c.toLower())) pick = i;
      }
      if (pick >= 0) break;
    }
    QString result;
    for (qsizetype i = 0; i < text.size(); ++i) {
      if (i == pick) result += QLatin1Char('&');
      result += text[i];
      // A literal "&" is doubled so that it is shown as text, not read as a marker.
      if (text[i] == QLatin1Char('&')) result += QLatin1Char('&');
    }
    if (pick >= 0) used += text[pick].toLower();
    marked << result;
  }
  return marked;
}

}  // namespace kvt
