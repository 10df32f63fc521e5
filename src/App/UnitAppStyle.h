#pragma once
// The program's look on every desktop: the Fusion style with a palette and a style sheet of
// our own (light grey surfaces, the top bar's blue as highlight, flat headers).

class QApplication;

namespace kvt {

void ApplyAppStyle(QApplication& App);

}  // namespace kvt
