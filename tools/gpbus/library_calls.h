// The library calls of the tool, each under the library's own name inside
// gpbus::tool: a command that writes ieee488_send(...) calls the one here,
// which calls the library's and keeps the call for --calls and for the
// time-out message. Commands need no other change to be traced.
#pragma once

#include <cstdint>
#include <string>

namespace gpbus::tool {

// Prints one line per call on standard output from now on (--calls).
void PrintCalls(bool on);
// The bus trace's last event names what the bus was doing at a time-out:
// only a simulated bench has one.
void SetBusTraceSource(bool simulated);
// A failed call says why on standard error (on unless a command that
// expects failures, as scan, turns it off).
void ExplainTimeouts(bool on);
// Whether the last data-sending call of the thread (transmit, send, tarray)
// ended with this status because the chip reported that no listener took a
// byte (the error bit of status register 1 in IEEE488_FLAGS).
bool EndedWithoutListener(std::uint32_t status);
// The bench is one this run started, which knows nothing of an earlier run:
// a device that sends nothing may have been asked in that run.
void SetFreshBench(bool fresh);
// The device the next reads come from, for what a read that timed out waited for.
void SetReadSource(int address);
// The time-out the tool last set for board (ms), -1 when it set none.
long long KnownTimeout(int board);
// The board the tool selected last.
int ToolBoard();
// Ctrl-C's cancel, on the signal thread: ieee488_settimeout(0) on board
// (which ends a service-request wait, and any other wait at its next
// pass, its time-out now the shortest), leaving the known time-out as it was.
void CancelWaits(int board);
// Takes the board's lock for the calling thread across several calls (0,
// or 8 when not had within the time-out), and gives it back.
std::uint32_t HoldBoard(int board);
void ReleaseBoard(int board);

void ieee488_boardselect(int board);
std::uint32_t ieee488_transmit(const char* text, std::uint32_t length, std::uint32_t* status_out);
void ieee488_settimeout(std::uint32_t ms);
std::uint32_t ieee488_send(int address, const char* text, std::uint32_t count, std::uint32_t* status_out);
std::uint32_t ieee488_receive(char* buffer, std::uint32_t max_count, std::uint32_t* count_out,
                              std::uint32_t* status_out);
std::uint32_t ieee488_enter(char* buffer, std::uint32_t max_count, std::uint32_t* count_out, int address,
                            std::uint32_t* status_out);
std::uint32_t ieee488_spoll(int address, std::uint8_t* poll_byte, std::uint32_t* status_out);
void ieee488_ppoll(std::uint8_t* response);
std::uint8_t ieee488_srq();
std::uint32_t ieee488_waitSRQ(std::uint32_t* status_out);
std::uint32_t ieee488_waitSRQDevice(int address, std::uint8_t* poll_byte, std::uint32_t* status_out);
void ieee488_setoutputEOS(std::uint8_t first, int second);
void ieee488_setinputEOS(std::uint8_t character);
std::int32_t ieee488_feature(int selector);
std::uint32_t ieee488_commands(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t* status_out);
std::uint32_t ieee488_atn(std::uint8_t take, std::uint32_t* status_out);
std::uint32_t ieee488_ren(std::int8_t on);
std::uint8_t ieee488_listener_present(int address);
std::uint8_t ieee488_board_present();
std::uint32_t ieee488_tarray(const std::uint8_t* bytes, std::uint32_t count, int end,
                             std::uint32_t* status_out);
std::uint32_t ieee488_outp(std::uint16_t reg, int value);
std::uint32_t ieee488_rarray(std::uint8_t* buffer, std::uint32_t count, std::uint32_t* count_out,
                             std::uint32_t* status_out);

}  // namespace gpbus::tool
