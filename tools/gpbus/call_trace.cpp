// The traced library calls: each calls the library's function, then prints
// its line with --calls ("call 3, thread 1: ieee488_send(5, "*IDN?", 5,
// &status) -> status 0x00 (ok), 0.412 ms") and, when the status has the
// time-out bit, says on one line what the call was waiting for.
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_link.h"
#if defined(_WIN32)
#include <windows.h>  // before the library's header: its board-hold helper takes the named mutex
#endif
#include "gpbuslib.h"
#include "portd/control.h"
#include "tool.h"

namespace gpbus::tool {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kShownBytes = 64;  // of the bytes a call line shows
// The chip's interrupt-status-1 bit that a byte written with no listener
// on the bus sets, as the library collects it in IEEE488_FLAGS.
constexpr std::uint16_t kFlagsErr = 0x04;

struct CallTrace {
  std::mutex mutex;
  bool print = false;
  bool simulated = false;
  bool explain = true;
  bool fresh_bench = false;  // a bench of this run alone
  int read_source = -1;      // the device the next reads come from
  // The current board and the time-outs the tool set, for a refusal: the
  // library's own answers (ieee488_feature) need the lock that was refused.
  int board = 0;
  long long timeouts[4] = {-1, -1, -1, -1};
  int calls = 0;
  std::vector<std::thread::id> threads;  // numbered in the order of their first call
};

CallTrace& Trace() {
  static CallTrace trace;
  return trace;
}

int ThreadNumber(CallTrace& t) {
  const std::thread::id self = std::this_thread::get_id();
  for (std::size_t i = 0; i < t.threads.size(); ++i) {
    if (t.threads[i] == self) return static_cast<int>(i) + 1;
  }
  t.threads.push_back(self);
  return static_cast<int>(t.threads.size());
}

std::string Quoted(const char* bytes, std::size_t count) {
  if (count <= kShownBytes) return "\"" + ShowBytes(std::string(bytes, count)) + "\"";
  return "\"" + ShowBytes(std::string(bytes, kShownBytes)) + "\"...";
}

std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

// One call's line, when --calls asked for them.
void Record(const char* name, const std::string& args, const std::string& result, Clock::time_point start) {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  CallTrace& t = Trace();
  const std::lock_guard<std::mutex> lock(t.mutex);
  const int call = ++t.calls;
  if (!t.print) return;
  std::printf("call %d, thread %d: %s(%s)%s%s, %.3f ms\n", call, ThreadNumber(t), name, args.c_str(),
              result.empty() ? "" : " -> ", result.c_str(), ms);
  std::fflush(stdout);
}

bool IsClearUp(const std::string& event) {
  const auto ends = [&](const char* tail) {
    const std::string t = tail;
    return event.size() >= t.size() && event.compare(event.size() - t.size(), t.size(), t) == 0;
  };
  return ends(" UNT") || ends(" UNL");
}

// The last event of the current board's cable in the simulated bench's
// trace before the untalk and unlisten the failed call ended with ("ATN 49
// TAD 9"); empty without one.
std::string LastBusEvent(int board) {
  std::string text;
  if (!ReadBenchText(gpbus::sim::kSimReadTrace, &text)) return "";
  const std::string header = "# cable ";
  std::vector<std::string> events;
  bool ours = true;  // a trace of one cable has no headers
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind(header, 0) == 0) {
      ours = line.substr(header.size()) == std::to_string(board);
    } else if (ours && !line.empty()) {
      events.push_back(line);
    }
  }
  while (!events.empty() && IsClearUp(events.back())) events.pop_back();
  return events.empty() ? "" : events.back();
}

