// The shipped DLL end to end under Wine: loaded with LoadLibrary like any
// application's, each operation called through each of its exported names
// with its own calling convention, against the simulated bench behind the
// kernel driver (\\.\ZanPortDev, bench e2e.bench: native boards 0 and 1)
// and the simulated foreign library installed as gpib-32.dll in the system
// directory (its board 0 becomes board 2).
//
// An operation joins the suite as rows of Rows(): the board it runs on, its
// arguments, what it returns and stores, and what it puts on the bus (a
// native board's bus trace, or the foreign library's call log).
#include <windows.h>

#include <gtest/gtest.h>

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

constexpr int kForeignBoard = 2;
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

// One argument: a number, a text (passed as its address) or the status pointer.
struct Arg {
  enum Kind { kNumber, kText, kStatus } kind;
  std::uint32_t number = 0;
  const char* text = nullptr;
};
Arg N(std::uint32_t n) { return {Arg::kNumber, n, nullptr}; }
Arg Text(const char* text) { return {Arg::kText, 0, text}; }
Arg StatusOut() { return {Arg::kStatus, 0, nullptr}; }
// A text and its length, as transmit takes them.
std::vector<Arg> TextAndLength(const char* text) {
  return {Text(text), N(static_cast<std::uint32_t>(std::strlen(text)))};
}

struct Row {
  const char* op;
  int board;  // selected before the call
  std::vector<Arg> args;
  std::optional<std::uint32_t> result;
  std::optional<std::uint32_t> stored;  // through the status pointer
  // The bus trace of the observed board's cable after the call (and after
  // then_transmit), or the foreign library's call log for the foreign board.
  const char* bus;
  int observed = -1;                  // -1: board
  const char* then_transmit = nullptr;  // a transmit (C convention) after the call
};

std::vector<Arg> Concat(std::vector<Arg> a, const std::vector<Arg>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr const char* kIdnQuery = "MTA LISTEN 5 DATA '*IDN?' END";
constexpr const char* kIdnQueryBus =
    "ATN 55 TAD 21\nATN 25 LAD 5\nDAB 2A '*'\nDAB 49 'I'\nDAB 44 'D'\nDAB 4E 'N'\nDAB 3F '?'\nDAB 0A END\n";

// The send/enter query, the serial poll after a service request, the
// settings, bus control and block transfers join as rows here when they land.
std::vector<Row> Rows() {
  return {
      // initialize
      {"initialize", 0, {N(21), N(0)}, {}, {}, "IFC\n"},
      {"initialize", kForeignBoard, {N(21), N(0)}, {}, {}, "ibfindA(\"gpib0\")\nibpad(0, 21)\nibrsc(0, 1)\nibsic(0)\n"},
      // transmit
      {"transmit", 0, Concat(TextAndLength(kIdnQuery), {StatusOut()}), 0, 0, kIdnQueryBus},
      {"transmit", 0, Concat(TextAndLength("XYZ 5"), {StatusOut()}), 0x10, 0x10, "ATN 05 PPC\n"},
      {"transmit", 1, Concat(TextAndLength(kIdnQuery), {StatusOut()}), 0, 0, kIdnQueryBus},
      {"transmit", kForeignBoard, Concat(TextAndLength(kIdnQuery), {StatusOut()}), 0, 0,
       "ibask(0, 1)\nibcmd(0, [55], 1)\nibcmd(0, [25], 1)\nSendDataBytes(0, [2A], 1, 0)\nSendDataBytes(0, [49], 1, 0)\n"
       "SendDataBytes(0, [44], 1, 0)\nSendDataBytes(0, [4E], 1, 0)\nSendDataBytes(0, [3F], 1, 0)\n"
       "SendDataBytes(0, [0A], 1, 2)\nibgts(0, 0)\n"},
      // inp, outp: the chip's registers through the driver; the foreign
      // board's address status and service request through its library
      {"inp", 0, {N(6)}, 0x15, {}, ""},
      {"inp", kForeignBoard, {N(4)}, 0xC2, {}, "ibwait(0, 0)\n"},
      {"outp", 0, {N(7), N(0x0D)}, 0, {}, ""},
      {"outp", kForeignBoard, {N(3), N(0x41)}, 0, {}, "ibrsv(0, 65)\n"},
      // settimeout: the foreign library's time-out code; nothing on a native bus
      {"settimeout", kForeignBoard, {N(3000)}, {}, {}, "ibtmo(0, 12)\n"},
      {"settimeout", 0, {N(10000)}, {}, {}, ""},
      // boardselect: the next operation runs on the board selected, a board
      // that does not exist is ignored
      {"boardselect", 0, {N(1)}, {}, {}, "ATN 3F UNL\n", 1, "UNL"},
      {"boardselect", 0, {N(kForeignBoard)}, {}, {}, "ibcmd(0, [3F], 1)\nibgts(0, 0)\n", kForeignBoard, "UNL"},
      {"boardselect", 0, {N(3)}, {}, {}, "ATN 3F UNL\n", 0, "UNL"},
  };
}

std::string RowName(const Row& row) {
  std::string name = std::string(row.op) + " on board " + std::to_string(row.board) + " (";
  for (std::size_t i = 0; i < row.args.size(); ++i) {
    const Arg& a = row.args[i];
    name += i == 0 ? "" : ", ";
    name += a.kind == Arg::kNumber ? std::to_string(a.number)
            : a.kind == Arg::kText ? std::string("\"") + a.text + "\""
                                   : std::string("&status");
  }
  return name + ")";
}

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    library_.dll = LoadLibraryA("gpbuslib.dll");
    if (library_.dll == nullptr) return;
    // Every board brought up once, so that no row sees the bring-up.
    for (int board : {1, kForeignBoard, 0}) {
      library_.Select(board);
      library_.Get<void (*)(int, int)>("ieee488_initialize")(21, 0);
    }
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
    ASSERT_NE(library_.dll, nullptr) << "LoadLibrary(gpbuslib.dll) failed";
    ASSERT_NE(library_.foreign, nullptr) << "the library did not load gpib-32.dll from the system directory";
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

TEST_F(EndToEnd, TheDriverServesTheBenchOfItsServiceParameters) {
  const std::string report = driver_.Text(sim::kSimReadReport);
  EXPECT_NE(report.find("board 1:"), std::string::npos) << report;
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

      std::uint32_t status = kUnset;
      std::vector<std::uint32_t> args;
      for (const Arg& a : row.args) {
        args.push_back(a.kind == Arg::kNumber ? a.number
                       : a.kind == Arg::kText ? static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(a.text))
                                              : static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&status)));
      }
      library_.Select(row.board);
      Clear();
      std::int32_t popped = -1;
      const std::uint32_t result =
          CallMeasured(fn, args.data(), static_cast<std::uint32_t>(args.size()), &popped);
      if (row.then_transmit != nullptr) library_.Transmit(row.then_transmit);

      EXPECT_EQ(popped, e.convention == Convention::kStdcall ? static_cast<int>(e.stack_bytes) : 0);
      if (row.result) {
        EXPECT_EQ(result, *row.result);
      }
      if (row.stored) {
        EXPECT_EQ(status, *row.stored);
      }
      EXPECT_EQ(Observed(row.observed >= 0 ? row.observed : row.board), row.bus);
    }
    EXPECT_TRUE(named) << "no exported name for " << row.op;
  }
  library_.Select(0);
}

