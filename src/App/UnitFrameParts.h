#pragma once
// Small widgets every frame lays out the same way: the frame's title, section headers, and
// labels that show stored or downloaded text exactly as it is (never as markup).

#include <QString>
#include <QStringList>

class QLabel;
class QWidget;

namespace kvt {

// Captions are keys in square brackets; TranslateComponent turns them into texts.
QLabel* FrameTitle(const QString& Caption, QWidget* Parent);
QLabel* SectionHeader(const QString& Caption, QWidget* Parent);
// The texts of one menu (or of the menu bar) with a letter of its own marked in each ("&File",
// "&Edit"), so Alt and the letter reach it in any language: the first free letter that
// begins a word, else any free letter or digit; a text without one stays unmarked. A "&"
// of the text itself is kept as text.
QStringList WithMnemonics(const QStringList& Texts);

// A label that shows its text literally (plain text, no links followed), selectable.
QLabel* PlainLabel(QWidget* Parent, const QString& Text = {});

}  // namespace kvt