// A failed call on one line: "time-out after 100 ms in ieee488_enter(buffer,
// 1024, &count, 9, &status): device 9 sent no byte; the bus's last event
// before: ATN 49 TAD 9", or, for a call that ended long before its time-out
// or was refused before it ran, what stopped it.
//   stored: what the call stored through its status pointer (the refusal
//   of the board lock leaves 0 there while the call returns 8); null when
//   the operation stores nothing or stores its result either way.
//   listener_address: the device a write went to (-1 for none), named when
//   the chip saw no listener; reads: the call waited for a device's bytes.
void ExplainTimeout(std::uint32_t status, const std::uint32_t* stored, Clock::time_point start, const char* name,
                    const std::string& args, const std::string& waiting, int listener_address = -1,
                    bool reads = false) {
  if ((status & GPBUS_STATUS_TIMEOUT) == 0) return;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  bool simulated = false;
  int board = 0;
  long long set_timeout = -1;
  {
    CallTrace& t = Trace();
    const std::lock_guard<std::mutex> lock(t.mutex);
    if (!t.explain) return;
    simulated = t.simulated;
    board = t.board;
    set_timeout = t.timeouts[board];
  }
  const std::string call = std::string(name) + "(" + args + ")";
  if (Cancelled()) {
    PrintError("cancelled: " + call + " ended by Ctrl-C");
    return;
  }
  if (stored != nullptr && *stored == 0) {
    const std::string within = set_timeout >= 0 ? std::to_string(set_timeout) + " ms" : "its time-out";
    PrintError("refused: " + call + " did not get board " + std::to_string(board) + "'s lock within " + within +
               " (another thread or program is using the board)");
    return;
  }
  if (listener_address >= 0 && (IEEE488_FLAGS[board] & kFlagsErr) != 0) {
    PrintError("no listener at " + std::to_string(listener_address) + ": " + call +
               " ended at once, as no device took the byte (the chip's ERR bit); is a device at that address?");
    return;
  }
  const auto timeout = static_cast<std::uint32_t>(ieee488_feature(GPBUS_FEATURE_TIMEOUT));
  board = ieee488_feature(GPBUS_FEATURE_BOARD);
  char took[32];
  std::snprintf(took, sizeof took, "%.3f ms", ms);
  std::string why;
  bool fresh = false;
  {
    CallTrace& t = Trace();
    const std::lock_guard<std::mutex> lock(t.mutex);
    fresh = t.fresh_bench;
  }
  if (timeout > 4 && ms * 2 < timeout) {
    why = call + " failed after " + took + ", long before its " + std::to_string(timeout) +
          " ms time-out: the chip reported an error (no listener takes the byte) or the port driver is not open";
  } else {
    why = "time-out after " + std::to_string(timeout) + " ms in " + call + ": " + waiting;
    const std::string event = simulated ? LastBusEvent(board) : "";
    if (!event.empty()) why += "; the bus's last event before: " + event;
    if (fresh && reads) {
      why += " (this run's simulated bench is new and knows nothing of an earlier run: an answer asked for in "
             "another run is not there; gpbus-portd --detach keeps one bench for every run)";
    }
  }
  PrintError(why);
}

std::string StatusArgs(const std::string& head) { return head + (head.empty() ? "" : ", ") + "&status"; }

// The flags gather bits until the board is brought up again: the ERR bit
// is cleared before a write, so that after it the bit is that write's.
// The last send of this thread, when it ended on the chip's error bit:
// its status, so that the status line names the cause.
struct LastSend {
  bool no_listener = false;
  std::uint32_t status = 0;
};
thread_local LastSend t_last_send;

int TraceBoard() {
  CallTrace& t = Trace();
  const std::lock_guard<std::mutex> lock(t.mutex);
  return t.board;
}

void NoteSend(std::uint32_t status) {
  const bool error = (IEEE488_FLAGS[TraceBoard()] & kFlagsErr) != 0;
  t_last_send = LastSend{(status & GPBUS_STATUS_TIMEOUT) != 0 && error, status};
}

void ClearErr() {
  int board = 0;
  {
    CallTrace& t = Trace();
    const std::lock_guard<std::mutex> lock(t.mutex);
    board = t.board;
  }
  IEEE488_FLAGS[board] = static_cast<std::uint16_t>(IEEE488_FLAGS[board] & ~kFlagsErr);
}

// The device a transmit text makes the one listener: "... LISTEN 12"
// alone, without TALK; -1 otherwise.
int ListenerOf(const char* text, std::uint32_t length) {
  const std::string t(text, length);
  const std::size_t at = t.rfind("LISTEN ");
  if (at == std::string::npos || t.find("TALK") != std::string::npos || t.find("LISTEN ") != at) return -1;
  const int primary = std::atoi(t.c_str() + at + 7);
  const std::size_t sec = t.find(" SEC ", at);
  return sec == std::string::npos ? primary : primary * 100 + std::atoi(t.c_str() + sec + 5);
}

}  // namespace

