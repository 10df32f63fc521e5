#pragma once
// TEvent<R(Args...)>: an event as an (operation, object) pair, bound from an object
// and one of its member functions, or from a free function (object null). Events
// are values: copyable, comparable by both parts, and empty when unassigned.
//
//   TEvent<void(int)> e(this, &TMyFrame::OnCount);
//   if (e) e(5);
//   if (e == TEvent<void(int)>(this, &TMyFrame::OnCount)) ...

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace kvt {

template <class Signature>
class TEvent;

template <class R, class... Args>
class TEvent<R(Args...)> {
public:
  constexpr TEvent() noexcept = default;
  constexpr TEvent(std::nullptr_t) noexcept {}

  // A free function (or a lambda without captures converted to one).
  TEvent(R (*function)(Args...)) noexcept {
    if (!function) return;
    StoreOperation(function);
    FInvoke = &InvokeFunction;
  }
  // A lambda without captures.
  template <class F, class = std::enable_if_t<std::is_convertible_v<F, R (*)(Args...)> &&
                                              !std::is_same_v<std::decay_t<F>, R (*)(Args...)> &&
                                              !std::is_same_v<std::decay_t<F>, TEvent>>>
  TEvent(F function) noexcept : TEvent(static_cast<R (*)(Args...)>(function)) {}
  template <class T, class Base, class = std::enable_if_t<std::is_base_of_v<Base, T>>>
  TEvent(T* object, R (Base::*method)(Args...)) noexcept {
    if (!object || !method) return;
    FObject = static_cast<Base*>(object);
    StoreOperation(method);
    FInvoke = &InvokeMethod<Base, R (Base::*)(Args...)>;
  }
  template <class T, class Base, class = std::enable_if_t<std::is_base_of_v<Base, T>>>
  TEvent(const T* object, R (Base::*method)(Args...) const) noexcept {
    if (!object || !method) return;
    FObject = const_cast<Base*>(static_cast<const Base*>(object));
    StoreOperation(method);
    FInvoke = &InvokeMethod<const Base, R (Base::*)(Args...) const>;
  }

  R operator()(Args... args) const { return FInvoke(*this, std::forward<Args>(args)...); }

  bool Assigned() const noexcept { return FInvoke != nullptr; }
  explicit operator bool() const noexcept { return Assigned(); }
  // The bound object (null for free functions and unassigned events).
  void* Object() const noexcept { return FObject; }

  friend bool operator==(const TEvent& a, const TEvent& b) noexcept {
    return a.FInvoke == b.FInvoke && a.FObject == b.FObject &&
           std::memcmp(a.FOperation, b.FOperation, sizeof a.FOperation) == 0;
  }
  friend bool operator==(const TEvent& a, std::nullptr_t) noexcept { return !a.Assigned(); }

private:
  using TInvoke = R (*)(const TEvent&, Args&&...);

  template <class Op>
  void StoreOperation(Op op) noexcept {
    static_assert(sizeof(Op) <= sizeof FOperation, "operation does not fit into an event");
    std::memcpy(FOperation, &op, sizeof op);
  }
  template <class Op>
  Op LoadOperation() const noexcept {
    Op op;
    std::memcpy(&op, FOperation, sizeof op);
    return op;
  }
  static R InvokeFunction(const TEvent& e, Args&&... args) {
    return e.LoadOperation<R (*)(Args...)>()(std::forward<Args>(args)...);
  }
  // GCC 12 at -O2 follows the virtual-call branch of a member-function pointer into an
  // object of a class without virtual functions and reports the vtable read it would make
  // as out of bounds when the object is smaller than a pointer (-Warray-bounds) or as a
  // read of bytes not yet set (-Wmaybe-uninitialized): false positives, that branch is
  // never taken for such a class.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  template <class T, class Method>
  static R InvokeMethod(const TEvent& e, Args&&... args) {
    return (static_cast<T*>(e.FObject)->*e.LoadOperation<Method>())(std::forward<Args>(args)...);
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  void* FObject = nullptr;
  TInvoke FInvoke = nullptr;
  alignas(void*) unsigned char FOperation[2 * sizeof(void*)] = {};
};

}  // namespace kvt
