/*
 * Joins the compiled-in major, minor and patch numbers; 2, 10 and 3 give "2.10.3".
 */
#include "App/UnitVersion.h"

namespace kvt {

QString FileVersionText() {
  return QStringLiteral("%1.%2.%3").arg(KVT_VERSION_MAJOR).arg(KVT_VERSION_MINOR).arg(KVT_VERSION_PATCH);
}

}  // namespace kvt