void PrintCalls(bool on) {
  CallTrace& t = Trace();
  const std::lock_guard<std::mutex> lock(t.mutex);
  t.print = on;
}

bool EndedWithoutListener(std::uint32_t status) {
  return t_last_send.no_listener && t_last_send.status == status;
}

void ExplainTimeouts(bool on) {
  CallTrace& t = Trace();
  const std::lock_guard<std::mutex> lock(t.mutex);
  t.explain = on;
}

void SetBusTraceSource(bool simulated) {
  CallTrace& t = Trace();
  const std::lock_guard<std::mutex> lock(t.mutex);
  t.simulated = simulated;
}

void ieee488_boardselect(int board) {
  const auto start = Clock::now();
  ::ieee488_boardselect(board);
  {
    CallTrace& t = Trace();
    const std::lock_guard<std::mutex> lock(t.mutex);
    if (board >= 0 && board < 4) t.board = board;  // the library ignores any other
  }
  Record("ieee488_boardselect", std::to_string(board), "", start);
}

std::uint32_t ieee488_transmit(const char* text, std::uint32_t length, std::uint32_t* status_out) {
  ClearErr();
  const auto start = Clock::now();
  const std::uint32_t status = ::ieee488_transmit(text, length, status_out);
  NoteSend(status);
  const std::string args = StatusArgs(Quoted(text, length) + ", " + std::to_string(length));
  Record("ieee488_transmit", args, DescribeStatus(status), start);
  ExplainTimeout(status, nullptr, start, "ieee488_transmit", args, "a byte was not taken, or a talker sent none",
                 ListenerOf(text, length));
  return status;
}

void ieee488_settimeout(std::uint32_t ms) {
  const auto start = Clock::now();
  ::ieee488_settimeout(ms);
  {
    CallTrace& t = Trace();
    const std::lock_guard<std::mutex> lock(t.mutex);
    t.timeouts[t.board] = ms < 2 ? 2 : static_cast<long long>(ms);  // the library's shortest is 2
  }
  Record("ieee488_settimeout", std::to_string(ms), "", start);
}

std::uint32_t ieee488_send(int address, const char* text, std::uint32_t count, std::uint32_t* status_out) {
  ClearErr();
  const auto start = Clock::now();
  const std::uint32_t status = ::ieee488_send(address, text, count, status_out);
  NoteSend(status);
  const std::string args =
      StatusArgs(std::to_string(address) + ", " + Quoted(text, count) + ", " + std::to_string(count));
  Record("ieee488_send", args, DescribeStatus(status), start);
  ExplainTimeout(status, status_out, start, "ieee488_send", args, "a byte was not taken (a listener holds the bus off)",
                 address);
  return status;
}

std::uint32_t ieee488_receive(char* buffer, std::uint32_t max_count, std::uint32_t* count_out,
                              std::uint32_t* status_out) {
  const auto start = Clock::now();
  const std::uint32_t status = ::ieee488_receive(buffer, max_count, count_out, status_out);
  const std::string args = StatusArgs("buffer, " + std::to_string(max_count) + ", &count");
  Record("ieee488_receive", args,
         DescribeStatus(status) + ", count " + std::to_string(*count_out) + " " + Quoted(buffer, *count_out), start);
  ExplainTimeout(status, nullptr, start, "ieee488_receive", args, "no byte came from the talker");
  return status;
}

std::uint32_t ieee488_enter(char* buffer, std::uint32_t max_count, std::uint32_t* count_out, int address,
                            std::uint32_t* status_out) {
  const auto start = Clock::now();
  const std::uint32_t status = ::ieee488_enter(buffer, max_count, count_out, address, status_out);
  const std::string args =
      StatusArgs("buffer, " + std::to_string(max_count) + ", &count, " + std::to_string(address));
  Record("ieee488_enter", args,
         DescribeStatus(status) + ", count " + std::to_string(*count_out) + " " + Quoted(buffer, *count_out), start);
  ExplainTimeout(status, status_out, start, "ieee488_enter", args, "device " + std::to_string(address) + " sent no byte",
                 -1, true);
  return status;
}

std::uint32_t ieee488_spoll(int address, std::uint8_t* poll_byte, std::uint32_t* status_out) {
  const auto start = Clock::now();
  const std::uint32_t status = ::ieee488_spoll(address, poll_byte, status_out);
  const std::string args = StatusArgs(std::to_string(address) + ", &poll_byte");
  Record("ieee488_spoll", args, DescribeStatus(status) + ", poll byte " + Hex(*poll_byte), start);
  ExplainTimeout(status, status_out, start, "ieee488_spoll", args,
                 "device " + std::to_string(address) + " sent no status byte");
  return status;
}

