// The gpbus tool's pieces shared by its commands: the session a command
// runs in, the command table's entry, and the helpers that read arguments
// and print results the same way for every command.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "library_calls.h"

namespace gpbus::tool {

using Args = std::vector<std::string>;

// What one run of the tool knows while its commands run.
struct Session {
  bool trace = false;      // print the bench's bus trace after the command
  bool report = false;     // print the bench's report after the command
  bool simulated = false;  // the port driver is a simulated bench
  int board = 0;           // the current board (--board)
  int device = -1;         // a session's current device (device N), -1: none
  bool hex = false;        // answers also shown as hexadecimal bytes (hex on)
  bool quiet = false;      // -q: the answer alone, no status line (for shell scripts)
  // The byte that ends the tool's reads: kEosAsked until the library was
  // asked for its input end-of-string, kEosNone when only END or the count ends them.
  int input_eos = -2;
  std::vector<int> found;  // the addresses the last scan found, for completion
};
constexpr int kEosAsked = -2;
constexpr int kEosNone = -1;

// The version of the tool (the project's).
extern const char* const kVersion;

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitStatus = 1;  // the library reported a nonzero status
constexpr int kExitUsage = 2;   // a bad command line
constexpr int kExitBench = 3;   // the simulated bench could not be started
constexpr int kExitNoBoard = 4;  // --board names a board the library does not know

struct Command {
  const char* name;
  const char* synopsis;  // the arguments, as the usage shows them
  const char* help;      // one line
  int min_args;
  int max_args;
  // Runs the command; returns the exit status.
  int (*run)(Session& session, const Args& args);
};

// The commands of each group, in the order the usage lists them.
std::span<const Command> TransmitCommands();
std::span<const Command> MessageCommands();
std::span<const Command> SettingsCommands();
std::span<const Command> BusControlCommands();
std::span<const Command> BlockCommands();
std::span<const Command> DeviceCommands();

// A word in small letters: commands are found in any case.
std::string LowerCase(const std::string& word);
// Every command, and the one called name, in any case (nullptr when none is).
std::vector<const Command*> AllCommands();
const Command* FindCommand(const std::string& name);
// The usage text: the options and every command with its help line.
std::string UsageText();
// A command's synopsis and help line, as help COMMAND prints them.
std::string CommandHelp(const Command& command);

// Makes board the current board; false when the library knows no such
// board (ieee488_boardselect then keeps the board it had).
bool SelectBoard(int board);
// The one-line error of a board the library does not know; returns kExitNoBoard.
int NoBoardError(int board);

// The commands only a session has (board, device, help, quit), and the
// session itself: the prompt on a terminal, else a script read from
// standard input. Returns the exit status.
std::span<const Command> SessionCommands();
struct SessionOptions {
  bool keep_going = false;  // a script runs on past a failing line
  bool force_prompt = false;  // -i: prompt even when standard input is no terminal
};
int RunSession(Session& session, const SessionOptions& options);
// help [COMMAND], in a session or alone: the usage, or one command's help.
int RunHelp(const Args& args);
// --trace of a one-shot run: what the bus trace holds now is not the run's
// (a shared driver's earlier history); the lines after it are printed.
void MarkBusTrace();
void PrintBusTraceSinceMark();

// Prints "gpbus: why" on standard error, after the place set (a script's
// "line 3: "); every error of the tool goes through it.
void PrintError(const std::string& why);
void SetErrorPlace(const std::string& place);

// Prints "gpbus: why" and where the usage is on standard error; returns kExitUsage.
int UsageError(const std::string& why);
// "expected: query ADDR TEXT [MAX]": a command's own usage, for the one
// line of an error.
std::string ExpectedUsage(const Command& command);
// Prints "gpbus: why" on standard error; returns kExitUsage.
int ArgumentError(const std::string& why);

// A read of the tool: the bytes exactly as they came, the status, the count
// asked for and the end-of-string byte it ended on (kEosNone: none).
struct ReadResult {
  std::string bytes;
  std::uint32_t status = 0;
  std::uint32_t max = 0;
  int eos = kEosNone;
};
// Reads at most max bytes from the device at address (-1: as listener of
// the talker addressed before) under one hold of the board: addressed,
// ended by END, the session's input end-of-string or the count, dropping
// and adding nothing (the block receive with the chip's own end-of-string
// detection), and unaddressed.
ReadResult ReadMessage(Session& session, int address, std::uint32_t max);

// The status word in hex with the names of its bits: "status 0x15 (bad
// token, mode error, no keyword)", "status 0x00 (ok)".
std::string DescribeStatus(std::uint32_t status);
// Prints the status line and returns kExitOk for 0, kExitStatus otherwise;
// with -q (SetQuiet) the line is left out.
int StatusResult(std::uint32_t status);
void SetQuiet(bool quiet);
bool Quiet();

// Checks a command's arguments by its synopsis (addresses, texts, counts,
// time-outs) before anything runs; false with the one-line error.
bool CheckArguments(const Command& command, const Args& args, std::string* error);
// The usage error of a command given too many words, with a hint at quotes
// when the command takes a text: "expected: send ADDR TEXT (a text with
// blanks goes in quotes: send 5 "VOLT 3.5")".
std::string TooManyWords(const Command& command, const Args& args);

// A text argument with the escapes \n \r \t \\ and \xHH; false with the
// reason for a bad escape.
bool ParseText(const std::string& arg, std::string* bytes, std::string* error);
// Bytes shown with the same escapes for what is not printable.
std::string ShowBytes(const std::string& bytes);
// Bytes in hexadecimal, 16 a line after their offset: "  0000  47 50 ...\n".
std::string HexLines(const std::string& bytes);
// A decimal (or 0x hexadecimal) number from low to high.
bool ParseNumber(const std::string& arg, long low, long high, long* value);
// A device address: 0 to 30, or primary * 100 + secondary with both 0 to 30.
bool ParseAddress(const std::string& arg, int* address, std::string* error);
// A time-out: milliseconds, or none for the longest the library waits
// (kTimeoutNone); ms may be null when only the check is wanted.
constexpr std::uint32_t kTimeoutNone = 0xFFFFFFFFu;
bool ParseTimeout(const std::string& arg, std::uint32_t* ms, std::string* error);
// "time-out 200 ms", "time-out none (...)": the current board's time-out.
std::string DescribeTimeout();

// --report: the simulated bench's report after the command, its port
// accesses that no register answered split into those of the library's
// start-up probes (noted before the command) and those of the command.
void NoteStartupAccesses();
void PrintReport(bool simulated);

// Ctrl-C and the signals that end a run. SIGINT, SIGTERM, SIGHUP and
// SIGQUIT are taken by a thread of their own: the ending ones stop the
// private bench (its socket and folder go with it), put the terminal back
// and end the run; Ctrl-C in an interactive session cancels the wait in
// progress instead and returns to the prompt.
void StartSignalWatch();
enum class Phase { kOther, kPrompt, kCommand };
// What the session does now: at its prompt, in a command, or neither (a
// one-shot run, a script), where Ctrl-C ends the run.
void SetPhase(Phase phase);
void SetInterruptCancels(bool cancels);
// The descriptor that becomes readable when Ctrl-C comes at the prompt.
int PromptInterruptFd();
// The current command was cancelled by Ctrl-C (Cancelled), and the
// cancel taken back after it: the board's time-out as it was.
bool Cancelled();
void EndCancel();
// Waits ms, or less when Ctrl-C cancels; false when cancelled.
bool SleepUnlessCancelled(std::uint32_t ms);

// Reads the bench file as the simulated bench will; false with
// "file:line: problem".
bool CheckBenchFile(const std::string& path, std::string* error);

// --vcd: opens path for the capture (false with the reason), then writes
// the Value Change Dump of the session board's cable to it and closes it
// (false with the reason, also when the bench is not simulated).
bool OpenBusCapture(const std::string& path, std::FILE** file, std::string* error);
bool WriteBusCapture(const Session& session, const std::string& path, std::FILE* file, std::string* error);

}  // namespace gpbus::tool
