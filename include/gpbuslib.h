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
 * DLL (gpbuslib.dll) also exports the stdcall entries _ieee_NAME@N and
 * IEEE488_NAME, for programs that bind by name. The 64-bit Windows DLL
 * (gpbuslib64.dll) and the Linux library have one calling convention: they
 * export IEEE488_NAME as a second name of the C entry, and no @N names.
 */
#ifndef GPBUSLIB_H
#define GPBUSLIB_H

#include <stdint.h>

/* Every function is declared with its calling convention, so that a
 * program built with another default (stdcall: MSVC /Gz, GCC -mrtd) calls
 * each as it is exported. 64-bit Windows has one convention: both macros
 * are empty there, and the stdcall entries do not exist. */
#if defined(_WIN32)
#if defined(_WIN64)
#define GPBUSLIB_CDECL
#define GPBUSLIB_STDCALL
#else
#define GPBUSLIB_CDECL __cdecl
#define GPBUSLIB_STDCALL __stdcall
#endif
#if defined(GPBUSLIB_BUILDING)
#define GPBUSLIB_DATA extern
#else
#define GPBUSLIB_DATA extern __declspec(dllimport)
#endif
#else
#define GPBUSLIB_CDECL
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
void GPBUSLIB_CDECL ieee488_initialize(int address, int level);
/* Selects the calling thread's current board; a board that does not exist is ignored. */
void GPBUSLIB_CDECL ieee488_boardselect(int board);
/* Reads chip register reg of the current board (0 to 255). */
uint32_t GPBUSLIB_CDECL ieee488_inp(uint16_t reg);
/* Writes the low byte of value to chip register reg of the current board; returns 0. */
uint32_t GPBUSLIB_CDECL ieee488_outp(uint16_t reg, int value);
/* Runs a command text on the current board: keywords, numbers and quoted
 * strings that say which bytes go on the bus as commands and which as data.
 * The text ends after length characters or at a NUL. Returns the status
 * and stores it through status_out. */
uint32_t GPBUSLIB_CDECL ieee488_transmit(const char* text, uint32_t length, uint32_t* status_out);
/* Sets the current board's time-out of every bus wait and of the board
 * lock, in milliseconds (at least 2); 0 also ends a running service-request
 * wait.
 *
 * What bounds a call: its wait for the board's lock lasts at most the
 * time-out; then each of its steps (a byte, a command or a block chunk that
 * moves) must come within the time-out of the one before, counting the
 * port driver's answers as well as the device's pace, so a driver that
 * answers slowly stretches a call no further than a device that slow; a
 * driver request with no answer by then (never less than 500 ms) fails
 * the call with 8 at once. After its first time-out a call's clean-up
 * waits 10 ms a step. A call whose driver request failed returns 8,
 * whatever it moved. A service-request wait lasts its time-out. The first
 * call of a process also opens the library, which waits for other
 * programs' board locks no longer than that call's own lock wait. */
void GPBUSLIB_CDECL ieee488_settimeout(uint32_t ms);

/* Message exchange. An address is a primary address (0 to 30) or primary
 * * 100 + secondary (305: primary 3, secondary 5); any other fails send,
 * enter and spoll at once with 8. */
/* Sends text (up to its first NUL, at most count bytes) to the device at
 * address, then the output end-of-string with EOI on its last byte; the
 * device stays a listener and the board the talker. */
uint32_t GPBUSLIB_CDECL ieee488_send(int address, const char* text, uint32_t count, uint32_t* status_out);
/* Reads as a listener from a talker addressed beforehand, into buffer (at
 * most max_count bytes) until the input end-of-string or EOI; *count_out
 * gets the count, and a NUL follows the bytes when there is room. With the
 * input end-of-string LF every CR is dropped. A read that stops at
 * max_count holds the talker off: its next byte stays with it for the next
 * read (or until the board takes control). */
uint32_t GPBUSLIB_CDECL ieee488_receive(char* buffer, uint32_t max_count, uint32_t* count_out, uint32_t* status_out);
/* Reads from the device at address as ieee488_receive does, then untalks
 * it and releases ATN. A read that stops at max_count leaves the next byte
 * with the device, in either attention mode, so a long answer can be read
 * in pieces (in attention mode 1 a CR dropped at the last place ends the
 * read: the bytes after it stay for the next). */
uint32_t GPBUSLIB_CDECL ieee488_enter(char* buffer, uint32_t max_count, uint32_t* count_out, int address,
                       uint32_t* status_out);
/* Serial-polls the device at address: its status byte (bit 0x40: it
 * requested service). */
