// Load across processes: 8 processes of 4 threads each on the 4 boards of one
// gpbus-portd, every thread on a board of its own in its process and talking
// to an instrument of its own, running a mix of operations until the parent
// has seen what it waits for (not for a window of real time, which a loaded
// machine can fill with nothing):
// transmit, send, query, serial poll, settings, and block writes and reads,
// each addressed and moved under the board's lock as an application holds it.
// Meanwhile two processes are killed holding a board's lock: one that took
// board 3's lock itself, one in the middle of a send on board 2 to a device
// that holds the bytes off. Then every cable's
// trace is read as the operations it carries: each operation's bytes arrive
// whole and in order, none lost and none twice, and none cut into by
// another's; no process hangs, and every lock is free at the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/library.h"
#include "gpbuslib.h"
#include "platform/platform.h"
#include "portd/control.h"
#include "portd/portd_client.h"
#include "support/board_lock_name.h"
#include "support/child_process.h"
#include "support/own_portd.h"

namespace gpbus::test {
namespace {

constexpr int kProcesses = 8;
constexpr int kBoards = 4;  // one thread per board in each process
constexpr int kOwnAddress = 21;
#if defined(__SANITIZE_THREAD__)
constexpr int kDefaultRunMs = 1500;  // TSan slows every request tenfold
#else
constexpr int kDefaultRunMs = 4000;
#endif
constexpr u32 kWaitMs = 45000;  // each operation's time-out and lock wait
constexpr int kHangMarginMs = 60000;  // a worker still running this long after it was told to stop hangs
constexpr int kResponseMax = 64;
constexpr int kVictimBoard = 2;
constexpr int kStalling = 30;  // on the victim's board: holds every byte after the first off

// Process p's threads use the instrument at p + 1 on every board's cable.
int AddressOf(int process) { return process + 1; }

// Each board a kind, each cable one echoing instrument per process.
std::string BenchText() {
  std::string text =
      "board 0 plain port=0x2B8\n"
      "board 1 fifo port=0x300\n"
      "board 2 plain port=0x340\n"
      "board 3 extended port=0x4000\n";
  for (int b = 0; b < kBoards; ++b) {
    for (int p = 0; p < kProcesses; ++p) {
      text += "instrument slow " + std::to_string(AddressOf(p)) + " board=" + std::to_string(b) +
              " holdoff_ms=0\n";
    }
  }
  text += "instrument slow " + std::to_string(kStalling) + " board=" + std::to_string(kVictimBoard) +
          " holdoff_ms=600000\n";
  return text;
}

// ---- the worker: one process, a thread per board -----------------------------

// What one thread did, and what its board's cable must show for it: one
// group of data bytes per transfer ("W text" the board wrote, "R text" the
// device answered, "S hex" a serial-poll byte).
struct Worker {
  int process = 0;
  int board = 0;
  int address = 0;
  u32 serial = 0;
  u64 bytes = 0;
  std::map<std::string, u64> ops;
  std::vector<std::string> groups;
  std::vector<std::string> failures;

  std::string Tag() { return std::to_string(process) + "B" + std::to_string(board) + "N" + std::to_string(++serial); }
  void Fail(const std::string& what, u32 status) {
    if (failures.size() < 10) failures.push_back(what + " status " + std::to_string(status));
  }
};

void Transmit(Worker& w) {
  const std::string payload = "W" + w.Tag();
  const std::string text = "UNL MTA LISTEN " + std::to_string(w.address) + " DATA '" + payload + "' END";
  u32 status = 0xDEAD;
  const u32 result = ieee488_transmit(text.c_str(), static_cast<u32>(text.size()), &status);
  if (result != 0 || status != 0) return w.Fail("transmit " + payload, result);
  w.groups.push_back("W " + payload);
  w.bytes += payload.size() + 1;
}

void Send(Worker& w) {
  const std::string payload = "D" + w.Tag();
  u32 status = 0xDEAD;
  const u32 result = ieee488_send(w.address, payload.c_str(), static_cast<u32>(payload.size()), &status);
  if (result != 0 || status != 0) return w.Fail("send " + payload, result);
  w.groups.push_back("W " + payload);
  w.bytes += payload.size() + 1;
}

void Query(Worker& w) {
  const std::string answer = "Q" + w.Tag();
  const std::string question = "ECHO? " + answer;
  u32 status = 0xDEAD;
  u32 result = ieee488_send(w.address, question.c_str(), static_cast<u32>(question.size()), &status);
  if (result != 0) return w.Fail("query " + question, result);
  w.groups.push_back("W " + question);
  char buffer[kResponseMax] = {};
  u32 count = 0;
  result = ieee488_enter(buffer, sizeof buffer, &count, w.address, &status);
  if (result != 0 || std::string(buffer, count) != answer) {
    return w.Fail("query " + answer + " answered '" + std::string(buffer, count) + "'", result);
  }
  w.groups.push_back("R " + answer);
  w.bytes += question.size() + 1 + answer.size() + 1;
}

void SerialPoll(Worker& w) {
  u8 poll = 0xFF;
  u32 status = 0xDEAD;
  const u32 result = ieee488_spoll(w.address, &poll, &status);
  if (result != 0 || (poll & 0x40) != 0) return w.Fail("serial poll byte " + std::to_string(poll), result);
  char hex[4];
  std::snprintf(hex, sizeof hex, "%02X", poll);
  w.groups.push_back(std::string("S ") + hex);
  w.bytes += 1;
}

// Addressing and a block transfer under the board's lock, held across
// the calls as the header shows an application holding it: no other
// thread's or process's operation comes between them.
class HeldBoard {
 public:
  explicit HeldBoard(Worker& w) : w_(w) {
    held_ = gpbus_hold_board(w.board, 1) == 0;  // waits the lock wait settimeout set (kWaitMs)
  }
  ~HeldBoard() {
    if (held_) gpbus_hold_board(w_.board, 0);
  }
  bool held() const { return held_; }

