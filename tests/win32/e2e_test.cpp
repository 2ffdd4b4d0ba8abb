// The shipped DLL end to end under Wine: loaded with LoadLibrary like any
// application's, each operation called through each of its exported names
// with its own calling convention, against the simulated bench behind the
// kernel driver (\\.\ZanPortDev, bench e2e.bench: native boards 0 plain,
// 1 with the FIFO chip, 2 extended) and the simulated foreign library
// installed as gpib-32.dll in the system directory (its board 0 becomes
// board 3).
//
// An operation joins the suite as rows of Rows(): the board it runs on, its
// arguments, what it returns and stores, and what it puts on the bus (a
// native board's bus trace, or the foreign library's call log).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "portd/control.h"
#include "win32/call_measured.h"
#include "win32/export_names.h"

namespace gpbus::test {
namespace {

constexpr int kFifoBoard = 1;
constexpr int kExtendedBoard = 2;
constexpr int kForeignBoard = 3;
constexpr std::uint32_t kUnset = 0xDEADBEEF;

// ---- the bench behind the driver ----------------------------------------------

class Driver {
 public:
  Driver()
      : handle_(CreateFileA("\\\\.\\ZanPortDev", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~Driver() {
    if (ok()) CloseHandle(handle_);
  }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

  std::string Text(std::uint32_t code) const {
    std::string text;
    char chunk[4096];
    for (;;) {
      const auto offset = static_cast<std::uint32_t>(text.size());
      DWORD got = 0;
      if (!DeviceIoControl(handle_, code, const_cast<std::uint32_t*>(&offset), sizeof offset, chunk, sizeof chunk,
                           &got, nullptr) ||
          got == 0) {
        return text;
      }
      text.append(chunk, got);
    }
  }
  // The bus trace of one board's cable, without the lengths of pulses (the
  // driver's bench runs on the real clock).
  std::string Trace(int board) const {
    const std::string all = std::regex_replace(Text(sim::kSimReadTrace), std::regex(" [0-9]+ us\n"), "\n");
    const std::string head = "# cable " + std::to_string(board) + "\n";
    const std::size_t start = all.find(head);
    if (start == std::string::npos) return "";
    const std::size_t from = start + head.size();
    const std::size_t next = all.find("# cable ", from);
    return all.substr(from, next == std::string::npos ? std::string::npos : next - from);
  }
  void ClearTrace() const {
    DWORD got = 0;
    DeviceIoControl(handle_, sim::kSimClearTrace, nullptr, 0, nullptr, 0, &got, nullptr);
  }

 private:
  HANDLE handle_;
};

// ---- the library and the foreign library it loaded ----------------------------

template <typename F>
F Symbol(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

struct Library {
  HMODULE dll = nullptr;
  HMODULE foreign = nullptr;

  template <typename F>
  F Get(const char* name) const {
    return Symbol<F>(dll, name);
  }
  void Select(int board) const { Get<void (*)(int)>("ieee488_boardselect")(board); }
  std::uint32_t Transmit(const std::string& text) const {
    std::uint32_t status = kUnset;
    return Get<std::uint32_t (*)(const char*, std::uint32_t, std::uint32_t*)>("ieee488_transmit")(
        text.c_str(), static_cast<std::uint32_t>(text.size()), &status);
  }
  std::uint32_t Send(int address, const std::string& text) const {
    std::uint32_t status = kUnset;
    return Get<std::uint32_t (*)(int, const char*, std::uint32_t, std::uint32_t*)>("ieee488_send")(
        address, text.c_str(), static_cast<std::uint32_t>(text.size()), &status);
  }
  void Ren(int on) const { Get<std::uint32_t (*)(std::int8_t)>("ieee488_ren")(static_cast<std::int8_t>(on)); }
  void Atn(int take) const {
    std::uint32_t status = kUnset;
    Get<std::uint32_t (*)(std::uint8_t, std::uint32_t*)>("ieee488_atn")(static_cast<std::uint8_t>(take), &status);
  }
  void ForeignRespond(int device, const std::string& text) const {
    Symbol<void (*)(int, const char*, int, int)>(foreign, "gpbsim_foreign_device_respond")(
        device, text.data(), static_cast<int>(text.size()), 1);
  }
  std::string ForeignLog() const {
    auto log = Symbol<int (*)(char*, int)>(foreign, "gpbsim_foreign_log");
    std::string text(static_cast<std::size_t>(log(nullptr, 0)) + 1, '\0');
    log(text.data(), static_cast<int>(text.size()));
    text.pop_back();
    return text;
  }
  void ClearForeignLog() const {
    Symbol<void (*)()>(foreign, "gpbsim_foreign_clear_log")();
  }
};

// ---- the rows -------------------------------------------------------------------

// One argument: a number, a text (passed as its address), or the address
// of one of the call's results: the status, a count, a byte or a buffer.
struct Arg {
  enum Kind { kNumber, kText, kStatus, kCount, kByte, kBuffer } kind;
  std::uint32_t number = 0;
  const char* text = nullptr;
};
Arg N(std::uint32_t n) { return {Arg::kNumber, n, nullptr}; }
Arg Text(const char* text) { return {Arg::kText, 0, text}; }
Arg StatusOut() { return {Arg::kStatus, 0, nullptr}; }
Arg CountOut() { return {Arg::kCount, 0, nullptr}; }
Arg ByteOut() { return {Arg::kByte, 0, nullptr}; }
Arg BufferOut() { return {Arg::kBuffer, 0, nullptr}; }
// A text and its length, as transmit and send take them.
std::vector<Arg> TextAndLength(const char* text) {
  return {Text(text), N(static_cast<std::uint32_t>(std::strlen(text)))};
}

// What a call filled in through its result arguments.
struct Results {
  std::uint32_t status = kUnset;
  std::uint32_t count = kUnset;
  std::uint8_t byte = 0xEE;
  char buffer[512] = {};
};

using Step = void (*)(const Library&);

// The chip's address status register: bit 0x40 is set while ATN is released.
constexpr std::uint16_t kAddressStatus = 4;
constexpr std::uint32_t kAtnReleased = 0x40;
struct RegisterCheck {
  std::uint16_t reg;
  std::uint32_t mask;
  std::uint32_t value;  // of reg AND mask
};

struct Row {
  const char* op = nullptr;
  int board = 0;  // selected before the call
  std::vector<Arg> args = {};
  std::optional<std::uint32_t> result = {};
  std::optional<std::uint32_t> stored = {};  // through the status pointer
  // The bus trace of the observed board's cable after the call (and after
  // then_transmit), or the foreign library's call log for the foreign board.
  const char* bus = "";
  int observed = -1;                    // -1: board
  const char* then_transmit = nullptr;  // a transmit (C convention) after the call
  Step before = nullptr;                // before each call, not observed
  Step after = nullptr;                 // after each call, not observed
  std::optional<std::uint32_t> count = {};  // through the count pointer
  std::optional<std::uint8_t> byte = {};    // through the byte pointer
  const char* received = nullptr;       // in the buffer: count bytes, or without a count up to a NUL
  std::optional<RegisterCheck> chip = {};  // a chip register read after the call
};

std::vector<Arg> Concat(std::vector<Arg> a, const std::vector<Arg>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The trace lines of data bytes, printable ones but the quote.
std::string DataBytes(const std::string& bytes) {
  std::string bus;
  char line[16];
  for (char c : bytes) {
    std::snprintf(line, sizeof line, "DAB %02X '%c'\n", static_cast<unsigned>(c), c);
    bus += line;
  }
  return bus;
}

constexpr const char* kIdnQuery = "MTA LISTEN 5 DATA '*IDN?' END";
const std::string kIdnQueryBus = "ATN 55 TAD 21\nATN 25 LAD 5\n" + DataBytes("*IDN?") + "DAB 0A END\n";
const std::string kSendIdnBus =
    "ATN 3F UNL\nATN 5F UNT\nATN 25 LAD 5\nATN 55 TAD 21\n" + DataBytes("*IDN?") + "DAB 0A END\n";
// The meter's answer as stored: the input end-of-string LF is not.
constexpr const char* kMeterIdn = "GPBUS SIM,DMM 100,SIM05,1.0";
const std::string kEnterMeterBus =
    "ATN 3F UNL\nATN 5F UNT\nATN 45 TAD 5\n" + DataBytes(kMeterIdn) + "DAB 0A END\nATN 5F UNT\n";
// The answer but its first byte, which the handshake let into the chip
// before receive was called.
const std::string kMeterIdnAfterFirst = DataBytes(kMeterIdn + 1) + "DAB 0A END\n";
constexpr const char* kSpollMeterBus =
    "ATN 3F UNL\nATN 5F UNT\nATN 18 SPE\nATN 45 TAD 5\nDAB 50 'P'\nSRQ off\nATN 19 SPD\nATN 5F UNT\n";

void RequestService(const Library& l) {
  l.Send(5, "*SRE 16");
  l.Send(5, "*IDN?");
}
// Block transfers run on a board addressed beforehand: the board talker
// and the meter listener, or the meter talker with its answer waiting.
void TalkToMeter(const Library& l) { l.Transmit("UNL MTA LISTEN 5"); }
void ListenToMeter(const Library& l) {
  l.Send(5, "*IDN?");
  l.Transmit("UNL MLA TALK 5");
}
void Unaddress(const Library& l) { l.Transmit("UNT UNL"); }
void ListenToForeignDevice(const Library& l) {
  l.ForeignRespond(0, "GPBUS FOREIGN\n");
  l.Transmit("UNL MLA TALK 5");
}
// The answer read, so that the meter withdraws its request, and no more
// requests for the rows after.
void ClearService(const Library& l) {
  char buffer[256];
  std::uint32_t count = 0;
  std::uint32_t status = 0;
  l.Get<std::uint32_t (*)(char*, std::uint32_t, std::uint32_t*, int, std::uint32_t*)>("ieee488_enter")(
      buffer, sizeof buffer, &count, 5, &status);
  l.Send(5, "*SRE 0");
}

// Block transfers join as rows here when they land.
std::vector<Row> Rows() {
  const std::vector<Arg> send_idn = Concat({N(5)}, Concat(TextAndLength("*IDN?"), {StatusOut()}));
  const std::vector<Arg> enter_5 = {BufferOut(), N(256), CountOut(), N(5), StatusOut()};
  std::vector<Row> rows = {
      // initialize
      {.op = "initialize", .board = 0, .args = {N(21), N(0)}, .bus = "IFC\n"},
      {.op = "initialize", .board = kForeignBoard, .args = {N(21), N(0)},
       .bus = "ibfindA(\"gpib0\")\nibpad(0, 21)\nibrsc(0, 1)\nibsic(0)\n"},
      // transmit
      {.op = "transmit", .board = 0, .args = Concat(TextAndLength(kIdnQuery), {StatusOut()}), .result = 0,
       .stored = 0, .bus = kIdnQueryBus.c_str()},
      {.op = "transmit", .board = 0, .args = Concat(TextAndLength("XYZ 5"), {StatusOut()}), .result = 0x10,
       .stored = 0x10, .bus = "ATN 05 PPC\n"},
      {.op = "transmit", .board = 1, .args = Concat(TextAndLength(kIdnQuery), {StatusOut()}), .result = 0,
       .stored = 0, .bus = kIdnQueryBus.c_str()},
      {.op = "transmit", .board = kForeignBoard, .args = Concat(TextAndLength(kIdnQuery), {StatusOut()}),
       .result = 0, .stored = 0,
       .bus = "ibask(0, 1)\nibcmd(0, [55], 1)\nibcmd(0, [25], 1)\nSendDataBytes(0, [2A], 1, 0)\n"
              "SendDataBytes(0, [49], 1, 0)\nSendDataBytes(0, [44], 1, 0)\nSendDataBytes(0, [4E], 1, 0)\n"
              "SendDataBytes(0, [3F], 1, 0)\nSendDataBytes(0, [0A], 1, 2)\nibgts(0, 0)\n"},
      // inp, outp: the chip's registers through the driver; the foreign
      // board's address status and service request through its library
      {.op = "inp", .board = 0, .args = {N(6)}, .result = 0x15, .bus = ""},
      {.op = "inp", .board = kForeignBoard, .args = {N(4)}, .result = 0xC2, .bus = "ibwait(0, 0)\n"},
      {.op = "outp", .board = 0, .args = {N(7), N(0x0D)}, .result = 0, .bus = ""},
      {.op = "outp", .board = kForeignBoard, .args = {N(3), N(0x41)}, .result = 0, .bus = "ibrsv(0, 65)\n"},
      // boardselect: the next operation runs on the board selected; a board
      // that does not exist is ignored
      {.op = "boardselect", .board = 0, .args = {N(1)}, .bus = "ATN 3F UNL\n", .observed = 1,
       .then_transmit = "UNL"},
      {.op = "boardselect", .board = 0, .args = {N(kForeignBoard)}, .bus = "ibcmd(0, [3F], 1)\nibgts(0, 0)\n",
       .observed = kForeignBoard, .then_transmit = "UNL"},
      {.op = "boardselect", .board = 0, .args = {N(4)}, .bus = "ATN 3F UNL\n", .observed = 0,
       .then_transmit = "UNL"},

      // send, enter and receive: the query to the meter and its answer
      {.op = "send", .board = 0, .args = send_idn, .result = 0, .stored = 0, .bus = kSendIdnBus.c_str()},
      {.op = "enter", .board = 0, .args = enter_5, .result = 0, .stored = 0, .bus = kEnterMeterBus.c_str(),
       .before = [](const Library& l) { l.Send(5, "*IDN?"); }, .count = 27, .received = kMeterIdn},
      // The first byte crosses the handshake into the chip's data-in
      // register as soon as the meter is made talker, before the call.
      {.op = "receive", .board = 0, .args = {BufferOut(), N(256), CountOut(), StatusOut()}, .result = 0,
       .stored = 0, .bus = kMeterIdnAfterFirst.c_str(),
       .before =
           [](const Library& l) {
             l.Send(5, "*IDN?");
             l.Transmit("UNL MLA TALK 5");
           },
       .after = [](const Library& l) { l.Transmit("UNT UNL"); }, .count = 27, .received = kMeterIdn},
      // REN first, every time
      {.op = "send", .board = kForeignBoard, .args = send_idn, .result = 0, .stored = 0,
       .bus = "ibsre(0, 1)\nSend(0, 5, [2A 49 44 4E 3F], 5, 1)\n"},
      {.op = "enter", .board = kForeignBoard, .args = enter_5, .result = 0, .stored = 0,
       .bus = "Receive(0, 5, 256, 10)\nibcmd(0, [5F 3F], 2)\n",
       .before = [](const Library& l) { l.ForeignRespond(0, "GPBUS FOREIGN\n"); }, .count = 13,
       .received = "GPBUS FOREIGN"},
      // polls and service requests: the meter asks for service while an
      // answer waits (*SRE 16)
      {.op = "spoll", .board = 0, .args = {N(5), ByteOut(), StatusOut()}, .result = 0, .stored = 0,
       .bus = kSpollMeterBus, .before = RequestService, .after = ClearService, .byte = 0x50},
      {.op = "waitSRQDevice", .board = 0, .args = {N(5), ByteOut(), StatusOut()}, .result = 0, .stored = 0,
       .bus = kSpollMeterBus, .before = RequestService, .after = ClearService, .byte = 0x50},
      {.op = "srq", .board = 0, .args = {}, .result = 1, .bus = "", .before = RequestService, .after = ClearService},
      {.op = "srqevent", .board = 0, .args = {}, .result = 1, .bus = "", .before = RequestService,
       .after = ClearService},
      {.op = "waitSRQ", .board = 0, .args = {StatusOut()}, .result = 0, .stored = 0, .bus = "",
       .before = RequestService, .after = ClearService},
      {.op = "ppoll", .board = 0, .args = {ByteOut()}, .bus = "PPOLL 00\n", .byte = 0},
      // settings: what they change shows in the next transmit, or in the
      // board's answers
      {.op = "settimeout", .board = kForeignBoard, .args = {N(3000)}, .bus = "ibtmo(0, 12)\n"},
      {.op = "settimeout", .board = 0, .args = {N(10000)}, .bus = ""},
      {.op = "setoutputEOS", .board = 0, .args = {N('\r'), N(0)},
       .bus = "ATN 55 TAD 21\nATN 25 LAD 5\nDAB 41 'A'\nDAB 0D END\n", .then_transmit = "MTA LISTEN 5 DATA 'A' END",
       .after = [](const Library& l) { l.Get<void (*)(std::uint8_t, int)>("ieee488_setoutputEOS")('\n', 0); }},
      {.op = "setinputEOS", .board = 0, .args = {N('\n')}, .bus = ""},
      {.op = "setatnmode", .board = 0, .args = {N(0)}, .result = 0, .bus = ""},
      {.op = "feature", .board = 1, .args = {N(100)}, .result = 0x300, .bus = ""},
      {.op = "setport", .board = 0, .args = {N(1), N(0x300)}, .bus = ""},
      {.op = "setportext", .board = 0, .args = {N(1), N(0x300), N(1)}, .bus = ""},
      {.op = "setcrystal", .board = 0, .args = {N(1), N(8)}, .bus = ""},
      {.op = "enable_488ex", .board = 0, .args = {N(0)}, .bus = ""},
      {.op = "enable_488sd", .board = 0, .args = {N(0), N(0)}, .bus = ""},
      // bus control and probes
      {.op = "ren", .board = 0, .args = {N(0)}, .result = 0, .bus = "REN off\n",
       .after = [](const Library& l) { l.Ren(1); }},
      // ATN alone is no trace event: the chip's address status shows it
      {.op = "atn", .board = 0, .args = {N(1), StatusOut()}, .result = 0, .stored = 0, .bus = "",
       .after = [](const Library& l) { l.Atn(0); }, .chip = RegisterCheck{kAddressStatus, kAtnReleased, 0}},
      {.op = "atn", .board = 0, .args = {N(0), StatusOut()}, .result = 0, .stored = 0, .bus = "",
       .before = [](const Library& l) { l.Atn(1); }, .chip = RegisterCheck{kAddressStatus, kAtnReleased, kAtnReleased}},
      {.op = "commands", .board = 0, .args = {Text("\x3F\x5F"), N(2), StatusOut()}, .result = 0, .stored = 0,
       .bus = "ATN 3F UNL\nATN 5F UNT\n", .after = [](const Library& l) { l.Atn(0); },
       .chip = RegisterCheck{kAddressStatus, kAtnReleased, 0}},
      // a plain board cannot tell and answers 1 without a probe; the FIFO
      // chip and the extension block see whether a listener holds NDAC
      {.op = "listener_present", .board = 0, .args = {N(5)}, .result = 1, .bus = ""},
      {.op = "listener_present", .board = kFifoBoard, .args = {N(5)}, .result = 1,
       .bus = "ATN 3F UNL\nATN 25 LAD 5\nATN 3F UNL\n"},
      {.op = "listener_present", .board = kFifoBoard, .args = {N(9)}, .result = 0,
       .bus = "ATN 3F UNL\nATN 29 LAD 9\nATN 3F UNL\n"},
      {.op = "listener_present", .board = kExtendedBoard, .args = {N(5)}, .result = 1,
       .bus = "ATN 3F UNL\nATN 25 LAD 5\nATN 3F UNL\n"},
      {.op = "listener_present", .board = kExtendedBoard, .args = {N(9)}, .result = 0,
       .bus = "ATN 3F UNL\nATN 29 LAD 9\nATN 3F UNL\n"},
      {.op = "listener_present", .board = kForeignBoard, .args = {N(5)}, .result = 1, .bus = "ibln(0, 5, 0)\n"},
      {.op = "listener_present", .board = kForeignBoard, .args = {N(305)}, .result = 0, .bus = "ibln(0, 3, 101)\n"},
      {.op = "board_present", .board = 0, .args = {}, .result = 1, .bus = ""},
      {.op = "board_present", .board = kFifoBoard, .args = {}, .result = 1, .bus = ""},
      {.op = "board_present", .board = kExtendedBoard, .args = {}, .result = 3, .bus = ""},
      {.op = "board_present", .board = kForeignBoard, .args = {}, .result = 1, .bus = ""},
      {.op = "debugio488", .board = 0, .args = {BufferOut()}, .bus = ""},
      {.op = "dmachannel", .board = 0, .args = {N(3)}, .bus = ""},
  };
  // Block transfers on each native kind: the same bytes on the bus whether
  // the chip, its FIFO or the extension block's engines move them. The
  // meter's first byte is in the chip before a read starts, as for receive.
  const std::string command_bus = DataBytes("*ESE ");
  static const std::string tarray_bus = command_bus + "DAB 30 '0' END\n";
  static const std::string dma2_bus = command_bus + "DAB 30 '0'\nDAB 0A\n";
  static const std::string answer = std::string(kMeterIdn) + "\n";
  for (int board : {0, kFifoBoard, kExtendedBoard}) {
    rows.push_back({.op = "tarray", .board = board, .args = {Text("*ESE 0"), N(6), N(1), StatusOut()}, .result = 0,
                    .stored = 0, .bus = tarray_bus.c_str(), .before = TalkToMeter, .after = Unaddress});
    rows.push_back({.op = "rarray", .board = board, .args = {BufferOut(), N(256), CountOut(), StatusOut()},
                    .result = 0x20, .stored = 0x20, .bus = kMeterIdnAfterFirst.c_str(), .before = ListenToMeter,
                    .after = Unaddress, .count = 28, .received = answer.c_str()});
    // dma2: bit 0x04 of the mode reads; a send puts no EOI on its last byte;
    // only the low 16 bits of the count count
    rows.push_back({.op = "dma2", .board = board, .args = {Text("*ESE 0\n"), N(0x10007), N(0), StatusOut()},
                    .result = 0, .stored = 0, .bus = dma2_bus.c_str(), .before = TalkToMeter, .after = Unaddress});
    rows.push_back({.op = "dma2", .board = board, .args = {BufferOut(), N(256), N(4), StatusOut()}, .result = 0x20,
                    .stored = 0x20, .bus = kMeterIdnAfterFirst.c_str(), .before = ListenToMeter, .after = Unaddress,
                    .received = answer.c_str()});
  }
  // the foreign library's block calls; 256 for its end-of-string: none
  rows.push_back({.op = "tarray", .board = kForeignBoard, .args = {Text("*ESE 0"), N(6), N(1), StatusOut()},
                  .result = 0, .stored = 0, .bus = "SendDataBytes(0, [2A 45 53 45 20 30], 6, 2)\n",
                  .before = TalkToMeter, .after = Unaddress});
  rows.push_back({.op = "rarray", .board = kForeignBoard, .args = {BufferOut(), N(256), CountOut(), StatusOut()},
                  .result = 0x20, .stored = 0x20, .bus = "RcvRespMsg(0, 256, 256)\n", .before = ListenToForeignDevice,
                  .after = Unaddress, .count = 14, .received = "GPBUS FOREIGN\n"});
  return rows;
}

std::string RowName(const Row& row) {
  std::string name = std::string(row.op) + " on board " + std::to_string(row.board) + " (";
  for (std::size_t i = 0; i < row.args.size(); ++i) {
    const Arg& a = row.args[i];
    name += i == 0 ? "" : ", ";
    name += a.kind == Arg::kNumber ? std::to_string(a.number)
            : a.kind == Arg::kText ? std::string("\"") + a.text + "\""
                                   : std::string("&result");
  }
  return name + ")";
}

// What the library's loader would have found of gpib-32.dll in the system
// directory, for the message of a failed load.
std::string ForeignFileState() {
  char dir[MAX_PATH] = "";
  GetSystemDirectoryA(dir, MAX_PATH);
  const std::string path = std::string(dir) + "\\gpib-32.dll";
  DWORD ignored = 0;
  return path + (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES ? " is missing"
                 : GetFileVersionInfoSizeA(path.c_str(), &ignored) == 0 ? " has no readable version resource"
                                                                          : " is there with its version resource");
}

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    library_.dll = LoadLibraryA(kDllName);
    if (library_.dll == nullptr) return;
    // Every board brought up once, so that no row sees the bring-up.
    // REN is set too: the first send on a board would otherwise show it.
    for (int board : {kFifoBoard, kExtendedBoard, kForeignBoard, 0}) {
      library_.Select(board);
      library_.Get<void (*)(int, int)>("ieee488_initialize")(21, 0);
      library_.Ren(1);
    }
    // The extended board in its extended mode, where its probes and block
    // transfers use the extension block.
    library_.Select(kExtendedBoard);
    library_.Get<void (*)(int)>("ieee488_enable_488ex")(1);
    library_.foreign = GetModuleHandleA("gpib-32.dll");
    // The foreign board's cable has a listener at 5.
    if (library_.foreign != nullptr) Symbol<int (*)(int, int, int)>(library_.foreign, "gpbsim_foreign_add_device")(0, 5, -1);
  }
  static void TearDownTestSuite() {
    if (library_.dll != nullptr) FreeLibrary(library_.dll);
    library_ = {};
  }
  void SetUp() override {
    ASSERT_TRUE(driver_.ok()) << "the simulated bench's driver does not answer at \\\\.\\ZanPortDev";
    ASSERT_NE(library_.dll, nullptr) << "LoadLibrary(" << kDllName << ") failed";
    ASSERT_NE(library_.foreign, nullptr) << "the library did not load gpib-32.dll from the system directory: "
                                         << ForeignFileState();
  }

  // What the row's observed board shows since the last Clear.
  std::string Observed(int board) const {
    return board == kForeignBoard ? library_.ForeignLog() : driver_.Trace(board);
  }
  void Clear() const {
    driver_.ClearTrace();
    library_.ClearForeignLog();
  }

  static Library library_;
  Driver driver_;
};
Library EndToEnd::library_;

TEST(EndToEndRows, EveryExportedOperationHasARow) {
  std::vector<std::string> ops;
  for (const Row& row : Rows()) ops.push_back(row.op);
  for (const ExportName& e : ExpectedFunctions()) {
    EXPECT_NE(std::find(ops.begin(), ops.end(), e.op), ops.end()) << "no row calls " << e.op;
  }
}

TEST_F(EndToEnd, TheDriverServesTheBenchOfItsServiceParameters) {
  const std::string report = driver_.Text(sim::kSimReadReport);
  EXPECT_NE(report.find("board 1:"), std::string::npos) << report;
}

// The exported words of the chip's interrupt status, one per board: the
// waits of an operation gather into its board's word and no other.
TEST_F(EndToEnd, TheFlagsGatherTheChipsInterruptStatusPerBoard) {
  auto* flags = reinterpret_cast<volatile std::uint16_t*>(GetProcAddress(library_.dll, "IEEE488_FLAGS"));
  ASSERT_NE(flags, nullptr);
  for (int b = 0; b < 4; ++b) flags[b] = 0;
  library_.Select(0);
  char answer[64];
  std::uint32_t count = 0;
  std::uint32_t status = kUnset;
  library_.Send(5, "*IDN?");
  library_.Get<std::uint32_t (*)(char*, std::uint32_t, std::uint32_t*, int, std::uint32_t*)>("ieee488_enter")(
      answer, sizeof answer, &count, 5, &status);
  constexpr std::uint16_t kDataOut = 0x0002, kEnd = 0x0010, kCommandOut = 0x0800;
  EXPECT_EQ(flags[0] & (kDataOut | kEnd | kCommandOut), kDataOut | kEnd | kCommandOut) << std::hex << flags[0];
  EXPECT_EQ(flags[kFifoBoard], 0);
  EXPECT_EQ(flags[kExtendedBoard], 0);
}

TEST_F(EndToEnd, EveryOperationThroughEveryNameReachesTheBus) {
  const std::vector<ExportName> names = ExpectedFunctions();
  for (const Row& row : Rows()) {
    bool named = false;
    for (const ExportName& e : names) {
      if (e.op != row.op) continue;
      named = true;
      SCOPED_TRACE(e.name + ": " + RowName(row));
      void* fn = reinterpret_cast<void*>(GetProcAddress(library_.dll, e.name.c_str()));
      ASSERT_NE(fn, nullptr);
      ASSERT_EQ(row.args.size() * 4, e.stack_bytes);

      Results out;
      auto address = [](const void* p) { return reinterpret_cast<CallWord>(p); };
      std::vector<CallWord> args;
      for (const Arg& a : row.args) {
        switch (a.kind) {
          case Arg::kNumber: args.push_back(a.number); break;
          case Arg::kText: args.push_back(address(a.text)); break;
          case Arg::kStatus: args.push_back(address(&out.status)); break;
          case Arg::kCount: args.push_back(address(&out.count)); break;
          case Arg::kByte: args.push_back(address(&out.byte)); break;
          case Arg::kBuffer: args.push_back(address(out.buffer)); break;
        }
      }
      library_.Select(row.board);
      if (row.before != nullptr) row.before(library_);
      Clear();
      std::int32_t popped = -1;
      const auto result = static_cast<std::uint32_t>(
          CallMeasured(fn, args.data(), static_cast<std::uint32_t>(args.size()), &popped));
      if (row.then_transmit != nullptr) library_.Transmit(row.then_transmit);
      const std::string observed = Observed(row.observed >= 0 ? row.observed : row.board);
      const std::uint32_t chip = row.chip ? library_.Get<std::uint32_t (*)(std::uint16_t)>("ieee488_inp")(row.chip->reg) : 0;
      if (row.after != nullptr) row.after(library_);

      EXPECT_EQ(popped, e.convention == Convention::kStdcall ? static_cast<int>(e.stack_bytes) : 0);
      if (row.result) {
        // A byte result is al; the rest of eax is whatever the code left there.
        EXPECT_EQ(e.result == "uint8_t" ? result & 0xFF : result, *row.result);
      }
      if (row.stored) {
        EXPECT_EQ(out.status, *row.stored);
      }
      if (row.count) {
        EXPECT_EQ(out.count, *row.count);
      }
      if (row.byte) {
        EXPECT_EQ(out.byte, *row.byte);
      }
      if (row.received != nullptr) {
        // Without a count, up to the first NUL of the zeroed buffer.
        const std::size_t n = row.count ? std::min<std::size_t>(out.count, sizeof out.buffer)
                                        : strnlen(out.buffer, sizeof out.buffer);
        EXPECT_EQ(std::string(out.buffer, n), row.received);
      }
      if (row.chip) {
        EXPECT_EQ(chip & row.chip->mask, row.chip->value) << "chip register " << row.chip->reg << ": " << chip;
      }
      EXPECT_EQ(observed, row.bus);
    }
    EXPECT_TRUE(named) << "no exported name for " << row.op;
  }
  library_.Select(0);
}

// ---- other programs ------------------------------------------------------------

// The two events a second program and the test meet on: the second sets
// ready when it has done its part, then waits for go.
constexpr const char* kReadyEvent = "gpbus-e2e-ready";
constexpr const char* kGoEvent = "gpbus-e2e-go";

// This test program started again in one of its child modes.
struct SecondProgram {
  HANDLE ready = nullptr;
  HANDLE go = nullptr;
  HANDLE process = nullptr;
  bool started() const { return ready != nullptr && go != nullptr && process != nullptr; }
};

SecondProgram StartSecond(const std::string& arguments) {
  SecondProgram second;
  second.ready = CreateEventA(nullptr, TRUE, FALSE, kReadyEvent);
  second.go = CreateEventA(nullptr, TRUE, FALSE, kGoEvent);
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string command = std::string("\"") + self + "\" " + arguments;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) {
    CloseHandle(child.hThread);
    second.process = child.hProcess;
  }
  return second;
}

// Its exit code once it ended; one that has not ended within a minute is
// ended, and fails the test.
DWORD EndSecond(SecondProgram& second) {
  if (WaitForSingleObject(second.process, 60000) != WAIT_OBJECT_0) {
    TerminateProcess(second.process, 102);
    ADD_FAILURE() << "the second process did not end";
  }
  DWORD code = 0;
  GetExitCodeProcess(second.process, &code);
  for (HANDLE h : {second.process, second.ready, second.go}) CloseHandle(h);
  second = {};
  return code;
}

// ---- two processes on one board ---------------------------------------------------

// Each process runs, kRunsPerProcess times, a transmit, a send and a serial
// poll on board 0; the bus trace must show every one of them whole.
constexpr int kRunsPerProcess = 20;

std::string Message(char fill) { return "MTA LISTEN 5 DATA '" + std::string(8, fill) + "' END"; }
std::string MessageBus(char fill) { return "ATN 55 TAD 21\nATN 25 LAD 5\n" + DataBytes(std::string(8, fill)) + "DAB 0A END\n"; }
// A command the meter takes without answering; its digit tells the processes apart.
std::string Command(char fill) { return std::string("*ESE ") + static_cast<char>('1' + (fill - 'A')); }
std::string CommandBus(char fill) {
  return "ATN 3F UNL\nATN 5F UNT\nATN 25 LAD 5\nATN 55 TAD 21\n" + DataBytes(Command(fill)) + "DAB 0A END\n";
}
// The poll of a meter that asks for nothing: the same from either process.
constexpr const char* kQuietPollBus = "ATN 3F UNL\nATN 5F UNT\nATN 18 SPE\nATN 45 TAD 5\nDAB 00\nATN 19 SPD\nATN 5F UNT\n";

// The failed operations of the runs.
int Runs(const Library& library, char fill) {
  const std::string message = Message(fill);
  const std::string command = Command(fill);
  auto spoll = library.Get<std::uint32_t (*)(int, std::uint8_t*, std::uint32_t*)>("ieee488_spoll");
  int failures = 0;
  for (int i = 0; i < kRunsPerProcess; ++i) {
    std::uint8_t byte = 0xEE;
    std::uint32_t status = kUnset;
    failures += library.Transmit(message) != 0 ? 1 : 0;
    failures += library.Send(5, command) != 0 ? 1 : 0;
    failures += spoll(5, &byte, &status) != 0 || byte != 0 ? 1 : 0;
  }
  return failures;
}

int ChildMode(char fill) {
  Library library;
  library.dll = LoadLibraryA(kDllName);
  if (library.dll == nullptr) return 100;
  library.Select(0);
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, kReadyEvent);
  HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, kGoEvent);
  if (ready == nullptr || go == nullptr) return 101;
  // The process's own bring-up of the board before the race.
  library.Get<void (*)(int, int)>("ieee488_initialize")(21, 0);
  library.Ren(1);
  SetEvent(ready);
  if (WaitForSingleObject(go, 60000) != WAIT_OBJECT_0) return 102;
  return Runs(library, fill);
}

TEST_F(EndToEnd, TwoProcessesTakeTurnsOnOneBoard) {
  SecondProgram second = StartSecond("--runs B");
  ASSERT_TRUE(second.started());
  library_.Select(0);
  // A meter that asks for no service, whatever the rows before left.
  library_.Send(5, "*SRE 0");
  EXPECT_EQ(WaitForSingleObject(second.ready, 60000), WAIT_OBJECT_0) << "the second process did not start";
  Clear();
  SetEvent(second.go);
  EXPECT_EQ(Runs(library_, 'A'), 0);
  EXPECT_EQ(EndSecond(second), 0u) << "operations of the second process failed";

  // The trace is whole operations, every one there.
  struct Piece {
    std::string bus;
    char owner;  // 0: either process
    int seen = 0;
  };
  Piece pieces[] = {{MessageBus('A'), 'A'}, {MessageBus('B'), 'B'}, {CommandBus('A'), 'A'},
                    {CommandBus('B'), 'B'}, {kQuietPollBus, 0}};
  std::string trace = driver_.Trace(0);
  int switches = 0;
  char last = 0;
  std::size_t at = 0;
  while (at < trace.size()) {
    Piece* piece = nullptr;
    for (Piece& p : pieces) {
      if (trace.compare(at, p.bus.size(), p.bus) == 0) piece = &p;
    }
    ASSERT_NE(piece, nullptr) << "an operation interrupted at:\n" << trace.substr(at, 400);
    piece->seen += 1;
    if (piece->owner != 0) {
      switches += last != 0 && last != piece->owner ? 1 : 0;
      last = piece->owner;
    }
    at += piece->bus.size();
  }
  for (const Piece& p : pieces) {
    EXPECT_EQ(p.seen, p.owner == 0 ? 2 * kRunsPerProcess : kRunsPerProcess) << p.bus;
  }
  std::printf("two processes: %d changes of owner in %d operations\n", switches, 6 * kRunsPerProcess);
}

// ---- the boards' named mutexes --------------------------------------------------

// A program that takes board 0's mutex by its name, as an application
// holding the board across calls does, and keeps it until told.
int HoldMutexMode() {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "ZAN488MUTEX0");
  HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, kReadyEvent);
  HANDLE release = OpenEventA(SYNCHRONIZE, FALSE, kGoEvent);
  if (mutex == nullptr || held == nullptr || release == nullptr) return 101;
  if (WaitForSingleObject(mutex, 60000) != WAIT_OBJECT_0) return 102;
  SetEvent(held);
  const DWORD told = WaitForSingleObject(release, 60000);
  ReleaseMutex(mutex);
  return told == WAIT_OBJECT_0 ? 0 : 103;
}

