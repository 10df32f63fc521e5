#pragma once
// Sanitizer defaults for a program that loads the database engine. Include this header in
// exactly one source file of the program, next to its main (the test programs, kvt-tool,
// the application): they are the program's choice, and a library that defined them would
// silence leaks in every program that links it.
//
// The client library loads the engine plug-in at run time and unloads it at exit; the leak
// checker then walks stale dynamic thread-local storage entries of the unloaded library and
// crashes, so dynamic TLS is not tracked. The client library also keeps its character
// converters (iconv) for the life of the process, and the engine its ICU collation data;
// they are not leaks of ours (and not worth a report on every exit). The printing library
// (CUPS) likewise keeps the strings of its printer-description cache for the process's life.

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libfbclient.so\nleak:libicuuc.so\nleak:_ppdCacheCreateWithPPD\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