uint32_t GPBUSLIB_CDECL ieee488_spoll(int address, uint8_t* poll_byte, uint32_t* status_out);
/* Parallel poll: the data lines the configured devices answer on. */
void GPBUSLIB_CDECL ieee488_ppoll(uint8_t* response);
/* 1 while a device holds SRQ, else 0 (also when the board is not
 * controller in charge). */
uint8_t GPBUSLIB_CDECL ieee488_srq(void);
/* 1 when SRQ was seen since the last call, else 0; on a board driven
 * through a foreign GPIB library, 1 while SRQ is asserted. */
uint8_t GPBUSLIB_CDECL ieee488_srqevent(void);
/* Waits for a service request, up to the board's time-out (status 8);
 * ieee488_settimeout(0) on another thread ends the wait. */
uint32_t GPBUSLIB_CDECL ieee488_waitSRQ(uint32_t* status_out);
/* Waits for the device at address to request service: polls it whenever
 * SRQ is asserted, until its status byte has 0x40. */
uint32_t GPBUSLIB_CDECL ieee488_waitSRQDevice(int address, uint8_t* poll_byte, uint32_t* status_out);

/* Board settings. None of them sends anything on the bus, but for the
 * time-out of a foreign board and ieee488_enable_488sd. */
/* Moves native board `board` to port `port` (at least 256), unless the port
 * driver reported the board's base. */
void GPBUSLIB_CDECL ieee488_setport(int board, uint32_t port);
/* Sets native board `board`'s port and register spacing; with spacing 1 only
 * for a board the port driver does not list. */
void GPBUSLIB_CDECL ieee488_setportext(int16_t board, uint16_t port, uint16_t step);
/* Sets board `board`'s chip clock in MHz, used by the next ieee488_initialize. */
void GPBUSLIB_CDECL ieee488_setcrystal(int16_t board, uint16_t clock);
/* The output end-of-string: first, then the low byte of second when second
 * is nonzero. 0x100 sends a NUL second on a native board only: a board
 * driven through a foreign GPIB library sends first alone with EOI when the
 * low byte of second is 0 (LF with EOI for the default). */
void GPBUSLIB_CDECL ieee488_setoutputEOS(uint8_t first, int second);
/* The input end-of-string character. */
void GPBUSLIB_CDECL ieee488_setinputEOS(uint8_t character);
/* Extended mode on (nonzero) or off; on only for a board with the extension block. */
void GPBUSLIB_CDECL ieee488_enable_488ex(int on);
/* Source-delay mode of an extended board: on with the delay value (100 to
 * 500), or off. */
void GPBUSLIB_CDECL ieee488_enable_488sd(int on, int value);
/* The attention mode of ieee488_enter (0: the chip takes control after
 * the byte with END; nonzero: the library takes it before the last byte);
 * returns 0. */
uint32_t GPBUSLIB_CDECL ieee488_setatnmode(uint8_t mode);
/* Answers a question about the current board (GPBUS_FEATURE_ below); 0 for
 * a question it does not know. */
int32_t GPBUSLIB_CDECL ieee488_feature(int selector);

/* ieee488_feature's questions. */
#define GPBUS_FEATURE_BLOCK_HARDWARE 0 /* a FIFO chip or the extension block (1 on a foreign board) */
#define GPBUS_FEATURE_EXTENSION 1      /* the extension block answers */
#define GPBUS_FEATURE_UNREPORTED 2     /* the port driver does not list the board */
#define GPBUS_FEATURE_FIFO_CHIP 3      /* a FIFO chip (1 on a foreign board) */
#define GPBUS_FEATURE_PORT 100         /* port of chip register 0 */
#define GPBUS_FEATURE_SPACING 101      /* port distance between chip registers */
#define GPBUS_FEATURE_CLOCK 102        /* chip clock, MHz */
#define GPBUS_FEATURE_TIMEOUT 200      /* milliseconds */
#define GPBUS_FEATURE_INPUT_EOS 201    /* characters as signed bytes */
#define GPBUS_FEATURE_OUTPUT_EOS 202
#define GPBUS_FEATURE_OUTPUT_EOS2 203
#define GPBUS_FEATURE_BOARD 204        /* the current board's number */
#define GPBUS_FEATURE_DMA_CHANNEL 205
#define GPBUS_FEATURE_ATN_MODE 206
#define GPBUS_FEATURE_EXTENDED_MODE 207 /* ieee488_enable_488ex is on */
#define GPBUS_FEATURE_SOURCE_DELAY 208  /* ieee488_enable_488sd is on */
#define GPBUS_FEATURE_FOREIGN_BOARD 10000 /* the board's number in the foreign library, -1: native */

