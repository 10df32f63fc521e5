#pragma once
// Small widgets every frame lays out the same way: the frame's title, section headers, and
// labels that show stored or downloaded text exactly as it is (never as markup).

#include <QString>

class QLabel;
class QWidget;

namespace kvt {

// Captions are keys in square brackets; TranslateComponent turns them into texts.
QLabel* FrameTitle(const QString& Caption, QWidget* Parent);
QLabel* SectionHeader(const QString& Caption, QWidget* Parent);
// A label that shows its text literally (plain text, no links followed), selectable.
QLabel* PlainLabel(QWidget* Parent, const QString& Text = {});

}  // namespace kvt
