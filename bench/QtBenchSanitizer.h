#pragma once
// For benchmarks that run a QApplication: include in exactly one source file of the program.
// The application object lives until the process ends, and fontconfig keeps its caches for as
// long (as libcups keeps the PPD cache of a queue it printed on); the leak checker of the
// sanitized smoke runs would report them at every exit.

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libcups.so\n"; }
#endif
