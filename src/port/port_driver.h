// The port driver: opening it, its control requests, and register access.
// Every access names the board it is for; the request carries that number
// and the port as an offset from that board's port_base.
#pragma once

#include "port/port_protocol.h"

namespace gpbus {

// Opens the driver into driver_handle; failure leaves the invalid handle.
void OpenPortDriver();
void ClosePortDriver();
bool PortDriverOpen();

// One control request; false when the driver is not open or refused it.
bool PortRequest(u32 code, const void* in, u32 in_size, void* out, u32 out_size);

// Absolute ports, through board b's requests. Reads give 0 and writes do
// nothing when the driver is not open.
u8 PortIn8(u32 b, u16 port);
u16 PortIn16(u32 b, u16 port);
void PortOut8(u32 b, u16 port, u8 value);
void PortOut16(u32 b, u16 port, u16 value);

// A port at a fixed offset from a base, in 16 bits (registers that are
// never scaled by io_step).
constexpr u16 PortAt(u16 base, u16 offset) { return static_cast<u16>(base + offset); }

// Chip register reg of board b: port_base + reg * io_step, in 16 bits.
u8 ChipIn(u32 b, u16 reg);
void ChipOut(u32 b, u16 reg, u8 value);

// Writes first and second to port in turn and reads each back, then puts
// the old byte back: true when both read back (a register that holds what
// was written, which nothing else at an I/O port does).
bool PortReadsBack(u32 b, u16 port, u8 first, u8 second);

}  // namespace gpbus