// The library opens one mutex per board under the names every program
// knows, whichever DLL it is, and an operation waits for the program that
// holds its board's: here until its lock wait ends, with nothing on the
// bus, and once the holder lets go it runs.
TEST_F(EndToEnd, TheBoardsNamedMutexesAreSharedWithEveryProgram) {
  for (int b = 0; b < 4; ++b) {
    const std::string name = "ZAN488MUTEX" + std::to_string(b);
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    EXPECT_NE(mutex, nullptr) << name << " is not open";
    if (mutex != nullptr) CloseHandle(mutex);
  }
  SecondProgram holder = StartSecond("--hold-mutex");
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(WaitForSingleObject(holder.ready, 60000), WAIT_OBJECT_0) << "the holder did not take the mutex";
  library_.Select(0);
  auto settimeout = library_.Get<void (*)(std::uint32_t)>("ieee488_settimeout");
  settimeout(50);  // the lock wait too
  Clear();
  EXPECT_EQ(library_.Transmit("UNL"), 8u) << "the operation ran while another program held the board";
  EXPECT_EQ(driver_.Trace(0), "");
  SetEvent(holder.go);
  EXPECT_EQ(EndSecond(holder), 0u) << "the holder failed";
  settimeout(10000);
  Clear();
  EXPECT_EQ(library_.Transmit("UNL"), 0u);
  EXPECT_EQ(driver_.Trace(0), "ATN 3F UNL\n");
}

}  // namespace
}  // namespace gpbus::test

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--runs") == 0) return gpbus::test::ChildMode(argv[2][0]);
  if (argc == 2 && std::strcmp(argv[1], "--hold-mutex") == 0) return gpbus::test::HoldMutexMode();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