 private:
  Worker& w_;
  bool held_ = false;
};

u32 Commands(const std::string& text) {
  u32 status = 0xDEAD;
  return ieee488_transmit(text.c_str(), static_cast<u32>(text.size()), &status);
}

void BlockWrite(Worker& w) {
  const std::string payload = "T" + w.Tag() + "\n";  // the block's last byte, with END, ends the message
  const HeldBoard held(w);
  if (!held.held()) return w.Fail("block write: no lock", 8);
  u32 result = Commands("UNL MTA LISTEN " + std::to_string(w.address));
  if (result != 0) return w.Fail("block write addressing", result);
  u32 status = 0xDEAD;
  result = ieee488_tarray(reinterpret_cast<const u8*>(payload.data()), static_cast<u32>(payload.size()), 1, &status);
  if (result != 0) return w.Fail("tarray " + payload, result);
  w.groups.push_back("W " + payload.substr(0, payload.size() - 1));
  w.bytes += payload.size();
}

void BlockRead(Worker& w) {
  const std::string answer = "B" + w.Tag();
  const std::string question = "ECHO? " + answer;
  const HeldBoard held(w);
  if (!held.held()) return w.Fail("block read: no lock", 8);
  u32 status = 0xDEAD;
  u32 result = ieee488_send(w.address, question.c_str(), static_cast<u32>(question.size()), &status);
  if (result != 0) return w.Fail("block read " + question, result);
  w.groups.push_back("W " + question);
  result = Commands("UNL MLA TALK " + std::to_string(w.address));
  if (result != 0) return w.Fail("block read addressing", result);
  u8 buffer[kResponseMax] = {};
  u32 count = 0;
  result = ieee488_rarray(buffer, sizeof buffer, &count, &status);
  Commands("UNT UNL");
  const std::string got(reinterpret_cast<const char*>(buffer), count);
  if ((result & ~GPBUS_STATUS_END) != 0 || got != answer + "\n") {
    return w.Fail("rarray " + answer + " answered '" + got + "'", result);
  }
  w.groups.push_back("R " + answer);
  w.bytes += question.size() + 1 + got.size();
}

// Settings change without the lock while other processes use the board.
// The time-outs (and with them the lock waits) are long: on a loaded machine
// eight processes may keep a board's lock from one thread for many seconds,
// which is slowness, not a fault of the operations under test.
void Settings(Worker& w) {
  ieee488_settimeout(kWaitMs + (w.serial++ % 2) * 1000);
  ieee488_setinputEOS('\n');
}

// The mix, in turn; a new kind of operation is a row here.
struct StressOp {
  const char* name;
  void (*run)(Worker&);
};
constexpr StressOp kOps[] = {
    {"transmit", Transmit}, {"send", Send},           {"query", Query},         {"spoll", SerialPoll},
    {"settings", Settings}, {"tarray", BlockWrite},   {"rarray", BlockRead},
};
constexpr int kOpCount = sizeof kOps / sizeof kOps[0];

// Every kind of operation once at least, however late the process started
// on a loaded machine, then on until the parent says stop.
void RunWorker(Worker* w, const std::string* stop) {
  ieee488_boardselect(w->board);
  ieee488_settimeout(kWaitMs);
  const int first = w->process + w->board;
  for (int turn = first; turn < first + kOpCount || !FileExists(*stop); ++turn) {
    const StressOp& op = kOps[turn % kOpCount];
    op.run(*w);
    ++w->ops[op.name];
  }
}

// --stress-worker PROCESS STOP RESULT: runs a thread per board until the
// file STOP exists and writes what each did to RESULT.
int WorkerMode(int argc, char** argv) {
  if (argc != 5) return 2;
  const int process = std::atoi(argv[2]);
  const std::string stop = argv[3];
  std::vector<Worker> workers(kBoards);
  std::vector<std::thread> threads;
  for (int b = 0; b < kBoards; ++b) {
    workers[b].process = process;
    workers[b].board = b;
    workers[b].address = AddressOf(process);
    threads.emplace_back(RunWorker, &workers[b], &stop);
  }
  for (std::thread& t : threads) t.join();
  std::ofstream out(argv[4]);
  for (const Worker& w : workers) {
    for (const auto& [name, n] : w.ops) out << "ops " << w.board << ' ' << name << ' ' << n << '\n';
    out << "bytes " << w.board << ' ' << w.bytes << '\n';
    for (const std::string& f : w.failures) out << "failure " << w.board << ' ' << f << '\n';
    for (const std::string& g : w.groups) out << "group " << w.board << ' ' << w.address << ' ' << g << '\n';
  }
  out << "done\n";
  return out ? 0 : 1;
}
const ChildMode kWorkerMode("--stress-worker", WorkerMode);

// --stress-victim: a send on the victim's board to the device that stalls
// it, which holds the board's lock until the process is killed.
int VictimMode(int, char**) {
  ieee488_boardselect(kVictimBoard);
  ieee488_settimeout(600000);
  u32 status = 0;
  ieee488_send(kStalling, "STALLED", 7, &status);
  return 1;  // not reached: the process is killed in the send
}
const ChildMode kVictimMode("--stress-victim", VictimMode);

// ---- reading the cables' traces ------------------------------------------------

// The data groups of one cable's trace, by the device they went to or came
// from, read with the addressing state the commands leave: a run of data
// bytes is one group, ended by any other line.
struct CableGroups {
  std::map<int, std::vector<std::string>> by_device;
  std::vector<std::string> strays;  // groups no single device could have had
};

CableGroups ReadGroups(const std::vector<std::string>& lines) {
  CableGroups out;
  std::vector<int> listeners;
  int talker = -1;
  bool poll_mode = false;
  std::string data;
  bool end_seen = false;
  bool end_inside = false;
  auto close_group = [&] {
    if (data.empty()) return;
    std::string group;
    int device = -1;
    if (talker == kOwnAddress && listeners.size() == 1 && !end_inside && end_seen && data.back() == '\n') {
      device = listeners[0];
      group = "W " + data.substr(0, data.size() - 1);
    } else if (talker == kOwnAddress && listeners.size() == 1) {
      device = listeners[0];
      group = "W cut off '" + data + "'";  // matches no operation's group
    } else if (talker >= 0 && talker != kOwnAddress && poll_mode && data.size() == 1) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(data[0]));
      device = talker;
      group = std::string("S ") + hex;
    } else if (talker >= 0 && talker != kOwnAddress && !poll_mode && !end_inside && end_seen && data.back() == '\n') {
      device = talker;
      group = "R " + data.substr(0, data.size() - 1);
    }
    if (device >= 0) {
      out.by_device[device].push_back(group);
    } else {
      out.strays.push_back("talker " + std::to_string(talker) + " data '" + data + "'");
    }
    data.clear();
    end_seen = end_inside = false;
  };
  for (const std::string& line : lines) {
    if (line.rfind("DAB ", 0) == 0) {
      if (end_seen) end_inside = true;
      data += static_cast<char>(std::stoi(line.substr(4, 2), nullptr, 16));
      end_seen = line.size() >= 4 && line.compare(line.size() - 4, 4, " END") == 0;
      continue;
    }
    close_group();
    if (line.rfind("ATN ", 0) == 0) {
      const int byte = std::stoi(line.substr(4, 2), nullptr, 16);
      if (byte == 0x3F) {
        listeners.clear();
      } else if (byte == 0x5F) {
        talker = -1;
      } else if (byte >= 0x20 && byte < 0x3F) {
        listeners.push_back(byte & 0x1F);
      } else if (byte >= 0x40 && byte < 0x5F) {
        talker = byte & 0x1F;
      } else if (byte == 0x18) {
        poll_mode = true;
      } else if (byte == 0x19) {
        poll_mode = false;
      }
    } else if (line.rfind("IFC", 0) == 0) {
      listeners.clear();
      talker = -1;
      poll_mode = false;
    }
  }
  close_group();
  return out;
}

