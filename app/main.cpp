// kvt: the cash-office desktop application (see src/App/UnitProgram.h).
#include "App/UnitProgram.h"
#include "Store/UnitSanitizerDefaults.h"

int main(int argc, char** argv) { return kvt::RunKvt(argc, argv); }
