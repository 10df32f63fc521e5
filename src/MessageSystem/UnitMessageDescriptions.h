#pragma once
// Message classes and their copies.
//
// Every message class declares itself with KVT_MESSAGE(Class, Parent): that gives it a
// static class description (its name, its parent's description, how to create an empty
// instance, how to copy and assign one). The parent chain is what dispatch walks to find
// the processing operation of the nearest handled ancestor; the copy operation is what
// Clone uses when a message must reach several endpoints or a timer repeats it.
//
// A copy follows the ordinary copy semantics of the class's members, so the members
// decide how deep it goes:
//   numbers, enumerations, GUIDs, strings        value
//   TOwned<T> (an owned sub-object)              a clone of the sub-object (null stays null)
//   TRef<T>, IMemDataSet (shared interfaces)     the same object, one more reference
//   std::vector<...>                             element by element by the same rules
// A member that cannot be copied (std::unique_ptr, a mutex) makes the class uncopyable:
// cloning it then fails with "Property type not supported for cloning.".
//
//   class TSerialConnectMessage : public TSenderMessage {
//     KVT_MESSAGE(TSerialConnectMessage, TSenderMessage)
//     TUnicodeString FPort;
//     IMemDataSet FSettings;   // shared by the copies
//   };

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "DataSet/UnitDataSet.h"
#include "MessageSystem/UnitMessageSystemLog.h"

namespace kvt {

class TBaseMessage;

using TMessageFactory = std::unique_ptr<TBaseMessage> (*)();
using TMessageCopy = std::unique_ptr<TBaseMessage> (*)(const TBaseMessage& Source);
using TMessageAssign = void (*)(const TBaseMessage& Source, TBaseMessage& Destination);

// The static description of one message class.
struct TMessageClass {
  const char* Name;
  const TMessageClass* Parent;  // null for TBaseMessage
  const std::type_info* Type;
  TMessageFactory Factory;      // null when the class has no default constructor
  TMessageCopy Copy;            // null when the class cannot be copied
  TMessageAssign Assign;        // null when the class cannot be assigned

  bool InheritsFrom(const TMessageClass& Ancestor) const noexcept {
    for (const TMessageClass* c = this; c; c = c->Parent)
      if (c == &Ancestor) return true;
    return false;
  }
};

// "Process" + the class name without its first character and without the run of
// lower-case letters (a to z) that directly follows it: TSerialConnectMessage gives
// "ProcessSerialConnectMessage".
std::string ProcessingOperationName(std::string_view ClassName);

template <class T, class Parent>
TMessageClass MakeMessageClass(const char* Name) noexcept {
  static_assert(std::is_base_of_v<Parent, T> && !std::is_same_v<Parent, T>, "a message class derives from its parent");
  TMessageClass c{Name, &Parent::StaticClass(), &typeid(T), nullptr, nullptr, nullptr};
  if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>)
    c.Factory = []() -> std::unique_ptr<TBaseMessage> { return std::make_unique<T>(); };
  if constexpr (std::is_copy_constructible_v<T> && !std::is_abstract_v<T>)
    c.Copy = [](const TBaseMessage& s) -> std::unique_ptr<TBaseMessage> {
      return std::make_unique<T>(static_cast<const T&>(s));
    };
  if constexpr (std::is_copy_assignable_v<T>)
    c.Assign = [](const TBaseMessage& s, TBaseMessage& d) { static_cast<T&>(d) = static_cast<const T&>(s); };
  return c;
}

// Declares a message class: first line of the class body. Leaves the access public.
#define KVT_MESSAGE(ClassName, ParentName)                                                       \
 public:                                                                                         \
  static const ::kvt::TMessageClass& StaticClass() noexcept {                                    \
    static const ::kvt::TMessageClass messageClass =                                             \
        ::kvt::MakeMessageClass<ClassName, ParentName>(#ClassName);                              \
    return messageClass;                                                                         \
  }                                                                                              \
  const ::kvt::TMessageClass& GetClass() const noexcept override {                               \
    static_assert(std::is_same_v<std::remove_cvref_t<decltype(*this)>, ClassName>,               \
                  "KVT_MESSAGE must name the class it stands in");                               \
    return StaticClass();                                                                        \
  }

// An owned sub-object of a message: a pointer whose copy is a clone of the object it
// points to (Clone() when the class has one, its copy constructor otherwise).
template <class T>
class TOwned {
public:
  TOwned() noexcept = default;
  TOwned(std::nullptr_t) noexcept {}
  TOwned(std::unique_ptr<T> Object) noexcept : FObject(std::move(Object)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  TOwned(std::unique_ptr<U> Object) noexcept : FObject(std::move(Object)) {}
  TOwned(const TOwned& Other) : FObject(CloneOf(Other.FObject.get())) {}
  TOwned(TOwned&&) noexcept = default;
  TOwned& operator=(const TOwned& Other) {
    if (this != &Other) FObject = CloneOf(Other.FObject.get());
    return *this;
  }
  TOwned& operator=(TOwned&&) noexcept = default;

  T* get() const noexcept { return FObject.get(); }
  T* operator->() const noexcept { return FObject.get(); }
  T& operator*() const noexcept { return *FObject; }
  explicit operator bool() const noexcept { return FObject != nullptr; }
  std::unique_ptr<T> release() noexcept { return std::move(FObject); }
  void reset(std::unique_ptr<T> Object = nullptr) noexcept { FObject = std::move(Object); }

private:
  static std::unique_ptr<T> CloneOf(const T* Object) {
    if (!Object) return nullptr;
    if constexpr (requires { Object->Clone(); }) {
      auto copy = Object->Clone();
      return std::unique_ptr<T>(static_cast<T*>(copy.release()));
    } else {
      return std::make_unique<T>(*Object);
    }
  }

  std::unique_ptr<T> FObject;
};

// One row of the type registry.
class TTypeRecord : public TMemRecord {
public:
  const TMessageClass* ClassType = nullptr;
  std::string Name;
  TTypeRecord* ParentType = nullptr;
  TMessageFactory Factory = nullptr;
};

// The registry of message classes, one per bus. Records are made on first request, with
// their ancestors. Usable from every thread: lookups take the lock, copying does not.
class TMessageTypeRegistry {
public:
  TMessageTypeRegistry();
  TMessageTypeRegistry(const TMessageTypeRegistry&) = delete;
  TMessageTypeRegistry& operator=(const TMessageTypeRegistry&) = delete;

  TTypeRecord* ByClassType(const TMessageClass& Class);
  // Only classes requested before are known by name; null otherwise.
  TTypeRecord* ByName(std::string_view Name);
  // A new empty message of the record's class, made by the factory of the record or of
  // its nearest ancestor that has one ("No factory found for type [%s]").
  std::unique_ptr<TBaseMessage> CreateInstance(const TTypeRecord& Type);
  // A copy of Source of its own class; null for null.
  std::unique_ptr<TBaseMessage> CloneObject(const TBaseMessage* Source);
  // Copies every field of Destination's class from Source, which must be of that class
  // or derived from it ("Invalid classtype in Assign.").
  void AssignObject(const TBaseMessage& Source, TBaseMessage& Destination);

private:
  std::mutex FLock;
  IMemDataSet FTypes;
};

}  // namespace kvt