void ieee488_ppoll(std::uint8_t* response) {
  const auto start = Clock::now();
  ::ieee488_ppoll(response);
  Record("ieee488_ppoll", "&response", "response " + Hex(*response), start);
}

std::uint8_t ieee488_srq() {
  const auto start = Clock::now();
  const std::uint8_t held = ::ieee488_srq();
  Record("ieee488_srq", "", std::to_string(held), start);
  return held;
}

std::uint32_t ieee488_waitSRQ(std::uint32_t* status_out) {
  const auto start = Clock::now();
  const std::uint32_t status = ::ieee488_waitSRQ(status_out);
  Record("ieee488_waitSRQ", StatusArgs(""), DescribeStatus(status), start);
  ExplainTimeout(status, nullptr, start, "ieee488_waitSRQ", StatusArgs(""), "no device asserted SRQ");
  return status;
}

std::uint32_t ieee488_waitSRQDevice(int address, std::uint8_t* poll_byte, std::uint32_t* status_out) {
  const auto start = Clock::now();
  const std::uint32_t status = ::ieee488_waitSRQDevice(address, poll_byte, status_out);
  const std::string args = StatusArgs(std::to_string(address) + ", &poll_byte");
  Record("ieee488_waitSRQDevice", args, DescribeStatus(status) + ", poll byte " + Hex(*poll_byte), start);
  ExplainTimeout(status, nullptr, start, "ieee488_waitSRQDevice", args,
                 "device " + std::to_string(address) + " did not request service");
  return status;
}

void ieee488_setoutputEOS(std::uint8_t first, int second) {
  const auto start = Clock::now();
  ::ieee488_setoutputEOS(first, second);
  Record("ieee488_setoutputEOS", Hex(first) + ", " + Hex(static_cast<unsigned>(second)), "", start);
}

void ieee488_setinputEOS(std::uint8_t character) {
  const auto start = Clock::now();
  ::ieee488_setinputEOS(character);
  Record("ieee488_setinputEOS", Hex(character), "", start);
}

std::int32_t ieee488_feature(int selector) {
  const auto start = Clock::now();
  const std::int32_t answer = ::ieee488_feature(selector);
  if (selector == GPBUS_FEATURE_TIMEOUT && !Cancelled()) {
    CallTrace& t = Trace();
    const std::lock_guard<std::mutex> lock(t.mutex);
    t.timeouts[t.board] = static_cast<std::uint32_t>(answer);
  }
  Record("ieee488_feature", std::to_string(selector), std::to_string(answer), start);
  return answer;
}

std::uint32_t ieee488_commands(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t* status_out) {
  const auto start = Clock::now();
  const std::uint32_t status = ::ieee488_commands(bytes, count, status_out);
  std::string shown;
  for (std::uint32_t i = 0; i < count; ++i) shown += (i == 0 ? "" : " ") + Hex(bytes[i]);
  const std::string args = StatusArgs("{" + shown + "}, " + std::to_string(count));
  Record("ieee488_commands", args, DescribeStatus(status), start);
  ExplainTimeout(status, status_out, start, "ieee488_commands", args, "a command byte was not taken");
  return status;
}

std::uint32_t ieee488_atn(std::uint8_t take, std::uint32_t* status_out) {
  const auto start = Clock::now();
  const std::uint32_t status = ::ieee488_atn(take, status_out);
  const std::string args = StatusArgs(std::to_string(take));
  Record("ieee488_atn", args, DescribeStatus(status), start);
  ExplainTimeout(status, status_out, start, "ieee488_atn", args, "control was not taken");
  return status;
}

std::uint32_t ieee488_ren(std::int8_t on) {
  const auto start = Clock::now();
  const std::uint32_t result = ::ieee488_ren(on);
  Record("ieee488_ren", std::to_string(on), std::to_string(result), start);
  return result;
}

std::uint8_t ieee488_listener_present(int address) {
  const auto start = Clock::now();
  const std::uint8_t present = ::ieee488_listener_present(address);
  Record("ieee488_listener_present", std::to_string(address), std::to_string(present), start);
  return present;
}

