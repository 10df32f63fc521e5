// Command and response messages, and the published device status.
#include "Device/Scale/UnitDI4720HandlerMessages.h"

#include <atomic>
#include <mutex>

#include "Device/Serial/UnitProtocolTrace.h"

namespace kvt {

// ---- messages ----------------------------------------------------------------------------------

std::optional<TCountBlock4720> TDI4720ResponseMessage::Count() const {
  // Empty unless this is a successful count response with at least a whole TCountBlock4720 of
  // data.
  if (FState != csSuccess || FCommand != cmdGetCount || FData.size() < sizeof(TCountBlock4720)) return std::nullopt;
  return TCountBlock4720::FromBytes(FData);
}

// A null response is ignored. The state is stored only after the trace, and the response is then
// handed on, so Response must not be used by the caller afterwards.
void TDI4720ResponseMessage::Answer(std::unique_ptr<TDI4720ResponseMessage> Response, TDI4720CommandState State) {
  if (!Response) return;
  // A request the scale did not answer, or answered with what cannot be read: the bytes
  // that led there are worth a trace file.
  if (State == csFailedNoAnswer || State == csFailedData)
    ProtocolTrace().Failure(TTraceChannel::Scale, std::string(CommandName(Response->FCommand)) + " answered " +
                                                      std::string(CommandStateName(State)));
  Response->FState = State;
  TBaseMessage::Send(std::move(Response));
}

// The command is set first so that both the trace and the receiver see it.
void TDI4720ResponseMessage::Answer(std::unique_ptr<TDI4720ResponseMessage> Response, TDi4720Command Command,
                                    TDI4720CommandState State) {
  if (Response) Response->FCommand = Command;
  Answer(std::move(Response), State);
}

// Moves the response out of the command before answering it.
void TDI4720CmdMessage::SendResponse(TDI4720CommandState State) {
  TDI4720ResponseMessage::Answer(TakeResponse(), State);
}

// ---- device status ----------------------------------------------------------------------------------

namespace {
// Writers take the lock and store the atomics inside it, so a snapshot under the lock is
// one consistent value; single numbers are read without it.
std::mutex GStatusLock;
// Before any writer runs, the status reads as disconnected, device code 0 and unknown protocol
// mode.
std::atomic<uint8_t> GMachineState{msDisconnected};
std::atomic<uint32_t> GDeviceCode{0};
std::atomic<uint8_t> GProtocolMode{pmUnknown};
std::string GLastCommand;
}  // namespace

// Taking the lock that every writer holds means the three atomics and the last command come from
// one update.
TDI4720Status TDI4720DeviceStatus::Snapshot() {
  std::lock_guard lock(GStatusLock);
  return {MachineState(), DeviceCode(), ProtocolMode(), GLastCommand};
}

// This acquire load pairs with the writers' release stores, so it can run without the lock.
TDI4720MachineState TDI4720DeviceStatus::MachineState() noexcept {
  return static_cast<TDI4720MachineState>(GMachineState.load(std::memory_order_acquire));
}
uint32_t TDI4720DeviceStatus::DeviceCode() noexcept { return GDeviceCode.load(std::memory_order_acquire); }
TProtocolMode TDI4720DeviceStatus::ProtocolMode() noexcept {
  return static_cast<TProtocolMode>(GProtocolMode.load(std::memory_order_acquire));
}
// The last command is a plain string, so it is read under the lock.
std::string TDI4720DeviceStatus::LastCommand() {
  std::lock_guard lock(GStatusLock);
  return GLastCommand;
}

void TDI4720DeviceStatus::SetMachineState(TDI4720MachineState Value) {
  std::lock_guard lock(GStatusLock);
  GMachineState.store(Value, std::memory_order_release);
}
void TDI4720DeviceStatus::SetDeviceCode(uint32_t Value) {
  std::lock_guard lock(GStatusLock);
  GDeviceCode.store(Value, std::memory_order_release);
}
void TDI4720DeviceStatus::SetProtocolMode(TProtocolMode Value) {
  std::lock_guard lock(GStatusLock);
  GProtocolMode.store(Value, std::memory_order_release);
}
void TDI4720DeviceStatus::SetLastCommand(std::string_view Value) {
  std::lock_guard lock(GStatusLock);
  GLastCommand.assign(Value);
}
// All four values are stored under one lock, so Snapshot never sees a mix of old and new ones.
void TDI4720DeviceStatus::Publish(const TDI4720Status& Value) {
  std::lock_guard lock(GStatusLock);
  GMachineState.store(Value.MachineState, std::memory_order_release);
  GDeviceCode.store(Value.DeviceCode, std::memory_order_release);
  GProtocolMode.store(Value.ProtocolMode, std::memory_order_release);
  GLastCommand = Value.LastCommand;
}
// Publishes a default-constructed status as one update.
void TDI4720DeviceStatus::Reset() { Publish(TDI4720Status{}); }

}  // namespace kvt
