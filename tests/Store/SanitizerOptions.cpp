// Sanitizer defaults for programs that load the Firebird engine.
//
// The client library loads the engine plug-in at run time and unloads it at exit; the leak
// checker then walks stale dynamic thread-local storage entries of the unloaded library and
// crashes, so dynamic TLS is not tracked. The client library also keeps its character
// converters (iconv) for the life of the process, and the engine its ICU collation data;
// they are not leaks of ours.

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libfbclient.so\nleak:libicuuc.so\n"; }
#endif
