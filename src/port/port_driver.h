// Register access through the port driver, on the calling thread's current board.
#pragma once

#include "port/port_protocol.h"

namespace gpbus {

// Opens the driver into driver_handle; failure leaves the invalid handle.
void OpenPortDriver();
void ClosePortDriver();
bool PortDriverOpen();

// One control request; false when the driver is not open or refused it.
bool PortRequest(u32 code, const void* in, u32 in_size, void* out, u32 out_size);

// Reads give 0 and writes do nothing when the driver is not open.
u8 PortIn8(u16 port);
u16 PortIn16(u16 port);
void PortOut8(u16 port, u8 value);
void PortOut16(u16 port, u16 value);

}  // namespace gpbus
