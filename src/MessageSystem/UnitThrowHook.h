#pragma once
// The meeting point of the throw hook (UnitThrowHook.cpp, linked into executables) and the
// exception reports (UnitMessageException.cpp, in the library). The hook defines the
// observer variable; the library refers to it weakly, so a program without the hook still
// links and simply reports no language exceptions.

#include <atomic>

namespace std {
class type_info;
}

extern "C" {
// Called for every throw before the runtime unwinds: the thrown object, its type and the
// return address of the runtime's throw call (inside the throwing function).
using TKvtThrowObserver = void (*)(void* Object, const std::type_info* Type, void* RaiseAddress) noexcept;
extern std::atomic<TKvtThrowObserver> KvtThrowObserver;
}