// Where the cable's groups for a device part from what its thread did (the
// whole lists would run to thousands of lines).
std::string FirstDifference(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  auto at = [i](const std::vector<std::string>& v) { return i < v.size() ? "'" + v[i] + "'" : std::string("nothing"); };
  return "group " + std::to_string(i) + " of " + std::to_string(want.size()) + ": the cable has " + at(got) +
         ", the thread did " + at(want);
}

// Appends a taken trace to each cable's lines.
void AppendTrace(const std::string& text, std::vector<std::string> cables[kBoards]) {
  std::istringstream in(text);
  std::string line;
  int cable = 0;
  while (std::getline(in, line)) {
    if (line.rfind("# cable ", 0) == 0) {
      cable = std::atoi(line.c_str() + 8);
    } else if (cable >= 0 && cable < kBoards) {
      cables[cable].push_back(line);
    }
  }
}

// ---- the parent ------------------------------------------------------------------

int RunMs() {
  const char* given = std::getenv("GPBUS_STRESS_MS");
  return given != nullptr && std::atoi(given) > 0 ? std::atoi(given) : kDefaultRunMs;
}

class StressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Every line kept: a parent the machine's load keeps from draining the
    // trace for a while must still read every operation whole.
    ASSERT_TRUE(portd.Start("gpbus-stress", BenchText(), &error, {"--trace-lines", "0"})) << error;
    socket = portd.socket;
  }
  void Drain() {
    std::string text;
    ASSERT_TRUE(sim::ReadSimText(socket, sim::kSimTakeTrace, &text));
    AppendTrace(text, cables);
  }
  OwnPortd portd;
  std::string socket;
  std::vector<std::string> cables[kBoards];
};

