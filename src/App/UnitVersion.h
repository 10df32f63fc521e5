#pragma once
// The program's version as the user sees it.

#include <QString>

namespace kvt {

// "major.minor.patch" of the version compiled into the program.
QString FileVersionText();

}  // namespace kvt