/* Bus control and probes. */
/* Sends count bytes as commands with ATN asserted, which stays asserted. */
uint32_t GPBUSLIB_CDECL ieee488_commands(const uint8_t* bytes, uint32_t count, uint32_t* status_out);
/* Asserts ATN (take nonzero) or releases it. */
uint32_t GPBUSLIB_CDECL ieee488_atn(uint8_t take, uint32_t* status_out);
/* Sets REN (on nonzero) or clears it; returns 0. */
uint32_t GPBUSLIB_CDECL ieee488_ren(int8_t on);
/* 1 when a device listens at address (primary, or primary * 100 +
 * secondary), 0 when none does; 1 too when the board cannot tell. */
uint8_t GPBUSLIB_CDECL ieee488_listener_present(int address);
/* 0: no board answers; 1: a controller chip (or a foreign board); 3: an
 * extended board. */
uint8_t GPBUSLIB_CDECL ieee488_board_present(void);
/* Fills 268 bytes at record with the debug record (the library keeps no
 * log: all zero). */
void GPBUSLIB_CDECL debugio488(uint32_t* record);
/* Sends count bytes from data; the current board must already be the
 * active talker (nothing is addressed here). eoi nonzero: the last byte
 * goes with END. Returns the status and stores it through status_out. */
uint32_t GPBUSLIB_CDECL ieee488_tarray(const uint8_t* data, uint32_t count, int eoi, uint32_t* status_out);
/* Reads at most count bytes into buffer; the current board must already be
 * an active listener. Ends at the count, at a byte with END (status
 * GPBUS_STATUS_END) or at a time-out; *count_out gets the bytes stored. */
uint32_t GPBUSLIB_CDECL ieee488_rarray(uint8_t* buffer, uint32_t count, uint32_t* count_out, uint32_t* status_out);
/* No transfer uses DMA: the channel setting stays 0 whatever is asked. */
void GPBUSLIB_CDECL ieee488_dmachannel(uint32_t channel);
/* A block transfer of the low 16 bits of count: mode bit 0x04 reads (as
 * ieee488_rarray, the count read is not passed back), else sends (as
 * ieee488_tarray, without END). A count of 65536 (low 16 bits 0) moves
 * nothing and returns 0. */
uint32_t GPBUSLIB_CDECL ieee488_dma2(uint8_t* buffer, uint32_t count, uint32_t mode, uint32_t* status_out);

/*
 * Holding a board across calls. Each operation takes its board's lock for
 * its own length only, so another thread or program may come between two
 * calls that belong together: addressing with ieee488_transmit, then a
 * block moved with ieee488_tarray or ieee488_rarray. Hold the board (here
 * the calling thread's current board) around them, and release it on the
 * thread that took it:
 *
 *     if (gpbus_hold_board(board, 1) == 0) {
 *       ieee488_transmit("UNL MTA LISTEN 5", 16, &status);
 *       ieee488_tarray(data, count, 1, &status);
 *       gpbus_hold_board(board, 0);
 *     }
 *
 * The lock is the one every operation takes, re-entrant for the holding
 * thread (the operations inside take it again). Hold it briefly: every
 * other user of the board waits meanwhile. On Linux the library exports
 * the pair below, which waits for the lock as long as ieee488_settimeout
 * set for the board, as the operations wait, and takes a lock whose holder
 * died with it as they take it: the operations inside then bring the board
 * up again first. On Windows the lock is the named mutex "ZAN488MUTEX"
 * followed by the board digit, which an application takes itself (include
 * <windows.h> before this header to have the helper): the helper waits
 * 10 s, the lock wait the library starts with, and takes an abandoned
 * mutex as held; the abandonment is then the helper's, not the library's,
 * so the operations inside do not bring the board up again.
 */
#if !defined(_WIN32)
/* 0 when the calling thread now holds board `board`'s lock, 8 when not. */
uint32_t ieee488_lockboard(int board);
/* Releases one ieee488_lockboard of the calling thread; else nothing. */
void ieee488_unlockboard(int board);

