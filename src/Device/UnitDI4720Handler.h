#pragma once
// UnitDI4720Handler: everything that concerns the money-counting scale.
//
//   UnitDI4720HandlerModel.h     enumerations, byte records, encodings, memory map, the
//                                count dataset and the conversion of a stored count
//   UnitDI4720HandlerReplies.h   command frames and reply parsers (pure, over spans)
//   UnitDI4720HandlerMessages.h  command and response messages, the device status,
//                                TDI4720 (the static scale operations)
//   UnitDI4720HandlerDenom.h     TDenom4720, the weight table and its binary form
//
// The scale protocol handler TDI4720Handler, which runs the commands on its own endpoint,
// is declared here as well once it exists. Include this header, or one of the above when
// only that part is needed (a fuzzer needs the replies alone).

#include "Device/UnitDI4720HandlerDenom.h"
#include "Device/UnitDI4720HandlerMessages.h"
#include "Device/UnitDI4720HandlerModel.h"
#include "Device/UnitDI4720HandlerReplies.h"
