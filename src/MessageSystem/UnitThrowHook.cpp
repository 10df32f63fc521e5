// Stands in front of the C++ runtime's throw: every throw in the process (ours, the
// standard library's, the database engine's) passes here first, is shown to the observer
// the exception reports install, and then goes on to the next definition of the throw
// (the sanitizer's, when one is loaded, else the runtime's).
//
// This file must be part of the executable itself, not of a static library: a definition
// in an archive is only taken when nothing met earlier on the link line (such as a
// sanitizer runtime) already defines the symbol, and only the executable's definition
// comes before the shared runtime's for calls from inside the shared libraries.

#include <dlfcn.h>

#include <cstdlib>

#include "MessageSystem/UnitThrowHook.h"

extern "C" {

std::atomic<TKvtThrowObserver> KvtThrowObserver{nullptr};

using TKvtRuntimeThrow = void (*)(void*, std::type_info*, void (*)(void*));

[[noreturn]] __attribute__((visibility("default"))) void __cxa_throw(void* Object, std::type_info* Type,
                                                                     void (*Destructor)(void*)) {
  static const auto next = reinterpret_cast<TKvtRuntimeThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!next) std::abort();
  if (TKvtThrowObserver observer = KvtThrowObserver.load(std::memory_order_acquire))
    observer(Object, Type, __builtin_return_address(0));
  next(Object, Type, Destructor);
  std::abort();  // the runtime's throw does not return
}
}
