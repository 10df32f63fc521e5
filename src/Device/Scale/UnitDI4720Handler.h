#pragma once
// UnitDI4720Handler: everything that concerns the money-counting scale.
//
//   UnitDI4720HandlerModel.h     enumerations, byte records, encodings, memory map, the
//                                count dataset and the conversion of a stored count
//   UnitDI4720HandlerReplies.h   command frames and reply parsers (pure, over spans)
//   UnitDI4720HandlerMessages.h  command and response messages, the device status,
//                                TDI4720 (the static scale operations)
//   UnitDI4720HandlerDenom.h     TDenom4720, the weight table and its binary form
//   UnitDI4720HandlerProtocol.h  TDI4720Handler, the scale protocol handler that runs the
//                                commands on its own endpoint "DI4720"
//
// Include this header, or one of the above when only that part is needed (a fuzzer needs
// the replies alone).

#include "Device/Scale/UnitDI4720HandlerDenom.h"
#include "Device/Scale/UnitDI4720HandlerMessages.h"
#include "Device/Scale/UnitDI4720HandlerModel.h"
#include "Device/Scale/UnitDI4720HandlerProtocol.h"
#include "Device/Scale/UnitDI4720HandlerReplies.h"
