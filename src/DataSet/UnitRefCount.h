#pragma once
// Intrusive, atomic reference counting for objects shared between threads
// (datasets handed over inside messages, message handlers).

#include <atomic>
#include <compare>
#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

namespace kvt {

// Base of every reference-counted object. The count starts at 0; the first TRef
// that takes the object raises it to 1 and the last one to let go deletes it.
class TRefCounted {
public:
  TRefCounted() noexcept = default;
  // A copy is a new object with a count of its own.
  TRefCounted(const TRefCounted&) noexcept {}
  TRefCounted& operator=(const TRefCounted&) noexcept { return *this; }
  virtual ~TRefCounted() = default;

  void AddRef() const noexcept { FRefCount.fetch_add(1, std::memory_order_relaxed); }
  void Release() const noexcept {
    if (FRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int RefCount() const noexcept { return FRefCount.load(std::memory_order_relaxed); }

private:
  mutable std::atomic<int> FRefCount{0};
};

// Smart pointer to a TRefCounted object: copying adds a reference, destruction
// drops one. May be null. Taking a raw pointer adds a reference (the count lives
// in the object, so a raw pointer can always be turned back into a TRef).
template <class T>
class TRef {
public:
  using element_type = T;

  constexpr TRef() noexcept = default;
  constexpr TRef(std::nullptr_t) noexcept {}
  TRef(T* p) noexcept : FPtr(p) { if (FPtr) FPtr->AddRef(); }
  TRef(const TRef& other) noexcept : TRef(other.FPtr) {}
  TRef(TRef&& other) noexcept : FPtr(std::exchange(other.FPtr, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  TRef(const TRef<U>& other) noexcept : TRef(other.get()) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  TRef(TRef<U>&& other) noexcept : FPtr(other.detach()) {}
  ~TRef() { if (FPtr) FPtr->Release(); }

  TRef& operator=(const TRef& other) noexcept { TRef(other).swap(*this); return *this; }
  TRef& operator=(TRef&& other) noexcept { TRef(std::move(other)).swap(*this); return *this; }
  TRef& operator=(std::nullptr_t) noexcept { reset(); return *this; }

  T* get() const noexcept { return FPtr; }
  T* operator->() const noexcept { return FPtr; }
  T& operator*() const noexcept { return *FPtr; }
  explicit operator bool() const noexcept { return FPtr != nullptr; }

  void reset() noexcept { TRef().swap(*this); }
  void swap(TRef& other) noexcept { std::swap(FPtr, other.FPtr); }
  // Hands the reference to the caller without releasing it.
  [[nodiscard]] T* detach() noexcept { return std::exchange(FPtr, nullptr); }

  template <class U>
  friend bool operator==(const TRef& a, const TRef<U>& b) noexcept { return a.get() == b.get(); }
  friend bool operator==(const TRef& a, std::nullptr_t) noexcept { return a.FPtr == nullptr; }
  friend bool operator==(const TRef& a, const T* b) noexcept { return a.FPtr == b; }
  friend std::strong_ordering operator<=>(const TRef& a, const TRef& b) noexcept {
    return std::compare_three_way{}(a.FPtr, b.FPtr);
  }

private:
  T* FPtr = nullptr;
};

template <class T, class... Args>
TRef<T> MakeRef(Args&&... args) {
  return TRef<T>(new T(std::forward<Args>(args)...));
}

}  // namespace kvt

template <class T>
struct std::hash<kvt::TRef<T>> {
  std::size_t operator()(const kvt::TRef<T>& r) const noexcept { return std::hash<T*>{}(r.get()); }
};
