// gpbus write-block ADDR FILE|- [HEADER] and read-block ADDR COUNT FILE|-:
// a block from a file (or standard input) to a device, and one from a
// device to a file (or standard output). The file's bytes go as they are,
// or, with HEADER, as an IEEE 488.2 definite-length block after it
// ("DATA #3300" and the 300 bytes), as a device's program message. The device is addressed with a command text,
// the block moved with ieee488_tarray or ieee488_rarray in pieces, so that
// a transfer longer than a second shows its progress on standard error,
// and then its bytes per second at the end; a shorter one says its bytes
// alone, as a rate over a few milliseconds says nothing.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gpbuslib.h"
#include "line_input.h"
#include "tool.h"

namespace gpbus::tool {
namespace {

constexpr std::uint32_t kPiece = 4096;  // bytes a call; even, as the FIFO board likes
constexpr double kProgressAfterSeconds = 1.0;  // unless GPBUS_PROGRESS_AFTER_MS says otherwise
constexpr int kBarWidth = 40;
constexpr long kLargestRead = 1L << 30;

using Clock = std::chrono::steady_clock;

// The progress of one transfer on standard error, drawn once it has taken a
// second, and only on a terminal: a file or a pipe gets the last line alone.
class Progress {
 public:
  explicit Progress(std::uint64_t total)
      : total_(total), start_(Clock::now()), drawn_(ErrorIsTerminal()), after_(AfterSeconds()) {}
  void Update(std::uint64_t done) {
    if (!drawn_ || (!shown_ && Seconds() < after_)) return;
    shown_ = true;
    Draw(done);
  }
  // Ends the bar's line and says how fast the bytes went. A transfer that
  // is whole (a read ended by END before its count) ends its bar at 100 %.
  void Finish(std::uint64_t done, bool whole) {
    if (whole) total_ = done;
    const double seconds = Seconds();
    if (seconds < after_ && !shown_) {
      std::fprintf(stderr, "%llu bytes\n", static_cast<unsigned long long>(done));
      return;
    }
    if (shown_) {
      Draw(done);
      std::fputc('\n', stderr);
    }
    std::fprintf(stderr, "%llu bytes in %.3f s (%.0f bytes/s)\n", static_cast<unsigned long long>(done), seconds,
                 seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
  }

 private:
  void Draw(std::uint64_t done) {
    const int filled = total_ == 0 ? kBarWidth : static_cast<int>(done * kBarWidth / total_);
    std::fprintf(stderr, "\r[%-*s] %3d%% %llu/%llu bytes", kBarWidth, std::string(filled, '#').c_str(),
                 total_ == 0 ? 100 : static_cast<int>(done * 100 / total_), static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(total_));
  }
  // How long a transfer runs before its bar shows: a second, or
  // GPBUS_PROGRESS_AFTER_MS (0: at once).
  static double AfterSeconds() {
    const char* ms = std::getenv("GPBUS_PROGRESS_AFTER_MS");
    return ms != nullptr && ms[0] != '\0' ? std::strtod(ms, nullptr) / 1000.0 : kProgressAfterSeconds;
  }
  double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  std::uint64_t total_;
  Clock::time_point start_;
  bool drawn_;
  double after_;
  bool shown_ = false;
};

// "UNL MTA LISTEN 5" and the like, with SEC for a secondary address.
std::string Addressing(const char* board_role, const char* device_role, int address) {
  std::string text = std::string("UNL ") + board_role + " " + device_role + " " + std::to_string(address < 100 ? address : address / 100);
  if (address >= 100) text += " SEC " + std::to_string(address % 100);
  return text;
}

// The operations' results, not what they stored: an operation refused
// before it ran (the board lock not obtained) returns 8 and stores 0.

// Runs an addressing text; false (with its status printed) when it failed.
bool Address(const std::string& text, FILE* status_stream, int* exit_status) {
  std::uint32_t stored = 0;
  const std::uint32_t status = ieee488_transmit(text.c_str(), static_cast<std::uint32_t>(text.size()), &stored);
  if (status == 0) return true;
  std::fprintf(status_stream, "addressing: %s\n", DescribeStatus(status).c_str());
  *exit_status = kExitStatus;
  return false;
}

// "#3300" before 300 bytes: the digit count, then the length.
std::string DefiniteLengthHead(std::size_t length) {
  const std::string digits = std::to_string(length);
  return "#" + std::to_string(digits.size()) + digits;
}

bool ReadInput(const std::string& name, std::vector<std::uint8_t>* bytes) {
  FILE* f = name == "-" ? stdin : std::fopen(name.c_str(), "rb");
  if (f == nullptr) return false;
  std::uint8_t chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes->insert(bytes->end(), chunk, chunk + n);
  const bool ok = std::ferror(f) == 0;
  if (f != stdin) std::fclose(f);
  return ok;
}

int WriteBlock(Session& session, const Args& args) {
  int address = 0;
  std::string error;
  if (!ParseAddress(args[0], &address, &error)) return ArgumentError(error);
  std::vector<std::uint8_t> bytes;
  if (!ReadInput(args[1], &bytes)) return ArgumentError("cannot read '" + args[1] + "'");
  if (args.size() == 3) {
    std::string header;
    if (!ParseText(args[2], &header, &error)) return ArgumentError(error);
    header += DefiniteLengthHead(bytes.size());
    bytes.insert(bytes.begin(), header.begin(), header.end());
  }
  // One hold of the board from the addressing to the last piece: no other
  // program's call comes between them and cuts the block.
  const int board = session.board;
  if (HoldBoard(board) != 0) return StatusResult(GPBUS_STATUS_TIMEOUT);
  int exit_status = kExitOk;
  if (!Address(Addressing("MTA", "LISTEN", address), stdout, &exit_status)) {
    ReleaseBoard(board);
    return exit_status;
  }
  Progress progress(bytes.size());
  std::uint32_t status = 0;
  std::size_t sent = 0;
  do {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(kPiece, bytes.size() - sent));
    const bool last = sent + n == bytes.size();
    std::uint32_t stored = 0;
    status = ieee488_tarray(bytes.data() + sent, n, last ? 1 : 0, &stored);
    if (status != 0) break;  // how much of the piece went is not known
    sent += n;
    progress.Update(sent);
  } while (sent < bytes.size() && !Cancelled());
  ReleaseBoard(board);
  progress.Finish(sent, status == 0);
  return StatusResult(status);
}

// END ends a read as a message ends: it is no failure here.
int ReadBlock(Session& session, const Args& args) {
  int address = 0;
  long count = 0;
  std::string error;
  if (!ParseAddress(args[0], &address, &error)) return ArgumentError(error);
  if (!ParseNumber(args[1], 1, kLargestRead, &count)) return ArgumentError("bad count '" + args[1] + "': 1 to 2^30");
  const bool to_stdout = args[2] == "-";
  FILE* out = to_stdout ? stdout : std::fopen(args[2].c_str(), "wb");
  if (out == nullptr) return ArgumentError("cannot write '" + args[2] + "'");
  FILE* report = to_stdout ? stderr : stdout;  // the data has standard output
  const int board = session.board;
  if (HoldBoard(board) != 0) {
    if (!to_stdout) std::fclose(out);
    std::fprintf(report, "%s\n", DescribeStatus(GPBUS_STATUS_TIMEOUT).c_str());
    return kExitStatus;
  }
  int exit_status = kExitOk;
  if (!Address(Addressing("MLA", "TALK", address), report, &exit_status)) {
    ReleaseBoard(board);
    if (!to_stdout) std::fclose(out);
    return exit_status;
  }
  SetReadSource(address);
  Progress progress(static_cast<std::uint64_t>(count));
  std::vector<std::uint8_t> piece(kPiece);
  std::uint64_t total = 0;
  std::uint32_t status = 0;
  while (total < static_cast<std::uint64_t>(count)) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPiece, count - total));
    std::uint32_t got = 0;
    std::uint32_t stored = 0;
    status = ieee488_rarray(piece.data(), n, &got, &stored);
    std::fwrite(piece.data(), 1, got, out);
    total += got;
    progress.Update(total);
    if (status != 0 || got < n || Cancelled()) break;
  }
  SetReadSource(-1);
  ReleaseBoard(board);
  progress.Finish(total, (status & ~GPBUS_STATUS_END) == 0);
  if (!to_stdout) std::fclose(out);
  std::fprintf(report, "%s\n", DescribeStatus(status).c_str());
  return (status & ~GPBUS_STATUS_END) == 0 ? kExitOk : kExitStatus;
}

constexpr Command kCommands[] = {
    {"write-block", "ADDR FILE|- [HEADER]",
     "sends a file's bytes, the last with END; HEADER (\"DATA \") frames them: HEADER#<n><length><bytes>",
     2, 3, WriteBlock},
    {"read-block", "ADDR COUNT FILE|-", "reads at most COUNT bytes from a device into a file, up to END", 3, 3,
     ReadBlock},
};

}  // namespace

std::span<const Command> BlockCommands() { return kCommands; }

}  // namespace gpbus::tool
