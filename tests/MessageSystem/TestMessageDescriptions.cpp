// Message classes: the naming rule, the class chain, and what a copy shares or clones.
#include <gtest/gtest.h>

#include "MessageSystem/UnitMessageSystem.h"
#include "MessageSystemTestSupport.h"

namespace kvt {
namespace {

// A copyable message used as an owned sub-object, so cloning a carrier has something to deep-copy.
class TPayload : public TBaseMessage {
  KVT_MESSAGE(TPayload, TBaseMessage)
  TPayload() = default;
  TPayload(const TPayload&) = default;
  TPayload& operator=(const TPayload&) = default;
  TUnicodeString FText;
  int FValue = 0;
};

// Holds one field of each kind that Clone treats differently: plain values, an owned object, a
// dataset handle, and a vector of owned objects.
class TCarrierMessage : public TSenderMessage {
  KVT_MESSAGE(TCarrierMessage, TSenderMessage)
  TCarrierMessage() = default;
  TOwned<TPayload> FPayload;
  IMemDataSet FData;
  std::vector<TOwned<TPayload>> FList;
  std::string FName;
};

// The unique_ptr field is of a kind cloning does not handle, so Clone must refuse the whole
// message.
class TUncopyableMessage : public TBaseMessage {
  KVT_MESSAGE(TUncopyableMessage, TBaseMessage)
  TUncopyableMessage() = default;
  std::unique_ptr<int> FNotDescribed;
};

class TLocalChildMessage : public TLocalMessage {
  KVT_MESSAGE(TLocalChildMessage, TLocalMessage)
};

// Has no KVT_MESSAGE of its own, so its class description is its parent's.
class TUndeclaredMessage : public TCarrierMessage {};

TEST(MessageDescriptions, OperationNamesFollowTheNamingRule) {
  struct TCase {
    const char* Class;
    const char* Operation;
  } cases[] = {{"TSerialConnectMessage", "ProcessSerialConnectMessage"},
               {"TDI4720CmdMessage", "ProcessDI4720CmdMessage"},
               {"TLogMessage", "ProcessLogMessage"},
               {"TBaseMessage", "ProcessBaseMessage"},
               {"TfooBarMessage", "ProcessBarMessage"}};
  // The rule drops the leading "T" and prefixes "Process". The last case shows that a lowercase
  // run right after the "T" ("foo") is dropped too.
  for (const TCase& c : cases) EXPECT_EQ(ProcessingOperationName(c.Class), c.Operation) << c.Class;
}

TEST(MessageDescriptions, ClassChainLeadsToTheBase) {
  // The chain is TTopologyChangedMessage, then TSenderMessage, then TBaseMessage, then null.
  const TMessageClass& c = TTopologyChangedMessage::StaticClass();
  EXPECT_STREQ(c.Name, "TTopologyChangedMessage");
  ASSERT_NE(c.Parent, nullptr);
  EXPECT_EQ(c.Parent, &TSenderMessage::StaticClass());
  EXPECT_EQ(c.Parent->Parent, &TBaseMessage::StaticClass());
  EXPECT_EQ(c.Parent->Parent->Parent, nullptr);
  EXPECT_TRUE(c.InheritsFrom(TBaseMessage::StaticClass()));
  // InheritsFrom only looks up the chain, never down.
  EXPECT_FALSE(TSenderMessage::StaticClass().InheritsFrom(c));
  TTopologyChangedMessage m;
  EXPECT_STREQ(m.ClassName(), "TTopologyChangedMessage");
}

TEST(MessageDescriptions, CloneCopiesValuesClonesOwnedObjectsAndSharesDatasets) {
  TCarrierMessage m;
  m.FReceiver = NewGUID();
  m.FSender = NewGUID();
  m.FPayload = std::make_unique<TPayload>();
  m.FPayload->FText = TUnicodeString(u"coins");
  m.FPayload->FValue = 7;
  m.FData = CreateMemDataSet("Counts", "ID:int#");
  m.FList.emplace_back(std::make_unique<TPayload>());
  m.FName = "bag";
  std::unique_ptr<TBaseMessage> copy = m.Clone();
  // The dynamic_cast confirms that Clone made an object of the source's own class, not of
  // TBaseMessage.
  auto* c = dynamic_cast<TCarrierMessage*>(copy.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->FReceiver, m.FReceiver);
  EXPECT_EQ(c->FSender, m.FSender);
  EXPECT_EQ(c->FName, "bag");
  ASSERT_TRUE(c->FPayload);
  EXPECT_NE(c->FPayload.get(), m.FPayload.get()) << "an owned sub-object is cloned";
  EXPECT_EQ(c->FPayload->FValue, 7);
  EXPECT_EQ(c->FPayload->FText.view(), u"coins");
  // The dataset handle is copied, so both messages refer to one dataset. The owned payload and
  // each list entry get new objects.
  EXPECT_EQ(c->FData.get(), m.FData.get()) << "a dataset is shared";
  ASSERT_EQ(c->FList.size(), 1u);
  EXPECT_NE(c->FList[0].get(), m.FList[0].get());
  // The clone is not linked to whatever the source was chained to.
  EXPECT_EQ(c->FNext, nullptr);
}

TEST(MessageDescriptions, CloneRefusals) {
  EXPECT_THROW(
      {
        try {
          // The inner catch checks the text and rethrows, so the outer EXPECT_THROW still sees the
          // exception type.
          TLocalChildMessage().Clone();
        } catch (const EMessageSystemException& e) {
          EXPECT_STREQ(e.what(), "Local message could not be cloned.");
          throw;
        }
      },
      EMessageSystemException);
  try {
    TUncopyableMessage().Clone();
    // Only reached if Clone returned instead of throwing.
    FAIL();
  } catch (const EMessageSystemException& e) {
    EXPECT_STREQ(e.what(), "Property type not supported for cloning.");
  }
  // A class that forgot its declaration would be copied as its parent: refused.
  EXPECT_THROW(TUndeclaredMessage().Clone(), EMessageSystemAssertion);
}

TEST(MessageDescriptions, TrackMessageClonesItsWrappedMessage) {
  test::TCapture capture;
  auto wrapped = std::make_unique<TCarrierMessage>();
  wrapped->FName = "inner";
  // Track number 5 is carried by the clone and printed in its "CLONED" debug line, together with
  // the wrapped message's class.
  TTrackMessage track(std::move(wrapped), 5);
  std::unique_ptr<TBaseMessage> copy = track.Clone();
  auto& c = static_cast<TTrackMessage&>(*copy);
  EXPECT_EQ(c.FTrackNumber, 5);
  ASSERT_TRUE(c.FWrappedMessage);
  EXPECT_NE(c.FWrappedMessage.get(), track.FWrappedMessage.get());
  EXPECT_EQ(static_cast<TCarrierMessage&>(*c.FWrappedMessage).FName, "inner");
  EXPECT_TRUE(capture.DebugContains("TRACK: CLONED [5] Recv[{00000000-0000-0000-0000-000000000000}] Type [TCarrierMessage]"));
}

TEST(MessageDescriptions, RegistryCreatesAssignsAndChecksClasses) {
  TMessageTypeRegistry registry;
  // Looking a class up creates its record and its parent's. A second lookup returns the same
  // record, and a lookup by name finds the parent.
  TTypeRecord* type = registry.ByClassType(TCarrierMessage::StaticClass());
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->Name, "TCarrierMessage");
  ASSERT_NE(type->ParentType, nullptr);
  EXPECT_EQ(type->ParentType->Name, "TSenderMessage");
  EXPECT_EQ(registry.ByClassType(TCarrierMessage::StaticClass()), type);
  EXPECT_EQ(registry.ByName("TSenderMessage"), type->ParentType);
  // The instance has the record's class, which shows the factory made the derived type, not the
  // base.
  std::unique_ptr<TBaseMessage> made = registry.CreateInstance(*type);
  EXPECT_STREQ(made->ClassName(), "TCarrierMessage");

  TCarrierMessage source;
  source.FName = "copied";
  source.FSender = NewGUID();
  registry.AssignObject(source, *made);
  EXPECT_EQ(static_cast<TCarrierMessage&>(*made).FName, "copied");
  TSenderMessage parent;
  registry.AssignObject(source, parent);  // a derived source fills its ancestor's fields
  EXPECT_EQ(parent.FSender, source.FSender);
  try {
    // Assigning an ancestor into a descendant is refused, because the ancestor lacks the
    // descendant's fields.
    registry.AssignObject(parent, *made);
    FAIL();
  } catch (const EMessageSystemException& e) {
    EXPECT_STREQ(e.what(), "Invalid classtype in Assign.");
  }
  TTypeRecord* setEvent = registry.ByClassType(TSetEventMessage::StaticClass());
  // No default constructor: the nearest ancestor with a factory makes the instance.
  EXPECT_STREQ(registry.CreateInstance(*setEvent)->ClassName(), "TLocalMessage");
  // A null source gives a null clone, not an exception.
  EXPECT_EQ(registry.CloneObject(nullptr), nullptr);
  EXPECT_STREQ(registry.CloneObject(&source)->ClassName(), "TCarrierMessage");
}

}  // namespace
}  // namespace kvt
