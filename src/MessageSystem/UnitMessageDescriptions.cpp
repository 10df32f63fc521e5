/*
 * Keeps the registry of message classes a bus knows and copies messages through their class
 * descriptions. Records live in a memory data set indexed by class pointer and by name. Each one
 * is made the first time its class is requested, together with any of its ancestors not yet
 * registered. ParentType links then lead toward TBaseMessage, so a record whose class has no
 * factory can borrow an ancestor's. Cloning and assigning first check that the message's class
 * declared itself with KVT_MESSAGE.
 */
#include "MessageSystem/UnitMessageDescriptions.h"

#include "DataSet/UnitFormat.h"
#include "MessageSystem/UnitMessageSystem.h"

namespace kvt {

namespace {

// Field numbers of the type table.
constexpr int TypeInfoField = 0;
// Field numbers follow the order of the fields in the data set definition below.
constexpr int TypeNameField = 1;
constexpr int TypeClassField = 2;

// A class without its own KVT_MESSAGE inherits its parent's GetClass, so the description's
// type_info differs from the object's real type and this raises.
const TMessageClass& CheckedClassOf(const TBaseMessage& Message) {
  const TMessageClass& cls = Message.GetClass();
  if (*cls.Type != typeid(Message))
    RaiseAssertion(Format("Message class [%s] does not declare itself with KVT_MESSAGE", cls.Name),
                   "UnitMessageDescriptions");
  return cls;
}

}  // namespace

std::string ProcessingOperationName(std::string_view ClassName) {
  std::string name = "Process";
  // For "TSerialConnectMessage" i starts at 1 on 'S', skips nothing and gives
  // "ProcessSerialConnectMessage". For "TxyBar" it skips 'x' and 'y' and gives "ProcessBar". An
  // empty name gives "Process".
  std::size_t i = ClassName.empty() ? 0 : 1;
  while (i < ClassName.size() && ClassName[i] >= 'a' && ClassName[i] <= 'z') ++i;
  name.append(ClassName.substr(i));
  return name;
}

TMessageTypeRegistry::TMessageTypeRegistry()
    : FTypes(CreateMemDataSet("MessageTypes", "info:ptr#name:astr#class:ptr#iid:guid#alias:astr+",
                              MemRecordClass<TTypeRecord>())) {}

TTypeRecord* TMessageTypeRegistry::ByClassType(const TMessageClass& Class) {
  std::lock_guard lock(FLock);
  int index = FTypes->GetIndexByField(TypeInfoField);
  if (auto* found = static_cast<TTypeRecord*>(FTypes->ByPointer(index, &Class))) return found;
  TTypeRecord* parent = nullptr;
  if (Class.Parent) {
    // Ancestors first, without holding the lock twice.
    std::vector<const TMessageClass*> missing;
    for (const TMessageClass* c = Class.Parent; c; c = c->Parent) {
      if (auto* known = static_cast<TTypeRecord*>(FTypes->ByPointer(index, c))) {
        parent = known;
        break;
      }
      missing.push_back(c);
    }
    // Adds the missing ancestors root-first, so each new record's ParentType points at a record
    // that already exists (B under A, then C under B).
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      auto* record = static_cast<TTypeRecord*>(FTypes->AddRecord({*it, (*it)->Name, *it}));
      record->ClassType = *it;
      record->Name = (*it)->Name;
      record->ParentType = parent;
      record->Factory = (*it)->Factory;
      parent = record;
    }
  }
  auto* record = static_cast<TTypeRecord*>(FTypes->AddRecord({&Class, Class.Name, &Class}));
  record->ClassType = &Class;
  record->Name = Class.Name;
  record->ParentType = parent;
  record->Factory = Class.Factory;
  return record;
}

TTypeRecord* TMessageTypeRegistry::ByName(std::string_view Name) {
  std::lock_guard lock(FLock);
  return static_cast<TTypeRecord*>(FTypes->ByAnsiString(FTypes->GetIndexByField(TypeNameField), Name));
}

std::unique_ptr<TBaseMessage> TMessageTypeRegistry::CreateInstance(const TTypeRecord& Type) {
  for (const TTypeRecord* t = &Type; t; t = t->ParentType) {
    if (!t->Factory) continue;
    // The factory of an ancestor makes an instance of that ancestor, which is all an
    // abstract class can have.
    return t->Factory();
  }
  throw EMessageSystemException(Format("No factory found for type [%s]", Type.Name));
}

std::unique_ptr<TBaseMessage> TMessageTypeRegistry::CloneObject(const TBaseMessage* Source) {
  if (!Source) return nullptr;
  const TMessageClass& cls = CheckedClassOf(*Source);
  // Registers the class and its ancestors so ByName can find them later. The copy itself runs
  // without the lock.
  ByClassType(cls);
  if (!cls.Copy) throw EMessageSystemException("Property type not supported for cloning.");
  return cls.Copy(*Source);
}

void TMessageTypeRegistry::AssignObject(const TBaseMessage& Source, TBaseMessage& Destination) {
  const TMessageClass& destination = CheckedClassOf(Destination);
  // Source may be of a derived class. Only the fields of Destination's class are assigned.
  if (!CheckedClassOf(Source).InheritsFrom(destination)) throw EMessageSystemException("Invalid classtype in Assign.");
  if (!destination.Assign) throw EMessageSystemException("Property type not supported for cloning.");
  destination.Assign(Source, Destination);
}

// ---- TBaseMessage cloning -------------------------------------------------------------

const TMessageClass& TBaseMessage::StaticClass() noexcept {
  // Written by hand because MakeMessageClass requires a parent. A null Parent ends every
  // InheritsFrom walk and every ancestor walk.
  static const TMessageClass messageClass{
      "TBaseMessage",
      nullptr,
      &typeid(TBaseMessage),
      []() -> std::unique_ptr<TBaseMessage> { return std::make_unique<TBaseMessage>(); },
      [](const TBaseMessage& s) -> std::unique_ptr<TBaseMessage> { return std::make_unique<TBaseMessage>(s); },
      [](const TBaseMessage& s, TBaseMessage& d) { d = s; }};
  return messageClass;
}

const TMessageClass& TBaseMessage::GetClass() const noexcept { return StaticClass(); }

std::unique_ptr<TBaseMessage> TBaseMessage::Clone() const {
  const TMessageClass& cls = CheckedClassOf(*this);
  if (!cls.Copy) throw EMessageSystemException("Property type not supported for cloning.");
  return cls.Copy(*this);
}

std::unique_ptr<TBaseMessage> TLocalMessage::Clone() const {
  throw EMessageSystemException("Local message could not be cloned.");
}

}  // namespace kvt
