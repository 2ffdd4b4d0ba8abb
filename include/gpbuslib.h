/*
 * GPBUSLIB: drive instruments on an IEEE-488 (GPIB) bus.
 *
 * Every operation works on the calling thread's current board (0 to 3,
 * chosen with ieee488_boardselect). Operations that report a status return
 * the status word and store it through the status pointer: 0 is success,
 * else a sum of the GPBUS_STATUS_ bits below.
 *
 * Each operation is exported under the C convention as ieee488_NAME (and
 * _ieee488_NAME where the operation has all four names); the 32-bit Windows
 * DLL also exports the stdcall entries _ieee_NAME@N and IEEE488_NAME, for
 * programs that bind by name. The Linux library exports IEEE488_NAME with
 * the C convention.
 */
#ifndef GPBUSLIB_H
#define GPBUSLIB_H

#include <stdint.h>

#if defined(_WIN32)
#define GPBUSLIB_STDCALL __stdcall
#if defined(GPBUSLIB_BUILDING)
#define GPBUSLIB_DATA extern
#else
#define GPBUSLIB_DATA extern __declspec(dllimport)
#endif
#else
#define GPBUSLIB_DATA extern
#endif

/* The status word's bits. */
#define GPBUS_STATUS_BAD_TOKEN 0x01u      /* a malformed transmit token */
#define GPBUS_STATUS_NOT_ADDRESSED 0x02u  /* not addressed as talker or listener, or the foreign
                                             library's addressing error */
#define GPBUS_STATUS_MODE_ERROR 0x04u     /* a transmit string or END in the wrong mode */
#define GPBUS_STATUS_TIMEOUT 0x08u        /* time-out or output error; also the board lock
                                             or the port driver not available */
#define GPBUS_STATUS_NO_KEYWORD 0x10u     /* a transmit word that is no keyword */
#define GPBUS_STATUS_END 0x20u            /* the input ended with a byte sent with END */
#define GPBUS_STATUS_NOT_CONTROLLER 0x40u /* the board is not controller in charge
                                             (returned, never stored in the board's word) */

#ifdef __cplusplus
extern "C" {
#endif

/* Interrupt-status bits the chip showed during the last operations, per
 * board: low byte status register 1, high byte status register 2. */
GPBUSLIB_DATA uint16_t IEEE488_FLAGS[4];
/* Per-board options of the block receive. */
GPBUSLIB_DATA uint16_t IEEE488_RARRTCSE[4];
GPBUSLIB_DATA uint16_t IEEE488_RARRHOLDOFF[4];

/* Brings the current board up: level 0 as system controller (IFC pulsed),
 * 1 taking control without IFC, other values neither; address is its own
 * primary address (the low six bits). */
void ieee488_initialize(int address, int level);
/* Selects the calling thread's current board; a board that does not exist is ignored. */
void ieee488_boardselect(int board);
/* Reads chip register reg of the current board (0 to 255). */
uint32_t ieee488_inp(uint16_t reg);
/* Writes the low byte of value to chip register reg of the current board; returns 0. */
uint32_t ieee488_outp(uint16_t reg, int value);
/* Runs a command text on the current board: keywords, numbers and quoted
 * strings that say which bytes go on the bus as commands and which as data.
 * The text ends after length characters or at a NUL. Returns the status
 * and stores it through status_out. */
uint32_t ieee488_transmit(const char* text, uint32_t length, uint32_t* status_out);
/* Sets the current board's time-out of every bus wait and of the board
 * lock, in milliseconds (at least 2); 0 also ends a running service-request
 * wait. */
void ieee488_settimeout(uint32_t ms);

/* Sends count bytes from data; the current board must already be the
 * active talker (nothing is addressed here). eoi nonzero: the last byte
 * goes with END. Returns the status and stores it through status_out. */
uint32_t ieee488_tarray(const uint8_t* data, uint32_t count, int eoi, uint32_t* status_out);
/* Reads at most count bytes into buffer; the current board must already be
 * an active listener. Ends at the count, at a byte with END (status
 * GPBUS_STATUS_END) or at a time-out; *count_out gets the bytes stored. */
uint32_t ieee488_rarray(uint8_t* buffer, uint32_t count, uint32_t* count_out, uint32_t* status_out);
/* No transfer uses DMA: the channel setting stays 0 whatever is asked. */
void ieee488_dmachannel(uint32_t channel);
/* A block transfer of the low 16 bits of count: mode bit 0x04 reads (as
 * ieee488_rarray, the count read is not passed back), else sends (as
 * ieee488_tarray, without END). */
uint32_t ieee488_dma2(uint8_t* buffer, uint32_t count, uint32_t mode, uint32_t* status_out);

#if defined(_WIN32)
void GPBUSLIB_STDCALL _ieee_initialize(int address, int level);
void GPBUSLIB_STDCALL _ieee_boardselect(int board);
uint32_t GPBUSLIB_STDCALL _ieee_inp(uint16_t reg);
uint32_t GPBUSLIB_STDCALL _ieee_outp(uint16_t reg, int value);
void GPBUSLIB_STDCALL _ieee_settimeout(uint32_t ms);
uint32_t GPBUSLIB_STDCALL _ieee_transmit(const char* text, uint32_t length, uint32_t* status_out);
uint32_t GPBUSLIB_STDCALL _ieee_tarray(const uint8_t* data, uint32_t count, int eoi, uint32_t* status_out);
uint32_t GPBUSLIB_STDCALL _ieee_rarray(uint8_t* buffer, uint32_t count, uint32_t* count_out, uint32_t* status_out);
void GPBUSLIB_STDCALL _ieee_dmachannel(uint32_t channel);
uint32_t GPBUSLIB_STDCALL _ieee_dma2(uint8_t* buffer, uint32_t count, uint32_t mode, uint32_t* status_out);
#endif

#ifdef __cplusplus
}
#endif

#endif /* GPBUSLIB_H */
