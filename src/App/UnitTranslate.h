#pragma once
// The translation table through which every visible text passes. Captions are written as
// keys in square brackets ("[Live_Count]") and translated when a window is built.
//
// The table has the key in its first column and one column per language, named by a
// 4-character code ("enEN", "deDE", "nlNL"); columns with other names are notes. It is
// loaded on first use: in developer builds from the source text in the source tree, else
// from "Translations.dat" in the application data directory, else beside the executable,
// else from the copy compiled into the program.

#include <QObject>
#include <QString>
#include <QStringList>

#include "DataSet/UnitDataSet.h"

namespace kvt {

// Trims the key; an empty key gives an empty text. A missing key gives its part after the
// last dot (nothing for keys ending in "Hint") and is remembered. An empty text falls back
// to the first language, except for "Hint" keys. "{VERSION}" becomes the program version,
// any other "{name}" becomes "<name>"; a "}" before the first "{" ends the replacing.
QString Translate(const QString& Key);
// Translate, with every "<br>" turned into a line break.
QString TranslateText(const QString& Key);
// A text of more than two characters in square brackets is translated (TranslateText of
// the part inside); any other text is returned unchanged.
QString TranslateCaption(const QString& Text);
// Applies TranslateCaption to every writable text property of the object, its actions,
// tab texts and header labels, and then to all its children.
void TranslateComponent(QObject* Component);

// The language texts are taken from; an empty or unknown code selects the first language.
void SetTranslationLanguage(const QString& Code);
QString TranslationLanguage();

// A dataset "Languages" "ID:int#Name:str", one row per language column in table order.
// ID packs the code's four 8-bit characters little-endian (first character lowest).
IMemDataSet LanguagesList();
int32_t PackLanguageId(const QString& Code) noexcept;
QString UnpackLanguageId(int32_t Id);

// Replaces the table (loaded on first use otherwise); for tests and tools. The rows
// "lang_<code>" are added as on a normal load.
void UseTranslationTable(const IMemDataSet& Table);
// Forgets the table so the next Translate loads it again.
void ResetTranslations();
// The keys looked up but missing from the table, in the order they were first asked for.
QStringList MissingTranslationKeys();

// Where the developer build reads the source from (empty in other builds), and where the
// table is looked for in the application data directory and beside the executable.
QString TranslationDevelopmentSource();
QStringList TranslationTableCandidates();

}  // namespace kvt