/* hold nonzero takes the board's lock (0 held, 8 not), 0 releases it. */
static inline uint32_t gpbus_hold_board(int board, int hold) {
  if (hold) return ieee488_lockboard(board);
  ieee488_unlockboard(board);
  return 0;
}
#elif defined(_WINDOWS_)
static inline uint32_t gpbus_hold_board(int board, int hold) {
  char name[] = "ZAN488MUTEX0";
  HANDLE mutex;
  uint32_t result = 0;
  if (board < 0 || board > 3) return hold ? GPBUS_STATUS_TIMEOUT : 0;
  name[sizeof name - 2] = (char)('0' + board);
  /* Opens the library (and with it its handles of the mutexes, which keep
     each mutex while this handle is closed again); selects nothing. */
  ieee488_boardselect(-1);
  mutex = CreateMutexA(NULL, FALSE, name);
  if (mutex == NULL) return hold ? GPBUS_STATUS_TIMEOUT : 0;
  if (hold) {
    /* 10 s, the lock wait the library starts with. */
    const DWORD got = WaitForSingleObject(mutex, 10000);
    if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) result = GPBUS_STATUS_TIMEOUT;
  } else {
    ReleaseMutex(mutex);
  }
  CloseHandle(mutex);
  return result;
}
#endif

/* The stdcall entries of the 32-bit DLL. */
#if defined(_WIN32) && !defined(_WIN64)
void GPBUSLIB_STDCALL _ieee_initialize(int address, int level);
void GPBUSLIB_STDCALL _ieee_boardselect(int board);
uint32_t GPBUSLIB_STDCALL _ieee_inp(uint16_t reg);
uint32_t GPBUSLIB_STDCALL _ieee_outp(uint16_t reg, int value);
void GPBUSLIB_STDCALL _ieee_settimeout(uint32_t ms);
uint32_t GPBUSLIB_STDCALL _ieee_transmit(const char* text, uint32_t length, uint32_t* status_out);
/* Message exchange, stdcall. */
uint32_t GPBUSLIB_STDCALL _ieee_send(int address, const char* text, uint32_t count, uint32_t* status_out);
uint32_t GPBUSLIB_STDCALL _ieee_receive(char* buffer, uint32_t max_count, uint32_t* count_out,
                                        uint32_t* status_out);
uint32_t GPBUSLIB_STDCALL _ieee_enter(char* buffer, uint32_t max_count, uint32_t* count_out, int address,
                                      uint32_t* status_out);
uint32_t GPBUSLIB_STDCALL _ieee_spoll(int address, uint8_t* poll_byte, uint32_t* status_out);
void GPBUSLIB_STDCALL _ieee_ppoll(uint8_t* response);
uint8_t GPBUSLIB_STDCALL _ieee_srq(void);
uint8_t GPBUSLIB_STDCALL _ieee_srqevent(void);
uint32_t GPBUSLIB_STDCALL _ieee_waitSRQ(uint32_t* status_out);
uint32_t GPBUSLIB_STDCALL _ieee_waitSRQDevice(int address, uint8_t* poll_byte, uint32_t* status_out);
void GPBUSLIB_STDCALL _ieee_setport(int board, uint32_t port);
void GPBUSLIB_STDCALL _ieee_setoutputEOS(uint8_t first, int second);
void GPBUSLIB_STDCALL _ieee_setinputEOS(uint8_t character);
void GPBUSLIB_STDCALL _ieee_enable_488ex(int on);
void GPBUSLIB_STDCALL _ieee_enable_488sd(int on, int value);
uint32_t GPBUSLIB_STDCALL _ieee_setatnmode(uint8_t mode);
int32_t GPBUSLIB_STDCALL _ieee_feature(int selector);
uint32_t GPBUSLIB_STDCALL _ieee_commands(const uint8_t* bytes, uint32_t count, uint32_t* status_out);
uint32_t GPBUSLIB_STDCALL _ieee_atn(uint8_t take, uint32_t* status_out);
uint32_t GPBUSLIB_STDCALL _ieee_ren(int8_t on);
uint8_t GPBUSLIB_STDCALL _ieee_listener_present(int address);
uint8_t GPBUSLIB_STDCALL _ieee_board_present(void);
uint32_t GPBUSLIB_STDCALL _ieee_tarray(const uint8_t* data, uint32_t count, int eoi, uint32_t* status_out);
uint32_t GPBUSLIB_STDCALL _ieee_rarray(uint8_t* buffer, uint32_t count, uint32_t* count_out, uint32_t* status_out);
void GPBUSLIB_STDCALL _ieee_dmachannel(uint32_t channel);
uint32_t GPBUSLIB_STDCALL _ieee_dma2(uint8_t* buffer, uint32_t count, uint32_t mode, uint32_t* status_out);
#endif

#ifdef __cplusplus
}
#endif

#endif /* GPBUSLIB_H */