// ---- two processes on one board ---------------------------------------------------

constexpr int kRunsPerProcess = 20;
constexpr const char* kReadyEvent = "gpbus-e2e-ready";
constexpr const char* kGoEvent = "gpbus-e2e-go";

std::string Message(char fill) { return "MTA LISTEN 5 DATA '" + std::string(8, fill) + "' END"; }

std::string MessageBus(char fill) {
  std::string bus = "ATN 55 TAD 21\nATN 25 LAD 5\n";
  char byte[16];
  std::snprintf(byte, sizeof byte, "DAB %02X '%c'\n", static_cast<unsigned>(fill), fill);
  for (int i = 0; i < 8; ++i) bus += byte;
  return bus + "DAB 0A END\n";
}

// Transmits Message(fill) kRunsPerProcess times on board 0, after the go.
int TransmitRuns(const Library& library, char fill) {
  const std::string text = Message(fill);
  int failures = 0;
  for (int i = 0; i < kRunsPerProcess; ++i) failures += library.Transmit(text) != 0 ? 1 : 0;
  return failures;
}

int ChildMode(char fill) {
  Library library;
  library.dll = LoadLibraryA("gpbuslib.dll");
  if (library.dll == nullptr) return 100;
  library.Select(0);
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, kReadyEvent);
  HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, kGoEvent);
  if (ready == nullptr || go == nullptr) return 101;
  // The process's own bring-up of the board before the race.
  library.Get<void (*)(int, int)>("ieee488_initialize")(21, 0);
  SetEvent(ready);
  if (WaitForSingleObject(go, 60000) != WAIT_OBJECT_0) return 102;
  return TransmitRuns(library, fill);
}

TEST_F(EndToEnd, TwoProcessesTakeTurnsOnOneBoard) {
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, kReadyEvent);
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, kGoEvent);
  ASSERT_NE(ready, nullptr);
  ASSERT_NE(go, nullptr);
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string command = std::string("\"") + self + "\" --transmit-runs B";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                             &child));
  CloseHandle(child.hThread);
  library_.Select(0);
  EXPECT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0) << "the second process did not start";
  Clear();
  SetEvent(go);
  EXPECT_EQ(TransmitRuns(library_, 'A'), 0);
  if (WaitForSingleObject(child.hProcess, 60000) != WAIT_OBJECT_0) {
    TerminateProcess(child.hProcess, 102);
    ADD_FAILURE() << "the second process did not end";
  }
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hProcess);
  CloseHandle(ready);
  CloseHandle(go);
  EXPECT_EQ(code, 0u) << "the second process's transmits failed";

  // The trace is whole messages, each one process's, every one there.
  std::string trace = driver_.Trace(0);
  const std::string a = MessageBus('A');
  const std::string b = MessageBus('B');
  int seen_a = 0;
  int seen_b = 0;
  int switches = 0;
  char last = 0;
  while (!trace.empty()) {
    const char which = trace.rfind(a, 0) == 0 ? 'A' : trace.rfind(b, 0) == 0 ? 'B' : 0;
    ASSERT_NE(which, 0) << "a message interrupted at:\n" << trace.substr(0, 400);
    (which == 'A' ? seen_a : seen_b) += 1;
    switches += last != 0 && last != which ? 1 : 0;
    last = which;
    trace.erase(0, (which == 'A' ? a : b).size());
  }
  EXPECT_EQ(seen_a, kRunsPerProcess);
  EXPECT_EQ(seen_b, kRunsPerProcess);
  std::printf("two processes: %d changes of owner in %d messages\n", switches, 2 * kRunsPerProcess);
}

}  // namespace
}  // namespace gpbus::test

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--transmit-runs") == 0) return gpbus::test::ChildMode(argv[2][0]);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
