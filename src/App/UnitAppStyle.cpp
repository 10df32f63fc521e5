/*
 * Gives the whole application one look: the Fusion style, a palette built in AppPalette and a
 * style sheet, applied in that order in ApplyAppStyle.
 */
#include "App/UnitAppStyle.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

#include "Visual/UnitVisualLook.h"

namespace kvt {

namespace {

QPalette AppPalette() {
  QPalette p;
  const QColor window(245, 245, 245), text(51, 51, 51), highlight(TopBarActiveColor);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, Qt::white);
  p.setColor(QPalette::AlternateBase, QColor(238, 238, 238));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(228, 228, 228));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::Highlight, highlight);
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, QColor(TopBarBackColor));
  p.setColor(QPalette::ToolTipBase, QColor(255, 255, 225));
  p.setColor(QPalette::ToolTipText, text);
  // setColor without a group sets every group, so the grey for disabled text must come after the
  // colours above to override them.
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, QColor(160, 160, 160));
  return p;
}

// The kvtRole rules match labels whose "kvtRole" property is set, such as "link" on the About
// frame's addresses; the :focus rule marks the address that has keyboard focus.
const char* const StyleSheet = R"(
QComboBox { min-height: 24px; padding: 1px 8px; border: 1px solid #c8c8c8; border-radius: 2px; background: white; }
QComboBox:focus { border-color: #128dcd; }
QComboBox QAbstractItemView { selection-background-color: #128dcd; selection-color: white; }
QComboBox::item:selected, QComboBox QAbstractItemView::item:selected { background: #128dcd; color: white; }
QHeaderView::section { background: #e4e4e4; border: none; border-right: 1px solid #cacaca; padding: 2px 6px; }
QLabel[kvtRole="header"] { color: #00587a; font-weight: bold; }
QLabel[kvtRole="link"] { color: #00587a; text-decoration: underline; }
QLabel[kvtRole="link"]:focus { background: #dcecf6; }
)";

}  // namespace

void ApplyAppStyle(QApplication& App) {
  App.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  App.setPalette(AppPalette());
  // The style sheet goes last; for the widgets its rules match, its colours win over the palette.
  App.setStyleSheet(QString::fromLatin1(StyleSheet));
}

}  // namespace kvt
