// The sanitizer defaults of every test program (see Store/UnitSanitizerDefaults.h).
#include "Store/UnitSanitizerDefaults.h"
