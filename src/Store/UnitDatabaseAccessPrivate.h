#pragma once

// Shared internals of the database access layer; included by its own sources only.

#include "Store/UnitDatabaseAccess.h"

#include <firebird/Interface.h>

#include <memory>
#include <string>

namespace kvt::dbaccess {

// The client library's master interface; prepares the process before the first call.
Firebird::IMaster* Master();
Firebird::IUtil* Util();

// A status wrapper that turns every error the engine reports into EDatabaseError right
// after the call that failed (the interface templates call checkException).
class TStatus : public Firebird::BaseStatusWrapper<TStatus> {
 public:
  TStatus();
  ~TStatus();
  TStatus(const TStatus&) = delete;
  TStatus& operator=(const TStatus&) = delete;

  static void checkException(TStatus* status);
};

EDatabaseError MakeError(Firebird::IStatus* status);
[[noreturn]] void ThrowUsage(const std::string& text);

// Owns a parameter block builder.
struct TXpbDisposer {
  void operator()(Firebird::IXpbBuilder* builder) const { builder->dispose(); }
};
using TXpbBuilder = std::unique_ptr<Firebird::IXpbBuilder, TXpbDisposer>;
TXpbBuilder NewXpbBuilder(TStatus& status, unsigned kind);

// Releases a reference-counted interface when the holder goes.
template <typename T>
struct TReleaser {
  void operator()(T* object) const { object->release(); }
};
template <typename T>
using TFbRef = std::unique_ptr<T, TReleaser<T>>;

// Event listeners: the database cancels them when it detaches.
void CancelEventState(TDBEventState& state) noexcept;
void DetachEventState(TDBEventState& state) noexcept;

}  // namespace kvt::dbaccess