std::uint8_t ieee488_board_present() {
  const auto start = Clock::now();
  const std::uint8_t present = ::ieee488_board_present();
  Record("ieee488_board_present", "", std::to_string(present), start);
  return present;
}

std::uint32_t ieee488_tarray(const std::uint8_t* bytes, std::uint32_t count, int end,
                             std::uint32_t* status_out) {
  ClearErr();
  const auto start = Clock::now();
  const std::uint32_t status = ::ieee488_tarray(bytes, count, end, status_out);
  NoteSend(status);
  const std::string args = StatusArgs("bytes, " + std::to_string(count) + ", " + std::to_string(end));
  Record("ieee488_tarray", args, DescribeStatus(status), start);
  ExplainTimeout(status, status_out, start, "ieee488_tarray", args, "a byte was not taken");
  return status;
}

std::uint32_t ieee488_rarray(std::uint8_t* buffer, std::uint32_t count, std::uint32_t* count_out,
                             std::uint32_t* status_out) {
  const auto start = Clock::now();
  const std::uint32_t status = ::ieee488_rarray(buffer, count, count_out, status_out);
  const std::string args = StatusArgs("buffer, " + std::to_string(count) + ", &count");
  Record("ieee488_rarray", args, DescribeStatus(status) + ", count " + std::to_string(*count_out), start);
  int source = -1;
  {
    CallTrace& t = Trace();
    const std::lock_guard<std::mutex> lock(t.mutex);
    source = t.read_source;
  }
  ExplainTimeout(status, status_out, start, "ieee488_rarray", args,
                 source >= 0 ? "device " + std::to_string(source) + " sent no byte" : "the talker sent no byte", -1,
                 true);
  return status;
}

std::uint32_t ieee488_outp(std::uint16_t reg, int value) {
  const auto start = Clock::now();
  const std::uint32_t result = ::ieee488_outp(reg, value);
  Record("ieee488_outp", std::to_string(reg) + ", " + Hex(static_cast<unsigned>(value)), std::to_string(result), start);
  return result;
}

std::uint32_t HoldBoard(int board) {
  const auto start = Clock::now();
#if defined(_WIN32)
  const std::uint32_t result = gpbus_hold_board(board, 1);
  const char* name = "gpbus_hold_board";
  const std::string args = std::to_string(board) + ", 1";
#else
  const std::uint32_t result = ::ieee488_lockboard(board);
  const char* name = "ieee488_lockboard";
  const std::string args = std::to_string(board);
#endif
  Record(name, args, std::to_string(result), start);
  if (result != 0 && !Cancelled()) {
    const long long within = KnownTimeout(board);
    PrintError(std::string("refused: ") + name + "(" + args + ") did not get board " + std::to_string(board) +
               "'s lock within " + (within >= 0 ? std::to_string(within) + " ms" : "its time-out") +
               " (another thread or program is using the board)");
  }
  return result;
}

void ReleaseBoard(int board) {
  const auto start = Clock::now();
#if defined(_WIN32)
  gpbus_hold_board(board, 0);
  Record("gpbus_hold_board", std::to_string(board) + ", 0", "", start);
#else
  ::ieee488_unlockboard(board);
  Record("ieee488_unlockboard", std::to_string(board), "", start);
#endif
}

void SetFreshBench(bool fresh) {
  CallTrace& t = Trace();
  const std::lock_guard<std::mutex> lock(t.mutex);
  t.fresh_bench = fresh;
}

void SetReadSource(int address) {
  CallTrace& t = Trace();
  const std::lock_guard<std::mutex> lock(t.mutex);
  t.read_source = address;
}

long long KnownTimeout(int board) {
  CallTrace& t = Trace();
  const std::lock_guard<std::mutex> lock(t.mutex);
  return board >= 0 && board < 4 ? t.timeouts[board] : -1;
}

int ToolBoard() {
  CallTrace& t = Trace();
  const std::lock_guard<std::mutex> lock(t.mutex);
  return t.board;
}

void CancelWaits(int board) {
  const auto start = Clock::now();
  ::ieee488_boardselect(board);
  Record("ieee488_boardselect", std::to_string(board), "", start);
  const auto cancel = Clock::now();
  ::ieee488_settimeout(0);
  Record("ieee488_settimeout", "0", "", cancel);
}

}  // namespace gpbus::tool