TEST_F(StressTest, EightProcessesOfFourThreadsOnFourBoardsLoseNothingAndCutNothing) {
  const int run_ms = RunMs();
  const std::string stop = TempPath("gpbus-stress-stop");
  std::remove(stop.c_str());
  std::vector<pid_t> workers;
  std::vector<std::string> results;
  for (int p = 0; p < kProcesses; ++p) {
    results.push_back(TempPath("gpbus-stress-" + std::to_string(p)));
    std::remove(results.back().c_str());
    workers.push_back(StartSelf({"--stress-worker", std::to_string(p), stop, results.back()}));
    ASSERT_GT(workers.back(), 0);
  }
  const auto started = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };

  // A third of the way in, a process takes board 3's lock and is killed holding it.
  while (elapsed_ms() < run_ms / 3) {
    Drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string marker = TempPath("gpbus-stress-holder");
  std::remove(marker.c_str());
  const pid_t holder = StartSelf({"--hold-lock", BoardLock(3), "600000", marker});
  for (int waited = 0; waited < kHangMarginMs && !FileExists(marker); waited += 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(FileExists(marker)) << "the lock holder never got board 3's lock";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  std::remove(marker.c_str());
  Drain();
  const std::size_t board3_at_kill = cables[3].size();

  // Then a process is killed in the middle of its send, once its first byte is on the bus.
  const pid_t victim = StartSelf({"--stress-victim"});
  const std::string stalled = "DAB 53 'S'";
  bool in_send = false;
  for (int waited = 0; waited < kHangMarginMs && !in_send; waited += 10) {
    Drain();
    for (std::size_t i = 0; i < cables[kVictimBoard].size() && !in_send; ++i) {
      in_send = cables[kVictimBoard][i] == stalled;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(victim, SIGKILL);
  waitpid(victim, nullptr, 0);
  ASSERT_TRUE(in_send) << "the victim's send never began";
  Drain();
  const std::size_t victim_board_at_kill = cables[kVictimBoard].size();

  // The workers stop once operations have gone on after both kills on the
  // boards whose lock holders died (and not before the run's time, for the
  // figures); a run that shows none of them hangs.
  auto groups_since = [this](int board, std::size_t at) {
    const std::vector<std::string> after(cables[board].begin() + static_cast<std::ptrdiff_t>(at), cables[board].end());
    return !ReadGroups(after).by_device.empty();
  };
  const auto deadline = elapsed_ms() + run_ms + kHangMarginMs;
  while (elapsed_ms() < deadline &&
         !(groups_since(3, board3_at_kill) && groups_since(kVictimBoard, victim_board_at_kill) &&
           elapsed_ms() >= run_ms)) {
    Drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (std::FILE* f = std::fopen(stop.c_str(), "w")) std::fclose(f);

  // Every worker ends once told, or the run hangs.
  int ended = 0;
  std::vector<bool> done(kProcesses, false);
  const auto stopped_at = elapsed_ms();
  while (ended < kProcesses && elapsed_ms() < stopped_at + kHangMarginMs) {
    for (int p = 0; p < kProcesses; ++p) {
      int status = 0;
      if (!done[p] && waitpid(workers[p], &status, WNOHANG) == workers[p]) {
        done[p] = true;
        ++ended;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker " << p << " status " << status;
      }
    }
    Drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::remove(stop.c_str());
  for (int p = 0; p < kProcesses; ++p) {
    if (!done[p]) {
      kill(workers[p], SIGKILL);
      waitpid(workers[p], nullptr, 0);
    }
  }
  ASSERT_EQ(ended, kProcesses) << "workers still running " << kHangMarginMs << " ms after they were told to stop: a deadlock";
  Drain();

  // What the workers did against what the cables carried.
  std::map<std::string, u64> ops;
  u64 bytes = 0;
  u64 failures = 0;
  std::map<int, std::map<int, std::vector<std::string>>> expected;  // board, device
  for (int p = 0; p < kProcesses; ++p) {
    std::ifstream in(results[p]);
    std::string line;
    bool complete = false;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string kind;
      int board = 0;
      words >> kind >> board;
      if (kind == "ops") {
        std::string name;
        u64 n = 0;
        words >> name >> n;
        ops[name] += n;
      } else if (kind == "bytes") {
        u64 n = 0;
        words >> n;
        bytes += n;
      } else if (kind == "failure") {
        ++failures;
        ADD_FAILURE() << "process " << p << " board " << board << ":" << line.substr(line.find(' ', 8));
      } else if (kind == "group") {
        int device = 0;
        words >> device;
        std::string group;
        std::getline(words, group);
        expected[board][device].push_back(group.substr(1));
      } else if (kind == "done") {
        complete = true;
      }
    }
    EXPECT_TRUE(complete) << "worker " << p << " wrote no complete result";
    std::remove(results[p].c_str());
  }

  for (int b = 0; b < kBoards; ++b) {
    const CableGroups seen = ReadGroups(cables[b]);
    EXPECT_TRUE(seen.strays.empty()) << "board " << b << ": data no one operation sent, first: " << seen.strays[0];
    for (int p = 0; p < kProcesses; ++p) {
      const int device = AddressOf(p);
      const std::vector<std::string>& want = expected[b][device];
      const auto found = seen.by_device.find(device);
      const std::vector<std::string> got = found != seen.by_device.end() ? found->second : std::vector<std::string>{};
      EXPECT_FALSE(want.empty()) << "process " << p << " did nothing on board " << b;
      EXPECT_TRUE(got == want) << "board " << b << ", device " << device << ": " << FirstDifference(got, want);
    }
  }
  for (const auto& [board, at] : {std::pair{3, board3_at_kill}, std::pair{kVictimBoard, victim_board_at_kill}}) {
    const std::vector<std::string> after(cables[board].begin() + static_cast<std::ptrdiff_t>(at), cables[board].end());
    EXPECT_FALSE(ReadGroups(after).by_device.empty())
        << "no operation on board " << board << " after its lock's holder was killed";
  }

  // Every lock free: obtained at once, and not abandoned.
  for (int b = 0; b < kBoards; ++b) {
    const std::string name = BoardLock(static_cast<u32>(b));
    platform::LockHandle lock = platform::LockOpen(name.c_str());
    EXPECT_EQ(platform::LockWait(lock, 0), platform::LockWaitResult::kObtained) << name;
    platform::LockRelease(lock);
    platform::LockClose(lock);
  }

  u64 total = 0;
  std::string mix;
  for (const auto& [name, n] : ops) {
    total += n;
    mix += " " + name + " " + std::to_string(n);
  }
  std::printf("stress: %d processes x %d threads on %d boards, %d ms: %llu operations (%s), %llu bytes, "
              "lock holders killed 2, failures %llu\n",
              kProcesses, kBoards, kBoards, run_ms, static_cast<unsigned long long>(total), mix.c_str() + 1,
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(failures));
}

}  // namespace
}  // namespace gpbus::test
