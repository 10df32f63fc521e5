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

}  // namespace kvt
